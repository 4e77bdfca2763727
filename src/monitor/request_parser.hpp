// The request parser of the metrics endpoint: Beast's HTTP/1 parser keeping only what routing
// needs. Header-only, so that Beast stays in server.cpp (and the parser's fuzz target) alone.
#pragma once

#include "base/asio_shim.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
// Beast 1.74's parser returns boost::none through a path g++ 12 cannot see through under the
// sanitizers, and warns of an uninitialised optional that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <boost/beast/http/error.hpp>
#include <string_view>

#include "monitor/http_answer.hpp"
#include "monitor/server.hpp"

namespace karvo::monitor {

// Keeps only what routing needs of a request; bodies are counted and dropped.
class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    explicit RequestParser(const ServerLimits& limits) {
        header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
        body_limit(limits.max_body_bytes);
        eager(true);
    }

    Method method = Method::Other;
    Route route = Route::Other;
    int version = 11;

private:
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;
    static std::string_view view(string_view s) { return {s.data(), s.size()}; }

    void on_request_impl(boost::beast::http::verb, string_view method_str, string_view target, int v,
                         error_code&) override {
        method = method_of(view(method_str));
        route = route_of(view(target));
        version = v;
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view, string_view, error_code&) override {}
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

// Whether the request line that `unparsed` starts with carries a well-formed version: "HTTP/",
// a digit, ".", a digit, then CR LF (or nothing yet). Beast reports a version it does not speak
// and a malformed one (a bare line feed after "HTTP/1.1", as a hand-typed request has) alike.
inline bool has_wellformed_version(std::string_view unparsed) {
    // method SP target SP version: Beast has read the first two to come this far.
    const std::size_t first = unparsed.find(' ');
    if (first == std::string_view::npos) return false;
    const std::size_t second = unparsed.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view v = unparsed.substr(second + 1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (v.size() < 8 || !v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' || !digit(v[7])) return false;
    return std::string_view("\r\n").starts_with(v.substr(8, 2));
}

// The status of the refusal for a parse error other than need_more; `unparsed` is what the parser
// was given and did not take (on an error in the request line, the whole line).
inline int refusal_status(const boost::system::error_code& ec, std::string_view unparsed) {
    namespace http = boost::beast::http;
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    // Only HTTP/1.0 and 1.1 are spoken; anything else that is not a version is a bad request.
    if (ec == http::error::bad_version && has_wellformed_version(unparsed)) return 505;
    return 400;
}

// Whether the header block that `unparsed` begins holds a line feed without its carriage return.
// Beast reads the header lines only once the block's end (CR LF CR LF) has come, which such a block
// may never bring: the request would wait out its limit instead of being refused. The parser takes
// no line before its CR LF, so a line feed first in `unparsed` follows a line already ended.
inline bool has_bare_line_feed(std::string_view unparsed) {
    const std::string_view block = unparsed.substr(0, unparsed.find("\r\n\r\n"));
    for (std::size_t i = block.find('\n'); i != std::string_view::npos; i = block.find('\n', i + 1)) {
        if (i == 0 || block[i - 1] != '\r') return true;
    }
    return false;
}

// One feeding of the parser with what a connection has buffered.
struct ParseStep {
    std::size_t used = 0;        // taken by the parser: to be dropped from the buffer
    bool need_more = false;      // nothing more can be done before more bytes come
    bool done = false;           // the request is complete
    std::optional<int> refusal;  // the status of the refusal that ends the connection
};

inline ParseStep parse_step(RequestParser& parser, std::string_view buffered) {
    ParseStep step;
    if (!parser.is_header_done() && has_bare_line_feed(buffered)) {
        step.refusal = 400;
        return step;
    }
    boost::system::error_code ec;
    step.used = parser.put(boost::asio::const_buffer(buffered.data(), buffered.size()), ec);
    if (ec == boost::beast::http::error::need_more) {
        step.need_more = true;
    } else if (ec) {
        step.refusal = refusal_status(ec, buffered.substr(step.used));
    } else {
        step.done = parser.is_done();
    }
    return step;
}

}  // namespace karvo::monitor
