// The HTTP/1.1 server of the metrics endpoint (HTTP/1.0 too): keep-alive, pipelining, and the
// limits that keep one slow or oversized client from holding memory and connections for ever.
// The I/O threads share one event loop, so that a ready connection is served by whichever thread
// is free: on a busy host a thread the scheduler holds back stalls nobody's requests. Each thread
// keeps its own copy of the snapshot (see snapshot.hpp), so requests on different cores share no
// reference count; a response does not allocate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "monitor/snapshot.hpp"

namespace karvo::monitor {

struct ServerLimits {
    std::size_t max_header_bytes = 8 * 1024;  // request line and headers; beyond: 431, then close
    std::uint64_t max_body_bytes = 64 * 1024;  // read and discarded; beyond: 413, then close
    // A connection's request must be complete this long after its first byte (a new connection's
    // first request: after the accept).
    std::chrono::milliseconds request_timeout{10'000};
    std::chrono::milliseconds idle_timeout{60'000};   // between requests on a kept-alive connection
    std::chrono::milliseconds write_timeout{10'000};  // for the client to take a response
    // At most this many at once, and never more than the descriptors the process may still open
    // when the server starts, less a reserve of 16 for the collector and the log (a limit below
    // the cap would otherwise end accepts with EMFILE while the places look free). At the cap a
    // newcomer's arrival closes the connection open longest that is not spared, walking from the
    // oldest on. A connection is spared only while it writes an answer not yet wholly written
    // whose client took bytes of it within `taken_within`, begun less than `answer_spared_for`
    // ago: a slow scrape of a large page keeps its place while it reads. Idleness, a request under
    // way, an answer already written (a byte of the next request buffered or not) keep none. When
    // every one is spared, the newcomer waits in the listen backlog until one is not. Below the
    // cap nobody's place is taken.
    std::size_t max_connections = 512;
    std::chrono::milliseconds taken_within{1'000};
    std::chrono::milliseconds answer_spared_for{10'000};
    unsigned threads = 1;               // I/O threads, the caller's own among them
};

class MetricsServer {
public:
    // Listens on `address`:`port` (IPv4, SO_REUSEADDR, never SO_REUSEPORT: a second server must fail
    // to bind rather than share the port). Throws KarvoError::Io
    // "Failed to bind to <address>:<port>: <os error text>".
    MetricsServer(std::shared_ptr<const MetricsState> state, const std::string& address, std::uint16_t port,
                  ServerLimits limits = {});
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // The port bound (the system's choice for port 0).
    std::uint16_t port() const;

    // Serves on limits.threads threads, the calling one included, until stop().
    void run();
    // Safe from any thread.
    void stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace karvo::monitor
