// A scratch directory that stands in for a host's root (/proc, /sys, a configuration folder) in
// fixture tests; removed after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace karvo::test {

class FixtureTree : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/karvo-tree-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Writes `content` at `path` (absolute, as on the host) below the root.
    void put(const std::string& path, const std::string& content) {
        const std::filesystem::path p = root_ / path.substr(1);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

    std::filesystem::path root_;
};

}  // namespace karvo::test
