#include "fleet/connection.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "base/base64.hpp"
#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/libcrypto.hpp"
#include "base/libssh.hpp"
#include "base/process.hpp"
#include "base/tcp_connect.hpp"
#include "base/unique_fd.hpp"
#include "fleet/deadline.hpp"
#include "fleet/known_hosts.hpp"
#include "fleet/private_key.hpp"
#include "fleet/resolve.hpp"

namespace karvo::fleet {

namespace {

const char* error_of(const LibsshApi& api, ssh_session session) {
    const char* text = api.ssh_get_error(session);
    return text && *text ? text : "unknown error";
}

// The connected socket as it was handed to libssh, by number and by what it is (device and
// inode): once closed, the number may be another's (in a fan-out, another node's socket).
class HandedSocket {
public:
    explicit HandedSocket(UniqueFd sock) : fd_(sock.release()) {
        if (::fstat(fd_, &identity_) != 0) identity_ = {};
    }
    int get() const { return fd_; }
    // Closes it where the number still names the socket handed over.
    void close_if_still_handed() const {
        struct stat now {};
        if (::fstat(fd_, &now) == 0 && now.st_dev == identity_.st_dev && now.st_ino == identity_.st_ino)
            ::close(fd_);
    }

private:
    int fd_;
    struct stat identity_ {};
};

// A session that is always freed; disconnected first when it got that far. The socket handed to
// it is closed here, at its end, and nowhere earlier: libssh writes to it until it is freed (its
// disconnect message among the last), so a number closed sooner could be another's by then. libssh
// closes a socket given to it only where the connection broke, and gives -1 for it from then on,
// as it does after a disconnect too, the socket still open: so the number is read before the
// disconnect, and the socket closed after the free only when that reading still gave it and the
// number still names it (a libssh that closes it in its free is not closed after).
//
// Only a session whose handshake ended well says goodbye (ssh_disconnect): libssh would encrypt
// the message with the keys of an exchange that failed half-way, and where memory ran out in it
// those are contexts it never made, on which it crashes. The far side of the others sees the
// connection close, as when `ssh` fails in its handshake.
class Session {
public:
    explicit Session(const LibsshApi& api) : api_(api), session_(api.ssh_new()) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (!session_) return;
        const bool held = handed_ && api_.ssh_get_fd(session_) == handed_->get();
        if (established_ && api_.ssh_is_connected(session_)) api_.ssh_disconnect(session_);
        api_.ssh_free(session_);
        if (handed_ && (held || !taken_)) handed_->close_if_still_handed();
    }
    ssh_session get() const { return session_; }
    const char* error() const { return error_of(api_, session_); }

