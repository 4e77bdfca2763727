#include <gtest/gtest.h>

#include <chrono>

#include "ha/child.hpp"
#include "ha/error.hpp"

namespace karvo::ha {
namespace {

using namespace std::chrono_literals;

// A program still running at its limit is an Io failure that says so: killed by SIGKILL, its
// status and empty standard error would tell a caller nothing.
TEST(HaChild, APastItsLimitIsAnIoErrorThatSaysWhy) {
    try {
        run_child({"sh", "-c", "echo partial >&2; exec sleep 30"}, 200ms);
        FAIL() << "no error";
    } catch (const HaError& e) {
        EXPECT_EQ(
            e.message(),
            "IO error: sh -c 'echo partial >&2; exec sleep 30' did not finish within 200 ms and was stopped");
        EXPECT_EQ(e.causes().size(), 1u);
    }
    const ChildResult quick = run_child({"sh", "-c", "echo out; echo err >&2; exit 3"}, 30s);
    EXPECT_FALSE(quick.success());
    EXPECT_EQ(quick.out, "out\n");
    EXPECT_EQ(quick.err, "err\n");
}

}  // namespace
}  // namespace karvo::ha
