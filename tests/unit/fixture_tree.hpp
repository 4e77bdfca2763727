// A scratch directory standing in for the root of a host: /proc, /sys and friends as fixture files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace karvo::testing {

class FixtureTree : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/karvo-tree-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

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

    std::filesystem::path root_;
};

}  // namespace karvo::testing
