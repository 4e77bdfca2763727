/*
 * Checks the parts of the HTTP layer that need no connection: status lines, header lookup, which
 * URLs are accepted, the proxy exception for loopback hosts and the conversion of transport
 * errors. Most tests run a table of inputs and expected results through one function and, for
 * URLs, print the failing one. The two URL checks share the rule of https anywhere but plain http
 * only to loopback, and differ in what else a URL may contain. The proxy test alone changes state
 * outside itself, the environment of the process.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/http.hpp"
#include "scratch.hpp"

namespace karvo::http {
namespace {

TEST(Http, StatusLinesUseTheStandardPhrases) {
    // 299 lies inside a valid class and 999 outside all of them; both keep their number and get
    // the same placeholder phrase.
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"},
        {203, "203 Non-Authoritative Information"},
        {302, "302 Found"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {413, "413 Payload Too Large"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& [status, line] : cases) {
        Response r;
        r.status = status;
        EXPECT_EQ(r.status_line(), line);
    }
}

TEST(Http, HeadersAreFoundIgnoringCase) {
    Response r;
    // X-A and x-a are the same name to the lookup, so the first in list order wins and "X-a" finds
    // "1". A header that is absent gives nullopt, not an empty string.
    r.headers = {{"Content-Length", "12"}, {"X-A", "1"}, {"x-a", "2"}};
    EXPECT_EQ(r.header("content-length"), "12");
    EXPECT_EQ(r.header("X-a"), "1");
    EXPECT_EQ(r.header("Location"), std::nullopt);
}

TEST(Http, ABaseUrlIsHttpsOrLoopbackHttp) {
    // An accepted URL comes back with all its trailing slashes removed and its letter case kept.
    // Loopback means a full dotted address in 127.x.x.x, localhost in any case, or [::1]; the
    // short form 127.1 is refused. User names, queries and fragments are refused even with https:
    // a path added after "?x=" would become part of the query.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://releases.example.org", "https://releases.example.org"},
        {"https://releases.example.org/", "https://releases.example.org"},
        {"HTTPS://releases.example.org/path//", "HTTPS://releases.example.org/path"},
        {"https://example.org:8443/a", "https://example.org:8443/a"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.8.9.10/base/", "http://127.8.9.10/base"},
        {"http://localhost:1", "http://localhost:1"},
        {"http://LocalHost", "http://LocalHost"},
        {"http://[::1]:9000/", "http://[::1]:9000"},
        {"http://example.org", std::nullopt},
        {"http://128.0.0.1", std::nullopt},
        {"http://127.1", std::nullopt},
        {"http://[::2]", std::nullopt},
        {"http://localhost.example.org", std::nullopt},
        {"http://127.0.0.1@example.org", std::nullopt},
        {"https://user@example.org", std::nullopt},
        {"https://example.org/?x=", std::nullopt},
        {"https://example.org/#f", std::nullopt},
        {"https://example.org:port", std::nullopt},
        {"https://exa mple.org", std::nullopt},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"ftp://127.0.0.1", std::nullopt},
        {"file:///srv/releases", std::nullopt},
        {"127.0.0.1:80", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(secure_base_url(url), expected) << url;
}

TEST(Http, ASecureUrlIsHttpsOrLoopbackHttp) {
    const std::pair<const char*, bool> cases[] = {
        {"https://objects.example.org/a/b?X-Sig=1&y=%2F#frag", true},
        {"HTTPS://user@example.org:8443/x", true},
        {"http://127.0.0.1:8080/download/karvo", true},
        {"http://127.200.1.1?x", true},
        {"http://LOCALHOST/x", true},
        {"http://[::1]:9000/x", true},
        {"http://192.0.2.1:8080/karvo", false},
        {"http://example.org/karvo", false},
        {"http://127.0.0.1@example.org/", false},
        {"http://example.org#@127.0.0.1", false},
        {"http://example.org\\@127.0.0.1/", false},
        {"http://127.0.0.1.example.org/", false},
        {"http://[::ffff:127.0.0.1]/", false},
        {"http://127.0.0.1:x/", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///usr/local/bin/karvo", false},
        {"https://", false},
        {"https://exa mple.org/", false},
        {"//127.0.0.1/x", false},
        {"", false},
    };
    for (const auto& [url, secure] : cases) EXPECT_EQ(is_secure_url(url), secure) << url;
}

TEST(Http, ALoopbackHostGoesDirectAndKeepsTheEnvironmentsRuleForRedirects) {
    // Has to be a named object that lives to the end of the test, because the loop overwrites both
    // variables. A temporary would be gone at the end of this statement.
    const test_support::SavedEnv saved{"no_proxy", "NO_PROXY"};
    struct Case {
        const char* url;
        const char* lower;  // no_proxy; nullptr: unset
        const char* upper;  // NO_PROXY
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:3030/health", nullptr, nullptr, "127.0.0.1"},
        {"http://127.9.9.9/x", nullptr, nullptr, "127.9.9.9"},
        {"http://LOCALHOST:3030/x", nullptr, nullptr, "LOCALHOST"},
        {"http://[::1]:3030/x", nullptr, nullptr, "::1"},
        {"https://localhost/x", nullptr, nullptr, "localhost"},
        {"http://127.0.0.1?x", nullptr, nullptr, "127.0.0.1"},
        // The environment's rule after the host, as libcurl reads it: the lower-case one first,
        // an empty one as none.
        {"http://127.0.0.1:3030/", "example.com", "other.example", "127.0.0.1,example.com"},
        {"http://127.0.0.1:3030/", nullptr, "other.example", "127.0.0.1,other.example"},
        {"http://127.0.0.1:3030/", "", "other.example", "127.0.0.1,other.example"},
        {"http://127.0.0.1:3030/", "", "", "127.0.0.1"},
        {"http://[::1]/", ".example.com, 10.0.0.0/8", nullptr, "::1,.example.com, 10.0.0.0/8"},
        // "*" leaves out every host; after another name it would mean nothing.
        {"http://127.0.0.1:3030/", "*", nullptr, "*"},
        {"http://127.0.0.1:3030/", nullptr, "*", "*"},
        // Anything else is left to libcurl's own reading of the environment.
        {"http://192.0.2.1/x", "example.com", nullptr, std::nullopt},
        {"http://karvo-site.invalid/x", nullptr, nullptr, std::nullopt},
        {"http://127.0.0.1@example.org/", nullptr, nullptr, std::nullopt},
        {"http://example.org\\@127.0.0.1/", nullptr, nullptr, std::nullopt},
        {"http://127.0.0.1.example.org/", nullptr, nullptr, std::nullopt},
        {"http://[::ffff:127.0.0.1]/", nullptr, nullptr, std::nullopt},
        {"ftp://127.0.0.1/x", nullptr, nullptr, std::nullopt},
        {"", nullptr, nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        // Both variables are written on every pass, or the value from the row before would still
        // apply. nullptr and "" are different inputs, unset and set but empty, though both count
        // as no rule.
        test_support::SavedEnv::put("no_proxy", c.lower);
        test_support::SavedEnv::put("NO_PROXY", c.upper);
        // Streaming a null char pointer is undefined, so an unset variable is spelled out in the
        // message.
        EXPECT_EQ(no_proxy_for(c.url), c.expected) << c.url << " no_proxy=" << (c.lower ? c.lower : "(unset)")
                                                   << " NO_PROXY=" << (c.upper ? c.upper : "(unset)");
    }
}

TEST(Http, TransportErrorsBecomeTheSharedHttpError) {
    // The text appears twice after the conversion: with the "HTTP request error: " prefix in the
    // message, and unchanged as the only cause.
    const Error e(Error::Kind::Timeout, "Operation timed out after 5000 milliseconds");
    EXPECT_TRUE(e.is_timeout());
    const KarvoError k = e.to_karvo();
    EXPECT_EQ(k.kind(), KarvoError::Kind::Http);
    EXPECT_EQ(k.message(), "HTTP request error: Operation timed out after 5000 milliseconds");
    EXPECT_EQ(k.causes(), std::vector<std::string>{"Operation timed out after 5000 milliseconds"});
}

}  // namespace
}  // namespace karvo::http
