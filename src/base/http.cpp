#include "base/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/dynlib.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/printable.hpp"
#include "base/sha256.hpp"

// libcurl, opened at first use; this file is the only one that sees its headers.
#define KARVO_LIBCURL_SYMBOLS(X) \
    X(curl_global_init)          \
    X(curl_easy_init)            \
    X(curl_easy_cleanup)         \
    X(curl_easy_setopt)          \
    X(curl_easy_perform)         \
    X(curl_easy_getinfo)         \
    X(curl_easy_strerror)        \
    X(curl_slist_append)         \
    X(curl_slist_free_all)

namespace karvo::http {

namespace {

struct LibcurlApi {
    KARVO_LIBCURL_SYMBOLS(KARVO_DYNLIB_MEMBER)
};

const LibcurlApi& libcurl() {
    static const dynlib::Table<LibcurlApi> table("libcurl.so.4", [](dynlib::Library& lib, LibcurlApi& api) {
        KARVO_LIBCURL_SYMBOLS(KARVO_DYNLIB_BIND)
    });
    static std::once_flag global_once;
    static CURLcode global_rc = CURLE_OK;
    const LibcurlApi* api = nullptr;
    try {
        api = &table.get();
    } catch (const dynlib::LoadError& e) {
        throw Error(Error::Kind::Load, e.what());
    }
    // curl_global_init is not thread-safe and must run once before the first handle.
    std::call_once(global_once, [&] { global_rc = api->curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_rc != CURLE_OK)
        throw Error(Error::Kind::Load,
                    std::string("cannot initialise libcurl: ") + api->curl_easy_strerror(global_rc));
    return *api;
}

Error::Kind kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return Error::Kind::InvalidUrl;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return Error::Kind::Resolve;
        case CURLE_COULDNT_CONNECT:
            return Error::Kind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return Error::Kind::Timeout;
        case CURLE_TOO_MANY_REDIRECTS:
            return Error::Kind::TooManyRedirects;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return Error::Kind::Tls;
        default:
            return Error::Kind::Transfer;
    }
}

// With `https_only`: called before each request of the transfer is sent, the first one and every
// redirect, when the URL it goes to is known.
struct UrlGuard {
    const LibcurlApi* api = nullptr;
    CURL* handle = nullptr;
    bool refused = false;
};

extern "C" int on_prereq(void* user, char*, char*, int, int) {
    auto* g = static_cast<UrlGuard*>(user);
    char* url = nullptr;
    if (g->api->curl_easy_getinfo(g->handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url ||
        !is_secure_url(url)) {
        g->refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

struct HandleDeleter {
    const LibcurlApi* api;
    void operator()(CURL* h) const { api->curl_easy_cleanup(h); }
};
struct ListDeleter {
    const LibcurlApi* api;
    void operator()(curl_slist* l) const { api->curl_slist_free_all(l); }
};

// What the callbacks of one transfer share.
struct Transfer {
    const LibcurlApi* api = nullptr;
    CURL* handle = nullptr;
    const Sink* sink = nullptr;  // streaming when set
    Response* response = nullptr;
    bool checked_status = false;
    bool refused_body = false;      // a non-2xx answer ended a stream before its body
    std::uint64_t limit = 0;        // the most the body may hold
    std::uint64_t received = 0;     // body bytes so far
    bool too_large = false;         // the body went past `limit`
    std::exception_ptr sink_error;  // what the sink threw
};

std::string_view trim_line(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Every answer (a 100 Continue, each redirect, the final one) starts with its status line, so the
// headers kept are those of the last answer.
extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->response->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->response->headers.emplace_back(std::string(trim_line(line.substr(0, colon))),
                                          std::string(trim_line(line.substr(colon + 1))));
    }
    return n;
}

// libcurl hands over the body of the final answer only (bodies of followed redirects are skipped),
// so the status read at the first byte is the final one.
extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->sink && !t->checked_status) {
        t->checked_status = true;
        long code = 0;
        t->api->curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200 || code > 299) {
            t->refused_body = true;
            return 0;
        }
    }
    // Past the bound the transfer ends; what fits is kept (or handed on), so that a caller can tell
    // exactly where it stopped.
    const std::uint64_t room = t->limit - t->received;
    const size_t take = n > room ? static_cast<size_t>(room) : n;
    if (take < n) t->too_large = true;
    t->received += take;
    if (!t->sink) {
        t->response->body.append(data, take);
        return take < n ? 0 : n;
    }
    try {
        if (take > 0) (*t->sink)(std::string_view(data, take));
    } catch (...) {
        t->sink_error = std::current_exception();
        return 0;  // aborts the transfer
    }
    return take < n ? 0 : n;
}

