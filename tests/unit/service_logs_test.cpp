/*
 * Pins the exact argument list handed to journalctl, and the refusal of ids that are not plain
 * names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "service/logs.hpp"

namespace karvo::service {
namespace {

using Args = std::vector<std::string>;

TEST(JournalctlArgs, CountFollowAndPagerInThisOrder) {
    EXPECT_EQ(journalctl_args("n1", 100, false), (Args{"-u", "karvo-n1.service", "-n", "100", "--no-pager"}));
    EXPECT_EQ(journalctl_args("n1", std::nullopt, true),
              (Args{"-u", "karvo-n1.service", "-f", "--no-pager"}));
    EXPECT_EQ(journalctl_args("n1", 20, true),
              (Args{"-u", "karvo-n1.service", "-n", "20", "-f", "--no-pager"}));
    // The largest 64-bit count must come through digit for digit.
    EXPECT_EQ(journalctl_args("n1", 18446744073709551615ULL, false),
              (Args{"-u", "karvo-n1.service", "-n", "18446744073709551615", "--no-pager"}));
}

// journalctl expands globs given to -u, so "karvo-*" would select the logs of several units at
// once.
TEST(JournalctlArgs, AnInvalidIdNeverBecomesAUnitPattern) {
    EXPECT_THROW(journalctl_args("karvo-*", 100, false), KarvoError);
    EXPECT_THROW(show_logs("*", std::nullopt, false), KarvoError);
}

}  // namespace
}  // namespace karvo::service
