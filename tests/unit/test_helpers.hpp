// Small helpers shared by the unit tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "base/error.hpp"
#include "base/tar_writer.hpp"
#include "error_of.hpp"

namespace karvo::test_support {

// A tar member's file whose bytes are `data`, whatever size its header announced.
class FakeFile : public tar::MemberReader {
public:
    explicit FakeFile(std::string data) : data_(std::move(data)) {}
    std::size_t read_at(char* buf, std::size_t size, std::uint64_t offset) override {
        if (offset >= data_.size()) return 0;
        const std::size_t n = std::min<std::size_t>(size, data_.size() - offset);
        std::memcpy(buf, data_.data() + offset, n);
        return n;
    }

private:
    std::string data_;
};

// config.toml that names the nodes `ids`, each with its keys folder at `<data>/<id>/keys` (the
// node's own folder's, as on a host whose data_dir is /var/lib/karvo), or at `<keys_parent>/<id>`
// where given (custom folders side by side): written to <home>/.karvo.
inline void write_node_config(const std::filesystem::path& home, const std::filesystem::path& data,
                              std::initializer_list<const char*> ids, const std::filesystem::path& keys_parent = {}) {
    std::string text = "[general]\nversion = \"0.1.0\"\n\n[components]\n";
    for (const char* id : ids)
        text += std::string("\n[[nodes.instances]]\nid = \"") + id +
                "\"\nrole = \"validator\"\nnetwork = \"testnet\"\nenabled = true\nextra_args = []\n\n"
                "[nodes.instances.ports]\n\n[nodes.instances.keys]\npath = \"" +
                (keys_parent.empty() ? data / id / "keys" : keys_parent / id).string() + "\"\n";
    std::filesystem::create_directories(home / ".karvo");
    std::ofstream(home / ".karvo" / "config.toml") << text;
}

}  // namespace karvo::test_support
