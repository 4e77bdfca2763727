// A scratch directory standing in for the root of a host: /proc, /sys and friends as fixture files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "scratch.hpp"

namespace karvo::testing {

class FixtureTree : public ::testing::Test {
protected:
    void SetUp() override { root_ = scratch_.emplace("karvo-tree").path(); }
    void TearDown() override { scratch_.reset(); }

    // Writes `content` at the absolute host path `path` below the root.
    void put(const std::string& path, const std::string& content) {
        const std::filesystem::path p = root_ / path.substr(1);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    // A directory link at `path` pointing to `target` (relative, as sysfs has them).
    void link(const std::string& path, const std::string& target) {
        const std::filesystem::path p = root_ / path.substr(1);
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_directory_symlink(target, p);
    }

    std::optional<test_support::ScratchDir> scratch_;
    std::filesystem::path root_;
};

}  // namespace karvo::testing
