#include "fleet/connection.hpp"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/libssh.hpp"
#include "base/process.hpp"
#include "fleet/known_hosts.hpp"
#include "fleet/private_key.hpp"

namespace karvo::fleet {

namespace {

using Clock = std::chrono::steady_clock;

// libssh turns its time-out into milliseconds in an int: a longer connection time-out is cut to
// the longest one that fits (about 24 days). Past the connection phase karvo sets a value whose
// milliseconds do not fit, which libssh reads as "no limit": its time-out would otherwise also cut
// off a slow command's output, which then looks like a clean, empty end.
constexpr long MAX_CONNECT_SECS = INT_MAX / 1000 - 1;
constexpr long NO_LIMIT_SECS = INT_MAX / 1000 + 1;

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

// What the channel's messages leave behind, filled by libssh's callbacks.
struct Gathered {
    std::string out;
    std::string err;
    std::optional<int> exit_status;
    bool closed = false;
};

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
    auto* g = static_cast<Gathered*>(user);
    (is_stderr ? g->err : g->out).append(static_cast<const char*>(data), len);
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

ExecuteResult run_on_channel(const LibsshApi& api, const Session& s, const std::string& command) {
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

    if (api.ssh_channel_open_session(channel.get()) != SSH_OK)
        return ConnectionError::command_failed(s.error());
    if (api.ssh_channel_request_exec(channel.get(), command.c_str()) != SSH_OK)
        return ConnectionError::command_failed(s.error());

    // Read until the channel closes, not merely to EOF: OpenSSH sends the exit status of most
    // failing commands after their EOF.
    ssh_event event = api.ssh_event_new();
    if (!event) return ConnectionError::command_failed("cannot create an event loop");
    api.ssh_event_add_session(event, s.get());
    while (!g.closed && !api.ssh_channel_is_closed(channel.get()) && api.ssh_is_connected(s.get())) {
        errno = 0;
        // A signal that interrupts the wait is no end of the channel.
        if (api.ssh_event_dopoll(event, -1) == SSH_ERROR && errno != EINTR) break;
    }
    api.ssh_event_remove_session(event, s.get());
    api.ssh_event_free(event);

    if (api.ssh_channel_close(channel.get()) != SSH_OK) return ConnectionError::command_failed(s.error());

    CommandOutput output;
    output.stdout_text = utf8_lossy(g.out);
    output.stderr_text = utf8_lossy(g.err);
    // No status (killed by a signal, or none sent before the close) is never a success.
    output.exit_code = g.exit_status ? static_cast<std::uint32_t>(*g.exit_status) : 255;
    return output;
}

}  // namespace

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

ExecuteResult SshConnection::execute(const std::string& command) const {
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
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> deadline;
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
    if (timeout_secs < static_cast<std::uint64_t>(room))
        deadline = start + std::chrono::seconds(timeout_secs);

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
        if (deadline && Clock::now() >= *deadline) return ConnectionError::timeout();
        return ConnectionError::connection_failed(session.error());
    }
    const auto host_key = server_host_key(api, session.get());
    if (!host_key) return ConnectionError::connection_failed("the server's host key cannot be read");
    if (auto refusal = verify_host_key_in(node_.host, port(), *host_key, known_hosts_text, known_hosts))
        return ConnectionError::connection_failed(*refusal);

    const long no_limit = NO_LIMIT_SECS;
    if (!set_option(api, session.get(), SSH_OPTIONS_TIMEOUT, &no_limit))
        return ConnectionError::connection_failed(session.error());

    const int auth = api.ssh_userauth_publickey(session.get(), nullptr, key.get());
    if (auth != SSH_AUTH_SUCCESS) {
        // Refused, partly accepted, or the server hung up rather than answer.
        if (auth == SSH_AUTH_DENIED || auth == SSH_AUTH_PARTIAL || !api.ssh_is_connected(session.get()))
            return ConnectionError::authentication_failed("Public key rejected");
        return ConnectionError::authentication_failed(session.error());
    }
    return run_on_channel(api, session, command);
}

bool SshConnection::test_connection() const { return connection_test_passed(execute("echo ok")); }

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