class Setup {
public:
    Setup(const LibcurlApi& api, CURL* h) : api_(api), h_(h), list_(nullptr, ListDeleter{&api}) {}
    template <typename T>
    void set(CURLoption option, T value) {
        CURLcode rc = api_.curl_easy_setopt(h_, option, value);
        // A protection that cannot be switched on must not be silently missing.
        if (rc != CURLE_OK)
            throw Error(Error::Kind::Load,
                        fmt::format("cannot set libcurl option {}: {}", static_cast<int>(option),
                                    api_.curl_easy_strerror(rc)));
    }
    void header(const std::string& line) {
        curl_slist* next = api_.curl_slist_append(list_.get(), line.c_str());
        if (!next) throw Error(Error::Kind::Transfer, "out of memory");
        list_.release();
        list_.reset(next);
    }
    curl_slist* headers() const { return list_.get(); }

private:
    const LibcurlApi& api_;
    CURL* h_;
    std::unique_ptr<curl_slist, ListDeleter> list_;
};

}  // namespace

Response Client::send(const Request& request) const { return perform(request, nullptr); }

Response Client::download(const Request& request, const Sink& sink) const { return perform(request, &sink); }

Response Client::perform(const Request& request, const Sink* sink) const {
    if (options_.https_only && !is_secure_url(request.url))
        throw Error(Error::Kind::InvalidUrl, std::string(INSECURE_URL_TEXT));
    const LibcurlApi& api = libcurl();
    std::unique_ptr<CURL, HandleDeleter> handle(api.curl_easy_init(), HandleDeleter{&api});
    if (!handle) throw Error(Error::Kind::Load, "cannot create a libcurl handle");
    CURL* h = handle.get();

    Response response;
    Transfer transfer{.api = &api,
                      .handle = h,
                      .sink = sink,
                      .response = &response,
                      .limit = sink ? request.max_bytes : options_.max_body,
                      .sink_error = {}};
    char error_text[CURL_ERROR_SIZE] = {};

    Setup s(api, h);
    s.set(CURLOPT_ERRORBUFFER, error_text);
    s.set(CURLOPT_URL, request.url.c_str());
    s.set(CURLOPT_NOSIGNAL, 1L);
    // A look-up still running when the request ends (its limit came first) is left to finish on its
    // own: otherwise the clean-up waits for the system's resolver, whose own time-out (resolv.conf's
    // up to 30 s per attempt and name server) would then be the request's. The thread left behind
    // runs libcurl's code, which stays loaded as every dlopen'ed library does.
    s.set(CURLOPT_QUICK_EXIT, 1L);
    s.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    s.set(CURLOPT_SSL_ENABLE_ALPN, 0L);
    s.set(CURLOPT_SSL_VERIFYPEER, 1L);
    s.set(CURLOPT_SSL_VERIFYHOST, 2L);
    s.set(CURLOPT_PROTOCOLS_STR, "http,https");
    s.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    UrlGuard guard{.api = &api, .handle = h};
    if (options_.https_only) {
        s.set(CURLOPT_PREREQFUNCTION, on_prereq);
        s.set(CURLOPT_PREREQDATA, static_cast<void*>(&guard));
    }
    s.set(CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
    s.set(CURLOPT_MAXREDIRS, options_.max_redirects);
    s.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    s.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    s.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
    const std::chrono::milliseconds time_limit =
        options_.total_timeout ? std::min(*options_.total_timeout, options_.max_time) : options_.max_time;
    s.set(CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
    if (options_.user_agent) s.set(CURLOPT_USERAGENT, options_.user_agent->c_str());
    const std::optional<std::string> no_proxy = no_proxy_for(request.url);
    if (no_proxy) s.set(CURLOPT_NOPROXY, no_proxy->c_str());
    // libcurl reads the proxy variables itself but not these two, which OpenSSL programs honour.
    const auto ca_file = env_var("SSL_CERT_FILE");
    const auto ca_dir = env_var("SSL_CERT_DIR");
    if (ca_file && !ca_file->empty()) s.set(CURLOPT_CAINFO, ca_file->c_str());
    if (ca_dir && !ca_dir->empty()) s.set(CURLOPT_CAPATH, ca_dir->c_str());

    switch (request.method) {
        case Method::Get:
            break;
        case Method::Head:
            s.set(CURLOPT_NOBODY, 1L);
            break;
        case Method::Post: {
            s.set(CURLOPT_POST, 1L);
            const std::string& body = request.body ? *request.body : std::string();
            s.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            s.set(CURLOPT_COPYPOSTFIELDS, body.c_str());
            // libcurl would add a form Content-Type and, for larger bodies, wait for 100 Continue.
            s.header(request.body && !request.content_type.empty() ? "Content-Type: " + request.content_type
                                                                   : "Content-Type:");
            s.header("Expect:");
            break;
        }
    }
    for (const auto& [name, value] : request.headers)
        s.header(value.empty() ? name + ";" : name + ": " + value);
    if (s.headers()) s.set(CURLOPT_HTTPHEADER, s.headers());

    s.set(CURLOPT_HEADERFUNCTION, on_header);
    s.set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    s.set(CURLOPT_WRITEFUNCTION, on_body);
    s.set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

    const CURLcode rc = api.curl_easy_perform(h);
    if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
    if (transfer.too_large)
        throw Error(Error::Kind::TooLarge, fmt::format("the answer is larger than {} bytes", transfer.limit));
    if (rc != CURLE_OK && !(transfer.refused_body && rc == CURLE_WRITE_ERROR)) {
        if (guard.refused) throw Error(Error::Kind::InvalidUrl, std::string(INSECURE_URL_TEXT));
        std::string text =
            error_text[0] != '\0' ? std::string(error_text) : std::string(api.curl_easy_strerror(rc));
        throw Error(kind_of(rc), std::move(text));
    }

    long code = 0;
    api.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
    char* effective = nullptr;
    if (api.curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response.url = effective;
    return response;
}

std::string Response::status_line() const {
    auto reason = reason_phrase(status);
    return fmt::format("{} {}", status, reason ? *reason : std::string_view("<unknown status code>"));
}

std::optional<std::string> Response::header(std::string_view name) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [n, v] : headers) {
        if (n.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size() && same; ++i) same = lower(n[i]) == lower(name[i]);
        if (same) return v;
    }
    return std::nullopt;
}

namespace {

// The download's file, opened at its first byte.
class File {
public:
    void open(const std::filesystem::path& path, mode_t mode) {
        fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd_.valid()) throw IoError::last_os_error();
        if (::fchmod(fd_.get(), mode) != 0) throw IoError::last_os_error();
    }
    bool is_open() const { return fd_.valid(); }
    void write(std::string_view data) { write_fd(fd_.get(), data); }
    void sync() {
        if (::fsync(fd_.get()) != 0) throw IoError::last_os_error();
    }
    void close() { fd_.close(); }

private:
    UniqueFd fd_;
};

}  // namespace

