/*
 * Decides each response of the metrics endpoint and writes its head. A request's target and method
 * become enums through route_of and method_of, answer() picks status, headers and body from them
 * and the snapshot, and write_head puts the head into the caller's fixed buffer, after which
 * payload() is what remains to be sent. refusal() takes the place of answer() for requests that
 * cannot be served. An Answer holds views into constants or the snapshot and owns no text.
 */
#include "monitor/http_answer.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace karvo::monitor {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

// Each header fragment here ends in its own CRLF, so write_head can join them as they are and add
// the closing empty line itself.
constexpr std::string_view kCorsCommon =
    "access-control-allow-origin: *\r\n"
    "vary: origin, access-control-request-method, access-control-request-headers\r\n";
constexpr std::string_view kCorsSimple = "access-control-expose-headers: *\r\n";
constexpr std::string_view kCorsPreflight =
    "access-control-allow-methods: *\r\n"
    "access-control-allow-headers: *\r\n";

// A status without a case goes out as 500, so a new one needs its line here.
std::string_view status_line(int status) {
    switch (status) {
        case 200: return "HTTP/1.1 200 OK\r\n";
        case 400: return "HTTP/1.1 400 Bad Request\r\n";
        case 404: return "HTTP/1.1 404 Not Found\r\n";
        case 405: return "HTTP/1.1 405 Method Not Allowed\r\n";
        case 408: return "HTTP/1.1 408 Request Timeout\r\n";
        case 413: return "HTTP/1.1 413 Payload Too Large\r\n";
        case 431: return "HTTP/1.1 431 Request Header Fields Too Large\r\n";
        case 503: return "HTTP/1.1 503 Service Unavailable\r\n";
        case 505: return "HTTP/1.1 505 HTTP Version Not Supported\r\n";
        default: return "HTTP/1.1 500 Internal Server Error\r\n";
    }
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Appends to a fixed buffer; the caller sized it for the longest head.
class HeadWriter {
public:
    explicit HeadWriter(std::span<char, kMaxHeadSize> out) : out_(out) {}
    // Copies without a bounds check: any header line added to write_head must still fit into
    // kMaxHeadSize along with the longest combination of the others.
    void put(std::string_view s) {
        std::memcpy(out_.data() + n_, s.data(), s.size());
        n_ += s.size();
    }
    void put_number(std::size_t v) {
        // to_chars writes no terminator and returns the end of the digits, from which the new
        // length is taken.
        auto r = std::to_chars(out_.data() + n_, out_.data() + out_.size(), v);
        n_ = static_cast<std::size_t>(r.ptr - out_.data());
    }
    std::size_t size() const { return n_; }

private:
    std::span<char, kMaxHeadSize> out_;
    std::size_t n_ = 0;
};

}  // namespace

// A const at namespace scope would be local to this file; the extern declaration in the header
// gives it external linkage.
const std::string_view kIndexPage =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head><title>Karvo Metrics</title></head>\n"
    "<body>\n"
    "<h1>Karvo Node Metrics</h1>\n"
    "<ul>\n"
    "<li><a href=\"/metrics\">/metrics</a> - Prometheus metrics</li>\n"
    "<li><a href=\"/health\">/health</a> - Health check endpoint</li>\n"
    "</ul>\n"
    "</body>\n"
    "</html>";

std::string_view target_path(std::string_view target) {
    if (starts_with_nocase(target, "http://") || starts_with_nocase(target, "https://")) {
        const std::size_t authority = target.find("//") + 2;
        const std::size_t slash = target.find_first_of("/?", authority);
        if (slash == std::string_view::npos || target[slash] == '?') return "/";
        target.remove_prefix(slash);
    }
    return target.substr(0, target.find('?'));
}

// Paths are compared exactly and with case: "/metrics/" is Other.
Route route_of(std::string_view target) {
    const std::string_view path = target_path(target);
    if (path == "/metrics") return Route::Metrics;
    if (path == "/health") return Route::Health;
    if (path == "/") return Route::Index;
    return Route::Other;
}

