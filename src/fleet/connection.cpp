#include "fleet/connection.hpp"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <optional>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/libssh.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "fleet/known_hosts.hpp"
#include "fleet/private_key.hpp"

namespace karvo::fleet {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// libssh turns its time-out into milliseconds in an int: a longer connection time-out is cut to
// the longest one that fits (about 24 days).
constexpr long MAX_CONNECT_SECS = INT_MAX / 1000 - 1;

// `secs` after `start`; none when the clock cannot get that far.
Deadline deadline_after(Clock::time_point start, std::uint64_t secs) {
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
    if (secs >= static_cast<std::uint64_t>(room)) return std::nullopt;
    return start + std::chrono::seconds(secs);
}

const char* error_of(const LibsshApi& api, ssh_session session) {
    const char* text = api.ssh_get_error(session);
    return text && *text ? text : "unknown error";
}

// A session that is always freed; disconnected first when it got that far.
class Session {
public:
    explicit Session(const LibsshApi& api) : api_(api), session_(api.ssh_new()) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (!session_) return;
        if (api_.ssh_is_connected(session_)) api_.ssh_disconnect(session_);
        api_.ssh_free(session_);
    }
    ssh_session get() const { return session_; }
    const char* error() const { return error_of(api_, session_); }

private:
    const LibsshApi& api_;
    ssh_session session_;
};

class Channel {
public:
    Channel(const LibsshApi& api, ssh_session session) : api_(api), channel_(api.ssh_channel_new(session)) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (channel_) api_.ssh_channel_free(channel_);
    }
    ssh_channel get() const { return channel_; }

private:
    const LibsshApi& api_;
    ssh_channel channel_;
};

// The session's poll set, from the end of the connection phase to the end of the call. After the
// connection phase the session does not block: each step is repeated while libssh asks for it,
// with a wait here in between, so that one deadline bounds the login, the channel and the reading
// alike (libssh's own blocking waits would take its time-out, or none).
class SessionEvent {
public:
    SessionEvent(const LibsshApi& api, ssh_session session)
        : api_(api), session_(session), event_(api.ssh_event_new()) {
        if (event_) api_.ssh_event_add_session(event_, session_);
    }
    SessionEvent(const SessionEvent&) = delete;
    SessionEvent& operator=(const SessionEvent&) = delete;
    ~SessionEvent() {
        if (!event_) return;
        api_.ssh_event_remove_session(event_, session_);
        api_.ssh_event_free(event_);
    }
    explicit operator bool() const { return event_ != nullptr; }

    enum class Wait { Ready, LimitPassed, Broken };

    // Handles what the session received, waiting for it until the deadline at most.
    Wait wait(const Deadline& deadline) {
        int ms = -1;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return Wait::LimitPassed;
            // Rounded up: a wait never ends before its deadline, so it is not repeated in vain.
            ms = static_cast<int>(
                std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
        }
        errno = 0;
        // A signal that interrupts the wait is no end of the session.
        if (api_.ssh_event_dopoll(event_, ms) == SSH_ERROR && errno != EINTR) return Wait::Broken;
        return Wait::Ready;
    }

    // Calls `step` until it gives something other than `again`; absent once the deadline passed.
    template <typename Step>
    std::optional<int> until_done(const Deadline& deadline, int again, Step step) {
        for (;;) {
            const int rc = step();
            if (rc != again) return rc;
            switch (wait(deadline)) {
                case Wait::Ready:
                    break;
                case Wait::LimitPassed:
                    return std::nullopt;
                case Wait::Broken: {
                    // The step tells what broke; one that still waits has nothing left to wait on.
                    const int last = step();
                    return last == again ? SSH_ERROR : last;
                }
            }
        }
    }

private:
    const LibsshApi& api_;
    ssh_session session_;
    ssh_event event_;
};

// What the channel's messages leave behind, filled by libssh's callbacks. A far side that prints
// without end must not take karvo's memory with it: the output is kept within the runner's cap.
struct Gathered {
    std::string out;
    std::string err;
    std::optional<int> exit_status;
    bool closed = false;
    bool too_large = false;
};

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
    auto* g = static_cast<Gathered*>(user);
    // Taken whole even past the cap, so that libssh holds none of it back.
    if (!g->too_large &&
        !keep_within_capture_limit(is_stderr ? g->err : g->out, g->out.size() + g->err.size(),
                                   std::string_view(static_cast<const char*>(data), len)))
        g->too_large = true;
    return static_cast<int>(len);
}

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    static_cast<Gathered*>(user)->exit_status = status;
}

void on_close(ssh_session, ssh_channel, void* user) { static_cast<Gathered*>(user)->closed = true; }

bool set_option(const LibsshApi& api, ssh_session s, ssh_options_e option, const void* value) {
    return api.ssh_options_set(s, option, value) == SSH_OK;
}

