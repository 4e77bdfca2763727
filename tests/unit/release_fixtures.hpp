// The release archives that tests/fakes/lib/release_archives.py makes with the real tools at build
// time (the update_archives target), in update-archives/ beside the test binary.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "file_text.hpp"

namespace karvo::test_support {

inline std::filesystem::path archives_dir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return std::filesystem::path(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0)).parent_path() /
           "update-archives";
}

inline std::string fixture(const std::string& name) {
    const std::filesystem::path p = archives_dir() / name;
    if (!std::filesystem::exists(p)) ADD_FAILURE() << p << " is missing: build the update_archives target";
    return file_text(p);
}

}  // namespace karvo::test_support
