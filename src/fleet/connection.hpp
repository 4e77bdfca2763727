// The fleet's SSH-2 client: one fresh session per remote command (TCP connection, key exchange
// with karvo's own host-key check, public-key login with the one configured key), one exec
// channel whose input ends at once, its output and exit status, then the session is dropped and
// its connection closed, whichever way the call ended. Nothing is kept between calls, no agent,
// no password, no terminal, no ~/.ssh/config.
//
// Every wait of a call is karvo's own, on a clock that leaves out the time karvo spends stopped
// (fleet/deadline.hpp; a continue gives back only time no wait asked for): the TCP connects, the handshake (libssh, not blocking, under karvo's
// poll), the login and the reading. karvo's own queries have a limit for everything after the
// connection phase, so that a far side that never answers cannot hold a fleet command for ever;
// the operator's commands have one for their login only, and keep all they print.
//
// Threads: any number of calls may run at once, on one connection or many; each call keeps its
// libssh session on the calling thread. Fan-outs call load_ssh_client() first, so that a missing
// library ends the command before any node is contacted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fleet/config.hpp"
#include "fleet/known_hosts.hpp"

namespace karvo::fleet {

// The failure of one SSH call. Never ends a command: callers record its text per node.
struct ConnectionError {
    enum class Kind { ConnectionFailed, AuthenticationFailed, CommandFailed, KeyLoadingFailed, Timeout, Io };
    Kind kind;
    std::string message;  // empty for Timeout; the operating system's text for Io

    static ConnectionError connection_failed(std::string m) { return {Kind::ConnectionFailed, std::move(m)}; }
    static ConnectionError authentication_failed(std::string m) {
        return {Kind::AuthenticationFailed, std::move(m)};
    }
    static ConnectionError command_failed(std::string m) { return {Kind::CommandFailed, std::move(m)}; }
    static ConnectionError key_loading_failed(std::string m) {
        return {Kind::KeyLoadingFailed, std::move(m)};
    }
    static ConnectionError timeout() { return {Kind::Timeout, {}}; }
    // CommandFailed "<command> did not finish within <N> s and was stopped".
    static ConnectionError stopped_at_limit(const std::string& command, std::uint64_t limit_secs);

    // "Connection failed: <message>", ..., "Timeout", "IO error: <message>".
    std::string display() const;
    bool operator==(const ConnectionError&) const = default;
};

// Where a call puts what the command prints, piece by piece as it arrives (on the calling thread).
class OutputSink {
public:
    virtual ~OutputSink() = default;
    // Keeps one piece of standard output, or of standard error. False ends the call at once: the
    // command is sent TERM and the call fails with failure().
    virtual bool keep(bool is_stderr, std::string_view piece) = 0;
    // Why the output was not kept, as the message of the CommandFailed the call then fails with
    // once it has read the channel to its end (or at once, after keep said false); nothing when
    // all of it was.
    virtual std::optional<std::string> failure(const std::string& command) const = 0;
};

// What a command left behind. A non-zero exit is no error of the call.
struct CommandOutput {
    std::string stdout_text;  // channel data, lossy UTF-8
    std::string stderr_text;  // extended data (standard error), lossy UTF-8
    // The command's exit status; 255, as OpenSSH's ssh reports it, when the command was killed by
    // a signal or the channel closed without a status.
    std::uint32_t exit_code = 0;

    bool operator==(const CommandOutput&) const = default;
};

using ExecuteResult = std::variant<CommandOutput, ConnectionError>;

// The operator's command ran to its end; its output is in the sink the call was given.
struct Finished {
    std::uint32_t exit_code = 0;  // as CommandOutput's
    bool operator==(const Finished&) const = default;
};
using RunResult = std::variant<Finished, ConnectionError>;

// The verdict of test_connection on the answer to "echo ok": an output with status 0 whose
// standard output, white space around it aside, is exactly "ok".
bool connection_test_passed(const ExecuteResult& answer);

// Loads libssh and libcrypto now, and sets up libcrypto's default context. Throws ChainedError
// naming the library that cannot be loaded, std::bad_alloc where libcrypto cannot be set up for
// want of memory.
void load_ssh_client();

class SshConnection {
public:
    SshConnection(NodeConfig node, SshDefaults defaults)
        : node_(std::move(node)), defaults_(std::move(defaults)) {}

    // The node's own value wins wherever it has one; the time-out is always the defaults'.
    std::uint16_t port() const { return node_.port.value_or(defaults_.port); }
    const std::string& user() const { return node_.user ? *node_.user : defaults_.user; }
    // Used as written: "~" is not expanded, a relative path is taken from the working directory.
    const std::string& key_path() const { return node_.key_path ? *node_.key_path : defaults_.key_path; }
    const NodeConfig& node() const { return node_; }
    const SshDefaults& defaults() const { return defaults_; }

    // A query of karvo's own: runs `command`, sent byte for byte as the exec request, ends its
    // input once the request is accepted, and reads the channel until it closes. The key is read
    // and decoded before any socket opens. The connection phase (every address of the host in
    // turn, up to the encrypted session and the host-key check) is bounded by timeout_secs: 0
    // fails at once with Timeout. The rest (login, channel, command, reading) is bounded by
    // `limit_secs`: at the limit the command is sent TERM once it may be running, the session is
    // dropped without waiting for the far side, and the call fails with stopped_at_limit; 0 fails
    // at once, without a connection. A value too large for the clock means no limit, for either.
    // Output past CAPTURE_LIMIT (both streams together) ends the call the same way, failing with
    // CommandFailed "<command>: output larger than 64 MiB". The host key is checked against
    // `known_hosts`, the run's one reading of the file, whose lines for the host are found before
    // the connection phase begins, each within timeout_secs of its first session's question
    // (KnownHosts::look_up: its refusal fails the call with ConnectionFailed). Throws
    // dynlib::LoadError only when libssh cannot be loaded (see load_ssh_client), std::bad_alloc
    // where memory runs out.
    ExecuteResult execute(const std::string& command, std::uint64_t limit_secs, const KnownHosts& known_hosts) const;

    // The operator's command, as execute but for its limits and its output: from the end of the
    // connection phase until the exec request is accepted (login, channel, request) timeout_secs
    // again, past which the call fails with Timeout (the command sent TERM if the request went
    // out); the command itself runs as long as it takes. What it prints goes to `output` whole.
    RunResult run(const std::string& command, OutputSink& output, const KnownHosts& known_hosts) const;

    // "echo ok" answered with exactly "ok" (surrounding white space aside) and status 0, within
    // timeout_secs after the connection phase.
    bool test_connection(const KnownHosts& known_hosts) const;

private:
    NodeConfig node_;
    SshDefaults defaults_;
};

}  // namespace karvo::fleet
