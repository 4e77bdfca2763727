// Small helpers shared by the unit tests.
#pragma once

#include <algorithm>
#include <cstring>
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

}  // namespace karvo::test_support