FileDownload download_to_file(const Client& client, const Request& request, const std::filesystem::path& path,
                              mode_t mode, bool sync) {
    File file;
    Sha256 digest;
    FileDownload result;
    result.response = client.download(request, [&](std::string_view piece) {
        if (!file.is_open()) file.open(path, mode);
        file.write(piece);
        digest.update(piece);
        result.size += piece.size();
    });
    if (!result.response.success()) return result;
    if (!file.is_open()) file.open(path, mode);  // an empty body is an empty file
    if (sync) file.sync();
    file.close();
    result.sha256 = digest.finish_hex();
    return result;
}

std::optional<std::string_view> reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return std::nullopt;
    }
}

namespace {

bool is_loopback_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string inner(host.substr(1, host.size() - 2));
        in6_addr a6{};
        return ::inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    std::string h(host);
    for (char& c : h)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (h == "localhost") return true;
    in_addr a4{};
    return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// The host of "host[:port]" or "[v6][:port]", with its brackets; nothing when the port is not a
// number of up to five digits.
std::optional<std::string_view> host_of(std::string_view authority) {
    if (authority.empty()) return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (host.empty() || host == "[]") return std::nullopt;
    if (!port.empty()) {
        if (port.front() != ':' || port.size() < 2 || port.size() > 6) return std::nullopt;
        for (char c : port.substr(1))
            if (c < '0' || c > '9') return std::nullopt;
    }
    return host;
}

// The host of the authority that begins `rest` (a URL's part after "://"), with its brackets; nothing
// where the authority holds user information or a backslash, behind which the host is another.
std::optional<std::string_view> authority_host(std::string_view rest) {
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find_first_of("@\\") != std::string_view::npos) return std::nullopt;
    return host_of(authority);
}

