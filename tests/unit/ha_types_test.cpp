// The HA error's texts and causes, the role and state names, the health record's JSON.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "ha/error.hpp"
#include "ha/types.hpp"

namespace karvo::ha {
namespace {

// Pins the exact texts other code and people read from the HA types: error messages, role and
// state names, and the health record's JSON. Errors are built through their factories and compared
// as message, what() and list of causes, then again after conversion to a chained error. Names and
// JSON are compared with literal strings, so a changed separator, key order or number format fails
// here. The tests share no state and run in any order.
TEST(HaError, DisplayTexts) {
    const std::vector<std::pair<HaError, std::string>> cases = {
        {HaError::config("bad"), "Configuration error: bad"},
        {HaError::config(""), "Configuration error: "},
        {HaError::heartbeat_timeout("10.0.0.2", 5000),
         "Heartbeat timeout: no response from 10.0.0.2 for 5000ms"},
        {HaError::failover_failed("x"), "Failover failed: x"},
        {HaError::sync_failed("x"), "Sync failed: x"},
        {HaError::vip_error("x"), "VIP management error: x"},
        {HaError::fencing_failed("x"), "Fencing failed: x"},
        {HaError::upgrade_failed("x"), "Upgrade failed: x"},
        {HaError::ssh("x"), "SSH error: x"},
        {HaError::network("x"), "Network error: x"},
        {HaError::io(IoError::from_errno(ENOENT)), "IO error: No such file or directory (os error 2)"},
        {HaError::invalid_state("slave", "master"), "Not in expected state: expected slave, got master"},
    };
    for (const auto& [e, text] : cases) {
        EXPECT_EQ(e.message(), text);
        EXPECT_STREQ(e.what(), text.c_str());
        // Only Io has a cause.
        EXPECT_EQ(e.causes().empty(), e.kind() != HaError::Kind::Io) << text;
    }
}

// The system error's text appears twice after conversion: behind the "IO error: " prefix in the
// message, and bare as the single cause.
TEST(HaError, IoShowsItsErrorAgainAsTheCause) {
    const ChainedError c = to_chained(HaError::io(IoError::from_errno(EACCES)));
    EXPECT_EQ(c.message(), "IO error: Permission denied (os error 13)");
    EXPECT_EQ(c.causes(), std::vector<std::string>{"Permission denied (os error 13)"});
    EXPECT_TRUE(to_chained(HaError::vip_error("x")).causes().empty());
}

TEST(HaTypes, RoleAndStateNames) {
    EXPECT_EQ(role_name(HaRole::Master), "master");
    EXPECT_EQ(role_name(HaRole::Slave), "slave");
    EXPECT_EQ(parse_role("slave"), HaRole::Slave);
    // Role names are matched with their case, so the capitalised form parses to no role.
    EXPECT_FALSE(parse_role("Master"));
    EXPECT_EQ(other_role(HaRole::Master), HaRole::Slave);
    // Two name columns are needed for SplitBrain, which is "split-brain" on display and
    // "split_brain" in JSON; the other states use one word for both.
    const std::vector<std::tuple<HaState, std::string, std::string>> states = {
        {HaState::Normal, "normal", "normal"},          {HaState::Failover, "failover", "failover"},
        {HaState::Upgrading, "upgrading", "upgrading"}, {HaState::Syncing, "syncing", "syncing"},
        {HaState::Degraded, "degraded", "degraded"},    {HaState::SplitBrain, "split-brain", "split_brain"},
    };
    for (const auto& [s, display, json] : states) {
        EXPECT_EQ(state_display(s), display);
        EXPECT_EQ(state_json_name(s), json);
    }
}

TEST(HaTypes, NodeHealthJsonHasEveryKey) {
    // Unset values are written as null, not dropped. Comparing the dump also fixes the key order,
    // which is not alphabetical.
    EXPECT_EQ(NodeHealth{}.to_json().dump(),
              "{\"reachable\":false,\"last_heartbeat\":null,\"services_running\":false,\"block_height\":null,"
              "\"memory_percent\":null,\"cpu_percent\":null,\"disk_percent\":null}");

    // This many seconds after the epoch is 2023-11-14T22:13:20Z; the 250 ms added below become the
    // fraction ".250".
    const SystemTime whole{std::chrono::seconds(1'700'000'000)};
    // The float 0.1f widened to double would print as 0.10000000149011612, yet 0.1 is expected.
    // JSON has no NaN, so that percentage becomes null.
    NodeHealth h{true,  whole + std::chrono::milliseconds(250), true, 42, 0.1f,
                 12.5f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(h.to_json().dump(),
              "{\"reachable\":true,\"last_heartbeat\":\"2023-11-14T22:13:20.250Z\",\"services_running\":true,"
              "\"block_height\":42,\"memory_percent\":0.1,\"cpu_percent\":12.5,\"disk_percent\":null}");
    // Without a fraction of a second the time is written without the decimal part, not as ".000".
    h.last_heartbeat = whole;
    h.cpu_percent = std::numeric_limits<float>::infinity();
    EXPECT_EQ(h.to_json()["last_heartbeat"], "2023-11-14T22:13:20Z");
    EXPECT_TRUE(h.to_json()["cpu_percent"].is_null());
}

}  // namespace
}  // namespace karvo::ha