std::optional<ConnectionError> configure(const LibsshApi& api, const Session& s, const SshConnection& c,
                                         long connect_secs) {
    const int no = 0;
    const unsigned int port = c.port();
    const std::string known_hosts = known_hosts_path().string();
    // The host is set alone (libssh would read "user@host" as a user), the user after it.
    const bool ok = set_option(api, s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) &&
                    set_option(api, s.get(), SSH_OPTIONS_HOST, c.node().host.c_str()) &&
                    set_option(api, s.get(), SSH_OPTIONS_PORT, &port) &&
                    set_option(api, s.get(), SSH_OPTIONS_USER, c.user().c_str()) &&
                    // Only read, for libssh to prefer the host-key types recorded for the host;
                    // the decision is verify_host_key's.
                    set_option(api, s.get(), SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) &&
                    set_option(api, s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") &&
                    set_option(api, s.get(), SSH_OPTIONS_TIMEOUT, &connect_secs);
    if (!ok) return ConnectionError::connection_failed(s.error());
    return std::nullopt;
}

// The server's host key in the wire form, or the reason it cannot be had.
std::optional<HostKey> server_host_key(const LibsshApi& api, ssh_session session) {
    ssh_key key = nullptr;
    if (api.ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) return std::nullopt;
    char* b64 = nullptr;
    const int rc = api.ssh_pki_export_pubkey_base64(key, &b64);
    api.ssh_key_free(key);
    if (rc != SSH_OK || b64 == nullptr) return std::nullopt;
    auto blob = base64_decode(b64, Base64Padding::Optional);
    api.ssh_string_free_char(b64);
    if (!blob) return std::nullopt;
    return HostKey{std::move(*blob)};
}

ExecuteResult run_on_channel(const LibsshApi& api, const Session& s, SessionEvent& event,
                             const std::string& command, const Deadline& deadline,
                             const ConnectionError& stopped) {
    Channel channel(api, s.get());
    if (!channel.get()) return ConnectionError::command_failed(s.error());

    Gathered g;
    ssh_channel_callbacks_struct callbacks{};
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = &g;
    callbacks.channel_data_function = on_data;
    callbacks.channel_exit_status_function = on_exit_status;
    callbacks.channel_close_function = on_close;
    if (api.ssh_set_channel_callbacks(channel.get(), &callbacks) != SSH_OK)
        return ConnectionError::command_failed(s.error());

    const auto opened =
        event.until_done(deadline, SSH_AGAIN, [&] { return api.ssh_channel_open_session(channel.get()); });
    if (!opened) return stopped;
    if (*opened != SSH_OK) return ConnectionError::command_failed(s.error());
    // From here on the command may be running: at the limit, or past the cap on its output, it is
    // told to stop, and the session is dropped without waiting for it to.
    const auto stop = [&](const ConnectionError& why) {
        api.ssh_channel_request_send_signal(channel.get(), "TERM");
        return why;
    };
    const auto sent = event.until_done(
        deadline, SSH_AGAIN, [&] { return api.ssh_channel_request_exec(channel.get(), command.c_str()); });
    if (!sent) return stop(stopped);
    if (*sent != SSH_OK) return ConnectionError::command_failed(s.error());

    // Read until the channel closes, not merely to EOF: OpenSSH sends the exit status of most
    // failing commands after their EOF.
    while (!g.too_large && !g.closed && !api.ssh_channel_is_closed(channel.get()) &&
           api.ssh_is_connected(s.get())) {
        const SessionEvent::Wait w = event.wait(deadline);
        if (w == SessionEvent::Wait::LimitPassed) return stop(stopped);
        if (w == SessionEvent::Wait::Broken) break;
    }
    if (g.too_large) return stop(ConnectionError::command_failed(OutputTooLarge(command).message()));

    // Without blocking, a close whose message is still queued is no failure: the session goes next.
    if (api.ssh_channel_close(channel.get()) == SSH_ERROR) return ConnectionError::command_failed(s.error());

    CommandOutput output;
    output.stdout_text = utf8_lossy(g.out);
    output.stderr_text = utf8_lossy(g.err);
    // No status (killed by a signal, or none sent before the close) is never a success.
    output.exit_code = g.exit_status ? static_cast<std::uint32_t>(*g.exit_status) : 255;
    return output;
}

}  // namespace

ConnectionError ConnectionError::stopped_at_limit(const std::string& command, std::uint64_t limit_secs) {
    constexpr std::uint64_t LARGEST_MS = std::numeric_limits<std::chrono::milliseconds::rep>::max();
    const std::string limit = limit_secs <= LARGEST_MS / 1000 ? limit_text(std::chrono::seconds(limit_secs))
                                                              : std::to_string(limit_secs) + " s";
    return command_failed(command + " did not finish within " + limit + " and was stopped");
}