Method method_of(std::string_view method) {
    if (method == "GET") return Method::Get;
    if (method == "HEAD") return Method::Head;
    if (method == "OPTIONS") return Method::Options;
    return Method::Other;
}

bool is_fresh(SystemTime snapshot_time, SystemTime now) {
    // duration_cast truncates toward zero: 59.9 s is 59, −0.5 s is 0.
    return std::chrono::duration_cast<std::chrono::seconds>(now - snapshot_time).count() < 60;
}

// The order of the tests sets the precedence: OPTIONS on an unknown path gets 200 with the
// preflight headers, POST on an unknown path 404, and POST on /metrics 405.
Answer answer(Method method, Route route, const Snapshot& snapshot, SystemTime now) {
    Answer a;
    if (method == Method::Options) {
        a.cors = Cors::Preflight;
        return a;
    }
    if (route == Route::Other) {
        a.status = 404;
        return a;
    }
    if (method == Method::Other) {
        a.status = 405;
        a.allow = true;
        return a;
    }
    // The body is filled in for HEAD as well, because write_head takes Content-Length from it.
    a.head_only = method == Method::Head;
    switch (route) {
        case Route::Metrics:
            a.content_type = kTextPlain;
            // A view, so the snapshot has to live until the response is sent. Its age is not
            // looked at here; only /health does that.
            a.body = snapshot.exposition;
            break;
        case Route::Health: {
            const bool fresh = is_fresh(snapshot.metrics.timestamp, now);
            a.status = fresh ? 200 : 503;
            a.content_type = kTextPlain;
            a.body = fresh ? "OK" : "STALE";
            break;
        }
        case Route::Index:
            a.content_type = kTextHtml;
            a.body = kIndexPage;
            break;
        // Already answered with 404 above; listed to keep the switch complete.
        case Route::Other:
            break;
    }
    return a;
}

// Does not carry the closing of the connection: the caller has to pass Persistence::Close to
// write_head.
Answer refusal(int status) {
    Answer a;
    a.status = status;
    return a;
}

void format_http_date(SystemTime t, std::span<char, kHttpDateSize> out) {
    // Own name tables, since strftime would take the names from the current locale and HTTP wants
    // the English ones.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // One more than the date for snprintf's terminator, which the memcpy below leaves out.
    char buf[kHttpDateSize + 1];
    // The remainders keep the table lookups in range and the year from growing to five digits, as
    // the result must fill exactly 29 characters.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                  kMonths[tm.tm_mon % 12], (tm.tm_year + 1900) % 10000, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::memcpy(out.data(), buf, kHttpDateSize);
}

std::size_t write_head(const Answer& a, Persistence persistence, std::string_view date,
                       std::span<char, kMaxHeadSize> out) {
    HeadWriter w(out);
    w.put(status_line(a.status));
    if (!a.content_type.empty()) {
        w.put("content-type: ");
        w.put(a.content_type);
        w.put("\r\n");
    }
    w.put(kCorsCommon);
    w.put(a.cors == Cors::Preflight ? kCorsPreflight : kCorsSimple);
    if (a.allow) w.put("allow: GET,HEAD\r\n");
    w.put("content-length: ");
    // Counts body, not payload(), so HEAD announces the length GET would have.
    w.put_number(a.body.size());
    w.put("\r\ndate: ");
    w.put(date.substr(0, kHttpDateSize));
    w.put("\r\n");
    // Plain KeepAlive adds no header because HTTP/1.1 connections persist by default; an HTTP/1.0
    // client has to be told.
    if (persistence == Persistence::Close) w.put("connection: close\r\n");
    if (persistence == Persistence::KeepAliveHttp10) w.put("connection: keep-alive\r\n");
    w.put("\r\n");
    return w.size();
}

}  // namespace karvo::monitor
