// What the metrics endpoint answers, apart from sockets: the routes, the status of /health, and the
// bytes of a response head. The server (server.cpp) parses requests and moves bytes; everything a
// client can observe in an answer is decided here.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/time.hpp"
#include "monitor/snapshot.hpp"

namespace karvo::monitor {

enum class Route { Metrics, Health, Index, Other };
enum class Method { Get, Head, Options, Other };

// The path of a request target without its query ("/metrics?x" is /metrics), the absolute form
// ("http://host:9100/metrics") reduced to its path.
std::string_view target_path(std::string_view target);
Route route_of(std::string_view target);
// Method names are case-sensitive: "get" is no GET.
Method method_of(std::string_view method);

// /health: the snapshot's age in whole seconds (truncated) is below 60, a negative age included.
bool is_fresh(SystemTime snapshot_time, SystemTime now);

// The cross-origin headers a response carries.
enum class Cors { Simple, Preflight };

struct Answer {
    int status = 200;
    std::string_view content_type;  // empty: none
    std::string_view body;          // what GET would send; it must outlive the write
    bool head_only = false;         // HEAD: GET's headers and Content-Length, no body
    bool allow = false;             // 405: "allow: GET,HEAD"
    Cors cors = Cors::Simple;

    // The bytes that go on the wire after the head.
    std::string_view payload() const { return head_only ? std::string_view() : body; }
};

// The answer to a parsed request. OPTIONS is answered for every path before routing; the other
// methods on the three paths get 405, unknown paths 404, all with empty bodies.
Answer answer(Method method, Route route, const Snapshot& snapshot, SystemTime now);

// The answer to a request that cannot be served (400, 408, 413, 431, 505): empty, then the
// connection closes.
Answer refusal(int status);

// "Sun, 06 Nov 1994 08:49:37 GMT": the date header's value, 29 characters.
inline constexpr std::size_t kHttpDateSize = 29;
void format_http_date(SystemTime t, std::span<char, kHttpDateSize> out);

// How the connection goes on after the response.
enum class Persistence { KeepAlive, KeepAliveHttp10, Close };

// The largest head write_head produces.
inline constexpr std::size_t kMaxHeadSize = 512;

// Writes the status line and headers, ending with the empty line, into `out`; returns its length.
std::size_t write_head(const Answer& answer, Persistence persistence, std::string_view date,
                       std::span<char, kMaxHeadSize> out);

// The fixed index page at "/".
extern const std::string_view kIndexPage;

}  // namespace karvo::monitor