std::string ConnectionError::display() const {
    switch (kind) {
        case Kind::ConnectionFailed:
            return "Connection failed: " + message;
        case Kind::AuthenticationFailed:
            return "Authentication failed: " + message;
        case Kind::CommandFailed:
            return "Command execution failed: " + message;
        case Kind::KeyLoadingFailed:
            return "Key loading failed: " + message;
        case Kind::Timeout:
            return "Timeout";
        case Kind::Io:
            break;
    }
    return "IO error: " + message;
}

void load_ssh_client() {
    try {
        libssh();
    } catch (const dynlib::LoadError& e) {
        throw ChainedError(e.what());
    }
}

ExecuteResult SshConnection::execute(const std::string& command,
                                     std::optional<std::uint64_t> limit_secs) const {
    const LibsshApi& api = libssh();

    // The key comes first: a key that cannot be used never reaches the node.
    std::string text;
    try {
        text = read_regular_file(key_path(), MAX_KEY_FILE_BYTES);
    } catch (const IoError& e) {
        return ConnectionError::key_loading_failed("Failed to read key file: " + e.message());
    }
    if (!is_valid_utf8(text))
        return ConnectionError::key_loading_failed(
            "Failed to read key file: stream did not contain valid UTF-8");
    auto decoded = decode_private_key(text);
    explicit_bzero(text.data(), text.size());
    if (auto* why = std::get_if<std::string>(&decoded))
        return ConnectionError::key_loading_failed("Failed to decode key: " + *why);
    const PrivateKey& key = std::get<PrivateKey>(decoded);

    // libssh reads a time-out of 0 as its own default of ten seconds.
    const std::uint64_t timeout_secs = defaults_.timeout_secs;
    if (timeout_secs == 0) return ConnectionError::timeout();
    // What a call stopped at its limit gives; only a call with a limit gets there.
    const ConnectionError stopped = ConnectionError::stopped_at_limit(command, limit_secs.value_or(0));
    // No time after the connection phase: nothing could run, so nothing is connected.
    if (limit_secs == 0u) return stopped;
    const Deadline connect_deadline = deadline_after(Clock::now(), timeout_secs);

    // Read before libssh opens it (see read_known_hosts), and kept for the check after the handshake.
    const std::filesystem::path known_hosts = known_hosts_path();
    std::string known_hosts_text;
    if (auto refusal = read_known_hosts(known_hosts, known_hosts_text))
        return ConnectionError::connection_failed(*refusal);

    Session session(api);
    if (!session.get()) return ConnectionError::connection_failed("cannot create an SSH session");
    const long connect_secs = static_cast<long>(std::min<std::uint64_t>(timeout_secs, MAX_CONNECT_SECS));
    if (auto e = configure(api, session, *this, connect_secs)) return *e;

    if (api.ssh_connect(session.get()) != SSH_OK) {
        // karvo's own clock decides, not libssh's wording.
        if (connect_deadline && Clock::now() >= *connect_deadline) return ConnectionError::timeout();
        return ConnectionError::connection_failed(session.error());
    }
    const auto host_key = server_host_key(api, session.get());
    if (!host_key) return ConnectionError::connection_failed("the server's host key cannot be read");
    if (auto refusal = verify_host_key_in(node_.host, port(), *host_key, known_hosts_text, known_hosts))
        return ConnectionError::connection_failed(*refusal);

    const Deadline deadline = limit_secs ? deadline_after(Clock::now(), *limit_secs) : std::nullopt;
    api.ssh_set_blocking(session.get(), 0);
    SessionEvent event(api, session.get());
    if (!event) return ConnectionError::command_failed("cannot create an event loop");

    const auto auth = event.until_done(deadline, SSH_AUTH_AGAIN, [&] {
        return api.ssh_userauth_publickey(session.get(), nullptr, key.get());
    });
    if (!auth) return stopped;
    if (*auth != SSH_AUTH_SUCCESS) {
        // Refused, partly accepted, or the server hung up rather than answer.
        if (*auth == SSH_AUTH_DENIED || *auth == SSH_AUTH_PARTIAL || !api.ssh_is_connected(session.get()))
            return ConnectionError::authentication_failed("Public key rejected");
        return ConnectionError::authentication_failed(session.error());
    }
    return run_on_channel(api, session, event, command, deadline, stopped);
}

bool SshConnection::test_connection() const {
    return connection_test_passed(execute("echo ok", defaults_.timeout_secs));
}

bool connection_test_passed(const ExecuteResult& r) {
    const auto* out = std::get_if<CommandOutput>(&r);
    if (!out || out->exit_code != 0) return false;
    std::string_view s = out->stdout_text;
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s == "ok";
}

}  // namespace karvo::fleet
