// TCP connection attempts with a deadline: the health probes, the latency samples and the TCP ping
// ask only whether (and how fast) a connection can be established, then close it; the fleet's SSH
// client keeps the socket and waits on a clock of its own.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>

#include "base/socket_address.hpp"
#include "base/unique_fd.hpp"

namespace karvo {

struct ConnectOutcome {
    int error = 0;           // 0 when connected, else the errno of the failure
    bool timed_out = false;  // the deadline passed before the connection was established
    // On the monotonic clock, from just before connect() to the moment the connection was
    // established (or the attempt ended).
    std::chrono::nanoseconds elapsed{0};

    bool connected() const { return error == 0 && !timed_out; }
};

// Connects to `address` without ever blocking past `timeout`, and closes the connection at once.
// Never throws: a failure to make the socket is an outcome like a refused connection.
ConnectOutcome connect_with_deadline(const SocketAddress& address, std::chrono::milliseconds timeout);

// How one wait for a connection under way ended.
enum class ConnectWait {
    Writable,  // the socket is ready: the connection was established or failed, SO_ERROR tells
    Again,     // nothing yet (a signal, a moment that passed): wait again
    TimedOut,  // the time is up
    Failed,    // the wait itself failed, errno tells
};

struct OpenedConnection {
    UniqueFd socket;  // connected (non-blocking, close-on-exec) when the outcome is
    ConnectOutcome outcome;
};

// Starts a connection to `address` on a new non-blocking socket and calls `wait` with the socket
// until the connection is established or has failed. Never throws.
OpenedConnection open_connection(const sockaddr* address, socklen_t length,
                                 const std::function<ConnectWait(int socket)>& wait);

}  // namespace karvo
