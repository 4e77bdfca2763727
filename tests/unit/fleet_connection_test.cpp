// The SSH client's values: error texts, which settings a call uses, and the reachability verdict.
// Real sessions are the end-to-end suite's (tests/e2e/test_fleet_ssh.py).
#include <gtest/gtest.h>

#include "fleet/connection.hpp"

namespace karvo::fleet {
namespace {

// Checks the plain values around an SSH session: the texts of ConnectionError, the settings an
// SshConnection draws from a NodeConfig and SshDefaults, and the verdict connection_test_passed
// gives on an answer. The tests share no state; each builds its inputs by hand.
TEST(ConnectionError, Display) {
    EXPECT_EQ(ConnectionError::connection_failed("refused").display(), "Connection failed: refused");
    EXPECT_EQ(ConnectionError::authentication_failed("Public key rejected").display(),
              "Authentication failed: Public key rejected");
    EXPECT_EQ(ConnectionError::command_failed("gone").display(), "Command execution failed: gone");
    EXPECT_EQ(ConnectionError::key_loading_failed("Failed to read key file: x").display(),
              "Key loading failed: Failed to read key file: x");
    EXPECT_EQ(ConnectionError::timeout().display(), "Timeout");
    EXPECT_EQ(ConnectionError::stopped_at_limit("karvo health --json", 30).display(),
              "Command execution failed: karvo health --json did not finish within 30 s and was stopped");
    // The message field holds the text without the prefix that display() adds. The limit is 2^64 -
    // 1, printed in full.
    EXPECT_EQ(ConnectionError::stopped_at_limit("true", 18446744073709551615u).message,
              "true did not finish within 18446744073709551615 s and was stopped");
    EXPECT_EQ((ConnectionError{ConnectionError::Kind::Io, "Broken pipe (os error 32)"}).display(),
              "IO error: Broken pipe (os error 32)");
}

TEST(SshConnection, TheNodeWinsWhereItHasAValue) {
    SshDefaults d;
    d.port = 2200;
    d.user = "ops";
    d.key_path = "/keys/fleet";
    // Port, user and key path stay unset, so all three come from the defaults.
    NodeConfig bare{"n1", "10.0.0.1"};
    const SshConnection plain(bare, d);
    EXPECT_EQ(plain.port(), 2200);
    EXPECT_EQ(plain.user(), "ops");
    EXPECT_EQ(plain.key_path(), "/keys/fleet");

    NodeConfig own = bare;
    // Zero counts as set: what decides is whether the node has a value, so 0 wins over 2200.
    own.port = 0;
    own.user = "root";
    own.key_path = "~/.ssh/node";
    const SshConnection mine(own, d);
    EXPECT_EQ(mine.port(), 0);
    EXPECT_EQ(mine.user(), "root");
    EXPECT_EQ(mine.key_path(), "~/.ssh/node");  // never expanded
}

TEST(SshConnection, ConnectionTestVerdicts) {
    struct Case {
        // Holds either the output of a finished command or a ConnectionError.
        ExecuteResult answer;
        bool passed;
    };
    // Passing takes exit code 0 and an output of exactly "ok" once surrounding whitespace is
    // trimmed. Case matters, and text on stderr does not.
    const Case cases[] = {
        {CommandOutput{"ok\n", "", 0}, true},     {CommandOutput{" \t ok \r\n\n", "noise", 0}, true},
        {CommandOutput{"OK\n", "", 0}, false},    {CommandOutput{"ok\n", "", 1}, false},
        {CommandOutput{"ok ok\n", "", 0}, false}, {CommandOutput{"", "", 0}, false},
        {ConnectionError::timeout(), false},      {ConnectionError::connection_failed("x"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(connection_test_passed(c.answer), c.passed);
}

}  // namespace
}  // namespace karvo::fleet