// The scheme in lower case and what follows "://"; nothing for a URL with a blank or control
// character, or without "://".
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string scheme(url.substr(0, sep));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::make_pair(std::move(scheme), url.substr(sep + 3));
}

}  // namespace

std::optional<std::string> secure_base_url(std::string_view url) {
    const auto split = split_scheme(url);
    if (!split) return std::nullopt;
    const auto& [scheme, rest] = *split;
    if (scheme != "https" && scheme != "http") return std::nullopt;
    // Paths are appended to a base: a query or fragment would swallow them, and user information
    // ("http://127.0.0.1@elsewhere") hides the real host.
    if (rest.find_first_of("?#@\\") != std::string_view::npos) return std::nullopt;
    const std::string_view authority = rest.substr(0, rest.find('/'));
    const auto host = host_of(authority);
    if (!host || (scheme == "http" && !is_loopback_host(*host))) return std::nullopt;

    std::string base(url);
    const std::size_t base_end = url.size() - rest.size() + authority.size();
    while (base.size() > base_end && base.back() == '/') base.pop_back();
    return base;
}

bool is_secure_url(std::string_view url) {
    const auto split = split_scheme(url);
    if (!split) return false;
    const auto& [scheme, rest] = *split;
    if (scheme == "https") return !rest.substr(0, rest.find_first_of("/?#")).empty();
    if (scheme != "http") return false;
    const auto host = authority_host(rest);
    return host && is_loopback_host(*host);
}

std::optional<std::string> no_proxy_for(std::string_view url) {
    const auto split = split_scheme(url);
    if (!split || (split->first != "http" && split->first != "https")) return std::nullopt;
    std::optional<std::string_view> host = authority_host(split->second);
    if (!host || !is_loopback_host(*host)) return std::nullopt;
    if (host->front() == '[') host = host->substr(1, host->size() - 2);
    std::optional<std::string> rule = env_var("no_proxy");
    if (!rule || rule->empty()) rule = env_var("NO_PROXY");
    if (!rule || rule->empty()) return std::string(*host);
    if (*rule == "*") return rule;
    return fmt::format("{},{}", *host, *rule);
}

std::string base_url_setting(const char* env, std::string_view builtin) {
    const auto value = env_var(env);
    if (!value || value->empty()) return std::string(builtin);
    if (auto url = secure_base_url(*value)) return *url;
    throw KarvoError::config(fmt::format("{} must be an https URL, or an http URL of a loopback address: {}",
                                         env, debug_quote(*value)));
}

}  // namespace karvo::http
