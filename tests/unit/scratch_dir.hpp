// A fresh folder under /tmp for one test (scratch.hpp's ScratchDir), removed with everything in it
// afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "scratch.hpp"

namespace karvo::test_support {

class ScratchFolderTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = scratch_.emplace().path(); }
    void TearDown() override { scratch_.reset(); }

    std::filesystem::path dir_;

private:
    std::optional<ScratchDir> scratch_;
};

}  // namespace karvo::test_support
