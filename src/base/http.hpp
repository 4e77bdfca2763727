// The one HTTP client of karvo, over libcurl (opened at first use). One easy handle per request;
// every request has the same safe defaults:
//   - HTTP/1.1 without ALPN; peer and host-name verification always on; only http and https, also
//     for redirects, which are followed up to `max_redirects`; no Accept-Encoding;
//   - 30 s to connect, and a transfer aborted after 60 s without a byte (both options); no request,
//     a download included, runs longer than 30 min (`max_time`): a peer that drips a byte a minute
//     must not hold an unattended run for ever;
//   - a body read whole is at most `max_body` (8 MiB) and a download at most its request's
//     `max_bytes` (1 GiB unless the request says less): the transfer ends at the first byte past;
//   - proxies as libcurl reads them (http_proxy, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY,
//     no_proxy/NO_PROXY), but never for this host's loopback (no_proxy_for); the CA store from
//     SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's;
//   - no User-Agent header unless one is given;
//   - with `https_only`, every URL of the request, each redirect too, is https or http to a
//     loopback address (is_secure_url), checked before anything is sent to it.
//
//     http::Client client({.user_agent = "karvo", .total_timeout = std::chrono::seconds(5)});
//     http::Response r = client.get(url);                  // body read whole
//     if (!r.success()) ... r.status_line() ...            // "404 Not Found"
//     client.download({.url = url}, [&](std::string_view piece) { ... });  // streamed
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace karvo::http {

// A request that brought no HTTP answer: the library could not be loaded, the URL was refused, the
// name did not resolve, the connection or TLS failed, the time ran out, the redirects went too far,
// or the transfer broke off. The message is libcurl's own description of the failure; a body past
// its bound (TooLarge) is told in karvo's words.
class Error : public std::exception {
public:
    // TooLarge: "the answer is larger than N bytes".
    enum class Kind {
        Load,
        InvalidUrl,
        Resolve,
        Connect,
        Tls,
        Timeout,
        TooManyRedirects,
        Transfer,
        TooLarge
    };

    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind() const { return kind_; }
    bool is_timeout() const { return kind_ == Kind::Timeout; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // KarvoError::Http with this error as its cause: "HTTP request error: <message>".
    KarvoError to_karvo() const { return KarvoError::http(LowerError{message_, {}}); }

private:
    Kind kind_;
    std::string message_;
};

enum class Method { Get, Head, Post };

// Answers read whole are records and small texts (a release record is a few KB).
inline constexpr std::size_t MAX_BODY_BYTES = std::size_t{8} << 20;  // 8 MiB
// Nothing karvo downloads (a release archive, an executable) comes near this.
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = std::uint64_t{1} << 30;  // 1 GiB

struct Options {
    // The User-Agent header; none is sent when absent.
    std::optional<std::string> user_agent{};
    // For release downloads: the URL and every redirect must pass is_secure_url, else the request
    // fails (Error::Kind::InvalidUrl, INSECURE_URL_TEXT) before anything is sent there. A checksum
    // fetched the same way cannot catch a swap on a plain-http hop.
    bool https_only = false;
    // A limit on the whole request, from the start to the last byte of the body.
    std::optional<std::chrono::milliseconds> total_timeout{};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // A transfer that moves no byte for this long is aborted (a time-out).
    std::chrono::seconds stall_timeout{60};
    // The longest any request may take, a download included (a shorter total_timeout wins).
    std::chrono::milliseconds max_time{std::chrono::minutes(30)};
    long max_redirects = 10;  // 0: redirects are not followed; the 3xx answer is returned
    // The most a body read whole may hold; past it the request fails (Error::Kind::TooLarge).
    std::size_t max_body = MAX_BODY_BYTES;
};

struct Request {
    Method method = Method::Get;
    std::string url{};
    // The body of a POST; without one the POST carries no body and no Content-Type.
    std::optional<std::string> body{};
    std::string content_type{};  // for a body; empty: none is sent
    std::vector<std::pair<std::string, std::string>> headers{};
    // For a download: the sink gets at most this many bytes; the first byte past it ends the
    // transfer with Error::Kind::TooLarge.
    std::uint64_t max_bytes = MAX_DOWNLOAD_BYTES;
};

struct Response {
    int status = 0;
    std::string url;                                           // the URL of the final answer, after redirects
    std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, as received
    std::string body;  // empty for a HEAD request and for a streamed download

    bool success() const { return status >= 200 && status <= 299; }
    // "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
    std::string status_line() const;
    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

// Receives a download piece by piece. Anything it throws aborts the transfer and leaves the
// request unchanged (an IoError stays an IoError).
using Sink = std::function<void(std::string_view)>;

class Client {
public:
    explicit Client(Options options = {}) : options_(std::move(options)) {}
    const Options& options() const { return options_; }

    // The answer with its body read whole, whatever the status. Throws http::Error (TooLarge past
    // `max_body`).
    Response send(const Request& request) const;
    Response get(const std::string& url) const { return send({.url = url}); }
    Response head(const std::string& url) const { return send({.method = Method::Head, .url = url}); }
    // A POST without a body, or with `body`.
    Response post(const std::string& url, std::optional<std::string> body = std::nullopt) const {
        return send({.method = Method::Post, .url = url, .body = std::move(body)});
    }

    // Streams the body of a 2xx final answer into `sink` as it arrives. The status is known before
    // the first byte: any other answer is returned without its body, and the sink sees nothing.
    // Throws http::Error (TooLarge at the first byte past the request's `max_bytes`, after the sink
    // took the bytes up to it), or what the sink threw.
    Response download(const Request& request, const Sink& sink) const;

private:
    Response perform(const Request& request, const Sink* sink) const;
    Options options_;
};

// A download written to a file as it arrives, with its SHA-256 computed on the way.
struct FileDownload {
    Response response;
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits; empty unless the answer was 2xx
};

// Downloads into `path`, created or truncated with `mode` (set at creation, the umask aside; a
// symbolic link there is refused), fsynced when `sync` is set. The file is written only for a 2xx
// answer; otherwise it is left untouched. Throws http::Error, or IoError for the file.
FileDownload download_to_file(const Client& client, const Request& request, const std::filesystem::path& path,
                              mode_t mode = 0600, bool sync = false);

// The standard reason phrase of a status code ("Not Found"), or nothing.
std::optional<std::string_view> reason_phrase(int status);

// A base URL that may come from an outside setting: an https URL, or a plain http one only to the
// loopback host (127.0.0.0/8, [::1], localhost), without user information, query or fragment.
// Returns it without trailing "/", or nothing when it does not qualify.
std::optional<std::string> secure_base_url(std::string_view url);

// An https URL, or a plain http one only to the loopback host (127.0.0.0/8, [::1], localhost)
// without user information: what a client with `https_only` may fetch.
bool is_secure_url(std::string_view url);
// The CURLOPT_NOPROXY that a request to `url` is sent with: for an http or https URL whose host
// (read as is_secure_url reads it) is this host's loopback (127.0.0.0/8, [::1], localhost), that
// host without brackets, then a comma and the environment's rule as libcurl reads it (no_proxy, else
// NO_PROXY, an empty one as none), which a redirect to another host keeps; the rule alone where it
// is "*". Nothing for any other URL, which libcurl's own reading of the environment serves. No proxy
// reaches this host's loopback, and a proxy's answer would pass for this host's own: a dead node's
// interface taken for a live one.
std::optional<std::string> no_proxy_for(std::string_view url);

inline constexpr std::string_view INSECURE_URL_TEXT =
    "insecure URL (https, or http to a loopback address, only)";

// A base URL setting: the environment variable `env` when set and not empty (it must pass
// secure_base_url, else KarvoError::config naming the variable), else `builtin`.
std::string base_url_setting(const char* env, std::string_view builtin);

}  // namespace karvo::http