    // Gives the connected socket to the session (SSH_OPTIONS_FD); false when it is not taken.
    bool hand(UniqueFd sock) {
        handed_.emplace(std::move(sock));
        const int fd = handed_->get();
        return api_.ssh_options_set(session_, SSH_OPTIONS_FD, &fd) == SSH_OK;
    }
    // After the first ssh_connect: whether libssh took the socket. One it never took is closed at
    // the end all the same, where the number still names it (libssh may also have taken it and
    // closed it at once, on a connection that broke in that first step).
    void settle() {
        if (handed_) taken_ = api_.ssh_get_fd(session_) == handed_->get();
    }
    // The handshake ended well: the keys are there to say goodbye with.
    void established() { established_ = true; }

private:
    const LibsshApi& api_;
    ssh_session session_;
    std::optional<HandedSocket> handed_;
    bool taken_ = false;
    bool established_ = false;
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

// The session's poll set, from the handshake to the end of the call. The session never blocks:
// each step is repeated while libssh asks for it, with a wait here in between, so that karvo's
// deadlines bound every phase (libssh's own blocking waits would keep a clock of their own).
class SessionEvent {
public:
    SessionEvent(const LibsshApi& api, ssh_session session)
        : api_(api), session_(session), event_(api.ssh_event_new()) {
        if (event_ && api_.ssh_event_add_session(event_, session_) != SSH_OK) {
            api_.ssh_event_free(event_);
            event_ = nullptr;
        }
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

    // Handles what the session received, waiting for it until the deadline at most. Once the
    // deadline has passed it still looks once at what is there: LimitPassed then tells that the
    // caller's step gets its last chance.
    Wait wait(CallDeadline& deadline) {
        const auto [rc, timed_out] = wait_within(deadline, [&](int ms) {
            errno = 0;
            const int r = api_.ssh_event_dopoll(event_, ms);
            // A signal that interrupts the wait (a continue, say) is no end of the session.
            return r == SSH_ERROR && errno != EINTR;
        });
        if (rc) return Wait::Broken;
        return timed_out ? Wait::LimitPassed : Wait::Ready;
    }

    // Calls `step` until it gives something other than `again`; absent once the deadline passed.
    template <typename Step>
    std::optional<int> until_done(CallDeadline& deadline, int again, Step step) {
        for (;;) {
            const int rc = step();
            if (rc != again) return rc;
            switch (wait(deadline)) {
                case Wait::Ready:
                    break;
                case Wait::LimitPassed: {
                    const int last = step();
                    if (last == again) return std::nullopt;
                    return last;
                }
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

// karvo's own queries keep their output in memory, within the runner's cap: a far side that prints
// without end must not take karvo's memory with it.
class CappedOutput final : public OutputSink {
public:
    bool keep(bool is_stderr, std::string_view piece) override {
        too_large_ = too_large_ || !keep_within_capture_limit(is_stderr ? err : out, out.size() + err.size(), piece);
        return !too_large_;
    }
    std::optional<std::string> failure(const std::string& command) const override {
        if (!too_large_) return std::nullopt;
        return OutputTooLarge(command).message();
    }

    std::string out;
    std::string err;

private:
    bool too_large_ = false;
};

// What the channel's messages leave behind, filled by libssh's callbacks.
struct Gathered {
    OutputSink* sink = nullptr;
    std::optional<int> exit_status;
    bool closed = false;
    bool stop = false;  // the sink will take no more
};

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
    auto* g = static_cast<Gathered*>(user);
    // Taken whole even when the sink takes no more, so that libssh holds none of it back.
    if (!g->stop && !g->sink->keep(is_stderr != 0, std::string_view(static_cast<const char*>(data), len)))
        g->stop = true;
    return static_cast<int>(len);
}

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    static_cast<Gathered*>(user)->exit_status = status;
}

void on_close(ssh_session, ssh_channel, void* user) { static_cast<Gathered*>(user)->closed = true; }

bool set_option(const LibsshApi& api, ssh_session s, ssh_options_e option, const void* value) {
    return api.ssh_options_set(s, option, value) == SSH_OK;
}

// libssh reads no known-hosts file of its own: karvo's reading of the user's decides the host-key
// algorithms offered and the check after the handshake. Nor has it a folder of its own to look for
// files in: left to itself it would ask the password database for the home folder at every
// connect, and glibc's first look-up there crashes where memory runs out.
std::optional<ConnectionError> configure(const LibsshApi& api, const Session& s, const SshConnection& c,
                                         const std::string& host_key_algorithms) {
    const int no = 0;
    const unsigned int port = c.port();
    // The host is set alone (libssh would read "user@host" as a user), the user after it.
    const bool ok = set_option(api, s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) &&
                    set_option(api, s.get(), SSH_OPTIONS_HOST, c.node().host.c_str()) &&
                    set_option(api, s.get(), SSH_OPTIONS_PORT, &port) &&
                    set_option(api, s.get(), SSH_OPTIONS_USER, c.user().c_str()) &&
                    set_option(api, s.get(), SSH_OPTIONS_SSH_DIR, "/dev/null") &&
                    set_option(api, s.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null") &&
                    set_option(api, s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") &&
                    set_option(api, s.get(), SSH_OPTIONS_HOSTKEYS, host_key_algorithms.c_str());
    if (!ok) return ConnectionError::connection_failed(s.error());
    return std::nullopt;
}

// A TCP connection to the host: every address it resolves to, in order, within the one deadline
// (the look-up's share of it too), moving on at once past one that refuses or cannot be reached.
// The last failure's text when none answers (as the system words it: "Connection refused"),
// Timeout when the deadline passed.
std::variant<UniqueFd, ConnectionError> connect_to(const std::string& host, std::uint16_t port,
                                                   CallDeadline& deadline) {
    auto resolved = resolve_within(host, port, deadline);
    if (auto* e = std::get_if<ConnectionError>(&resolved)) return std::move(*e);
    const AddressList addresses = std::move(std::get<AddressList>(resolved));
    const auto wait = [&](int sock) {
        const auto [n, timed_out] = wait_within(deadline, [&](int ms) {
            pollfd pfd{sock, POLLOUT, 0};
            return ::poll(&pfd, 1, ms);
        });
        if (n > 0) return ConnectWait::Writable;
        if (n < 0 && errno != EINTR) return ConnectWait::Failed;
        return timed_out ? ConnectWait::TimedOut : ConnectWait::Again;
    };
    int last_error = ECONNREFUSED;
    for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
        OpenedConnection opened = open_connection(a->ai_addr, a->ai_addrlen, wait);
        if (opened.outcome.connected()) return std::move(opened.socket);
        if (opened.outcome.timed_out) return ConnectionError::timeout();
        last_error = opened.outcome.error;
    }
    return ConnectionError::connection_failed(std::strerror(last_error));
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

// How long a stop request may take to be taken in once the call has ended: the far side's answer
// to the request behind it ends the wait, at once where it reads at all.
constexpr std::uint64_t STOP_REQUEST_GRACE_SECS = 5;

// The time a phase after the connection phase has, and what passing it means.
struct Phase {
    CallDeadline* deadline;
    ConnectionError past;
};

// The login, the channel, the command and its output; the exit status, or 255 when none came.
std::variant<std::uint32_t, ConnectionError> run_on_channel(const LibsshApi& api, const Session& s,
                                                            SessionEvent& event, const PrivateKey& key,
                                                            const std::string& command, const Phase& login,
                                                            const Phase& reading, OutputSink& sink) {
    const auto auth = event.until_done(*login.deadline, SSH_AUTH_AGAIN, [&] {
        return api.ssh_userauth_publickey(s.get(), nullptr, key.get());
    });
    if (!auth) return login.past;
    if (*auth != SSH_AUTH_SUCCESS) {
        // Refused, partly accepted, or the server hung up rather than answer.
        if (*auth == SSH_AUTH_DENIED || *auth == SSH_AUTH_PARTIAL || !api.ssh_is_connected(s.get()))
            return ConnectionError::authentication_failed("Public key rejected");
        return ConnectionError::authentication_failed(s.error());
    }

    Channel channel(api, s.get());
    if (!channel.get()) return ConnectionError::command_failed(s.error());

    Gathered g;
    g.sink = &sink;
    ssh_channel_callbacks_struct callbacks{};
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = &g;
    callbacks.channel_data_function = on_data;
    callbacks.channel_exit_status_function = on_exit_status;
    callbacks.channel_close_function = on_close;
    if (api.ssh_set_channel_callbacks(channel.get(), &callbacks) != SSH_OK)
        return ConnectionError::command_failed(s.error());

    const auto opened =
        event.until_done(*login.deadline, SSH_AGAIN, [&] { return api.ssh_channel_open_session(channel.get()); });
    if (!opened) return login.past;
    if (*opened != SSH_OK) return ConnectionError::command_failed(s.error());
    // From here on the command may be running: at a limit, or when the sink takes no more, it is
    // told to stop, and the session is dropped without waiting for it to; only the request itself
    // is given a moment to arrive (what arrives meanwhile is not kept). A request that wants an
    // answer follows it, whatever the answer says (a started session refuses "env"): once it came,
    // the far side has taken the signal in. Dropped sooner, the session's close resets a
    // connection that holds unread output, and a far side that had not read the signal yet loses it.
    const auto stop = [&](const ConnectionError& why) {
        g.stop = true;
        if (api.ssh_channel_request_send_signal(channel.get(), "TERM") == SSH_OK) {
            CallDeadline leaving = CallDeadline::after(STOP_REQUEST_GRACE_SECS);
            event.until_done(leaving, SSH_AGAIN,
                             [&] { return api.ssh_channel_request_env(channel.get(), "KARVO_STOPPED", "1"); });
        }
        return why;
    };
    const auto sent = event.until_done(
        *login.deadline, SSH_AGAIN, [&] { return api.ssh_channel_request_exec(channel.get(), command.c_str()); });
    // TERM is asked for, but libssh sends no request on a channel while an earlier one awaits its
    // answer: a far side that ran the command and whose answer never came loses the session alone,
    // as when `ssh` is killed.
    if (!sent) return stop(login.past);
    if (*sent != SSH_OK) return ConnectionError::command_failed(s.error());
    // No terminal and no input: a command that reads (a prompt, `read`, `cat`) meets the end at
    // once rather than wait for ever, as with `ssh -n`.
    if (api.ssh_channel_send_eof(channel.get()) == SSH_ERROR) return stop(ConnectionError::command_failed(s.error()));

    // Read until the channel closes, not merely to EOF: OpenSSH sends the exit status of most
    // failing commands after their EOF.
    const auto done = [&] {
        return g.stop || g.closed || api.ssh_channel_is_closed(channel.get()) || !api.ssh_is_connected(s.get());
    };
    while (!done()) {
        const SessionEvent::Wait w = event.wait(*reading.deadline);
        if (w == SessionEvent::Wait::Broken) break;
        if (w == SessionEvent::Wait::LimitPassed && !done()) return stop(reading.past);
    }
    if (g.stop) return stop(ConnectionError::command_failed(sink.failure(command).value_or(command)));

    // Without blocking, a close whose message is still queued is no failure: the session goes next.
    if (api.ssh_channel_close(channel.get()) == SSH_ERROR) return ConnectionError::command_failed(s.error());
    if (auto lost = sink.failure(command)) return ConnectionError::command_failed(std::move(*lost));
    // No status (killed by a signal, or none sent before the close) is never a success.
    return g.exit_status ? static_cast<std::uint32_t>(*g.exit_status) : 255u;
}

// One call: `limit_secs` bounds everything after the connection phase (a query), or, absent, the
// login bounded by timeout_secs and the command by nothing (the operator's command).
std::variant<std::uint32_t, ConnectionError> call(const SshConnection& c, const std::string& command,
                                                  std::optional<std::uint64_t> limit_secs, OutputSink& sink,
                                                  const KnownHosts& known_hosts) {
    const LibsshApi& api = libssh();
    // Every wait of the call counts the continues, on this thread too when no fan-out started it.
    const ContinuesHeld held;

    // The key comes first: a key that cannot be used never reaches the node.
    std::string text;
    try {
        text = read_regular_file(c.key_path(), MAX_KEY_FILE_BYTES);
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

    const std::uint64_t timeout_secs = c.defaults().timeout_secs;
    if (timeout_secs == 0) return ConnectionError::timeout();
    // What a query stopped at its limit gives.
    const ConnectionError stopped = ConnectionError::stopped_at_limit(command, limit_secs.value_or(0));
    // No time after the connection phase: nothing could run, so nothing is connected.
    if (limit_secs == 0u) return stopped;

    // The file read and the host's lines found by the first session that asks, before its clock
    // starts (within a limit of the same length: in a fan-out, from the run's start): for the
    // algorithms offered and for the check after the handshake.
    const std::string& host = c.node().host;
    if (auto refusal = known_hosts.look_up(host, c.port(), timeout_secs))
        return ConnectionError::connection_failed(std::move(*refusal));
    const std::string algorithms = host_key_algorithms(known_hosts.recorded_key_types(host, c.port()));
    CallDeadline connecting = CallDeadline::after(timeout_secs);

    Session session(api);
    if (!session.get()) return ConnectionError::connection_failed("cannot create an SSH session");
    if (auto e = configure(api, session, c, algorithms)) return *e;

    auto connected = connect_to(host, c.port(), connecting);
    if (auto* e = std::get_if<ConnectionError>(&connected)) return *e;
    if (!session.hand(std::move(std::get<UniqueFd>(connected))))
        return ConnectionError::connection_failed(session.error());
    api.ssh_set_blocking(session.get(), 0);
    const int first = api.ssh_connect(session.get());
    session.settle();
    if (first == SSH_ERROR) return ConnectionError::connection_failed(session.error());
    // The session's poll handle exists once the handshake has begun.
    SessionEvent event(api, session.get());
    if (!event) return ConnectionError::connection_failed("cannot create an event loop");
    const auto handshake = first == SSH_OK ? std::optional<int>(first) : event.until_done(connecting, SSH_AGAIN, [&] {
        return api.ssh_connect(session.get());
    });
    if (!handshake) return ConnectionError::timeout();
    if (*handshake != SSH_OK) return ConnectionError::connection_failed(session.error());
    session.established();

    const auto host_key = server_host_key(api, session.get());
    if (!host_key) return ConnectionError::connection_failed("the server's host key cannot be read");
    if (auto refusal = known_hosts.verify(host, c.port(), *host_key))
        return ConnectionError::connection_failed(*refusal);

    if (limit_secs) {
        CallDeadline limit = CallDeadline::after(*limit_secs);
        const Phase phase{&limit, stopped};
        return run_on_channel(api, session, event, key, command, phase, phase, sink);
    }
    CallDeadline login = CallDeadline::after(timeout_secs);
    CallDeadline none;
    return run_on_channel(api, session, event, key, command, Phase{&login, ConnectionError::timeout()},
                          Phase{&none, ConnectionError::timeout()}, sink);
}

}  // namespace

ConnectionError ConnectionError::stopped_at_limit(const std::string& command, std::uint64_t limit_secs) {
    return command_failed(command + " did not finish within " + limit_secs_text(limit_secs) +
                          " and was stopped");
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
    const LibcryptoApi* crypto = nullptr;
    try {
        libssh();
        crypto = &libcrypto();
    } catch (const dynlib::LoadError& e) {
        throw ChainedError(e.what());
    }
    // libcrypto sets up its default context once, at its first use: where memory runs out there,
    // every use after it crashes on the locks that were never made. So it is set up here, before
    // any session or thread, and a setup that failed ends the run as memory run out.
    if (!crypto->OSSL_LIB_CTX_get0_global_default()) throw std::bad_alloc();
}

ExecuteResult SshConnection::execute(const std::string& command, std::uint64_t limit_secs,
                                     const KnownHosts& known_hosts) const {
    CappedOutput kept;
    auto r = call(*this, command, limit_secs, kept, known_hosts);
    if (auto* e = std::get_if<ConnectionError>(&r)) return std::move(*e);
    return CommandOutput{utf8_lossy(kept.out), utf8_lossy(kept.err), std::get<std::uint32_t>(r)};
}

RunResult SshConnection::run(const std::string& command, OutputSink& output,
                             const KnownHosts& known_hosts) const {
    auto r = call(*this, command, std::nullopt, output, known_hosts);
    if (auto* e = std::get_if<ConnectionError>(&r)) return std::move(*e);
    return Finished{std::get<std::uint32_t>(r)};
}

bool SshConnection::test_connection(const KnownHosts& known_hosts) const {
    return connection_test_passed(execute("echo ok", defaults_.timeout_secs, known_hosts));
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
