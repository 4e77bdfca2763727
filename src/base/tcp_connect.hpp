// One TCP connection attempt with a deadline: the health probes, the latency samples and the TCP
// ping all ask only whether (and how fast) a connection can be established, then close it.
#pragma once

#include <chrono>

#include "base/socket_address.hpp"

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

}  // namespace karvo
