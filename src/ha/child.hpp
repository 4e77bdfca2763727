// How the HA library runs a program: directly (no shell unless "sh -c" is the argv), standard
// input /dev/null, both streams collected in full before the status is looked at, decoded as
// UTF-8 with U+FFFD for invalid sequences, never trimmed; a signal counts as a failure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace karvo::ha {

// How long a program of the HA library may run: neither the daemon nor a failover may wait for
// ever on a wedged systemd, a peer that takes the SSH connection and never answers, or a hung tool.
// The limits are the house's (base/process.hpp): SYSTEMCTL_LIMIT for a systemctl job here or on the
// peer through ssh (fencing), SSH_LIMIT for a command on the peer that only asks or marks,
// QUERY_LIMIT for a query of this host (systemctl status, ip, df, arping, karvo --version).

struct ChildResult {
    ExitStatus status = ExitStatus::exited(0);
    std::string out;
    std::string err;
    // Stopped because `stop_fd` woke (its status is then the stop's, not an answer).
    bool stopped = false;
    // Stopped by karvo at its limit or past the capture cap, where the caller asked for that as a
    // result (AtLimit::Report): the status is the stop's, and `limit_text` says why in the words of
    // the error it would have been.
    bool at_limit = false;
    std::string limit_text;

    bool success() const { return status.success(); }
};

// Throws HaError::Io when the program cannot be started, when its output passes the capture cap,
// and when it is still running after `timeout` (it is then killed): "<argv> did not finish within
// <N> s and was stopped", as its standard error would say nothing of why it ended. When `stop_fd`
// (a RunFlag's wake_fd) becomes readable the child's group is stopped (SIGTERM, SIGKILL 5 s later)
// and the result says so.
ChildResult run_child(std::vector<std::string> argv, std::optional<std::chrono::milliseconds> timeout = {},
                      int stop_fd = -1);
// The same for a command with more of the runner's options (Command::ends_with_karvo, pass_fd).
// With AtLimit::Report a child stopped at its limit or past the capture cap is a result
// (at_limit) rather than an error, for a caller that goes on to find out what the child did before
// it was stopped; a program that cannot be started is still HaError::Io.
enum class AtLimit { Fail, Report };
ChildResult run_child(const Command& cmd, AtLimit at_limit = AtLimit::Fail);

// Whether this host's node service runs; a query that fails counts as not running.
bool node_running(const std::string& node_id);

}  // namespace karvo::ha
