/*
 * Builds the outside URLs and the DNS test name from built-in values that environment variables
 * may replace. endpoints_from_environment passes each variable through setting, which runs the
 * matching check and throws on a bad value, so no partly filled Endpoints is returned.
 * is_host_authority relies on is_dns_name for hosts that are not IP addresses.
 */
#include "network/settings.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/ip_address.hpp"
#include "base/number.hpp"
#include "base/printable.hpp"

namespace karvo::network::settings {

namespace {

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string setting(const char* variable, std::string_view builtin, bool (*valid)(std::string_view),
                    std::string_view what) {
    const auto value = env_var(variable);
    // An empty variable counts as unset. The built-in value is returned without running the check.
    if (!value || value->empty()) return std::string(builtin);
    if (!valid(*value))
        throw KarvoError::config(fmt::format("{} must be {}: {}", variable, what, debug_quote(*value)));
    return *value;
}

constexpr std::string_view kHostWhat = "a host name or IP address, with an optional :port";

}  // namespace

bool is_dns_name(std::string_view text) {
    // Dropped before the length test, so the final dot does not count towards 253. Only one goes:
    // "a.." becomes "a.", whose empty last label is refused.
    if (text.ends_with('.')) text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return false;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!is_label_char(c)) return false;
        }
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

bool is_host_authority(std::string_view text) {
    std::string_view host = text;
    const bool bracketed = text.starts_with('[');
    if (bracketed) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        const auto ip = IpAddress::parse(text.substr(1, close - 1));
        if (!ip || ip->is_v4()) return false;
        host = {};
        text.remove_prefix(close + 1);
        if (text.empty()) return true;
        if (!text.starts_with(':')) return false;
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // The last colon splits host and port: "example.org:8443" gives "example.org" and ":8443".
        host = text.substr(0, colon);
        text.remove_prefix(colon);
    } else {
        text = {};
    }
    // By now text holds only the port part with its colon, or nothing.
    if (!text.empty()) {
        const auto port = parse_u64(text.substr(1));
        // parse_u64 takes a leading "+", which a URL does not.
        if (!port || *port == 0 || *port > 65535 || text.substr(1).starts_with('+')) return false;
    }
    if (bracketed) return true;  // the IPv6 address, checked above
    // An IPv6 address without brackets can end here: "fe80::1:80" was split into "fe80::1" and
    // port 80, and is refused because the host is not IPv4.
    if (const auto ip = IpAddress::parse(host)) return ip->is_v4();
    return is_dns_name(host);
}

Endpoints endpoints_from_environment() {
    Endpoints e;
    for (std::size_t i = 0; i < EXTERNAL_IP_HOSTS.size(); ++i) {
        const std::string host =
            setting(EXTERNAL_IP_HOST_ENV[i], EXTERNAL_IP_HOSTS[i], is_host_authority, kHostWhat);
        e.external_ip_urls[i] = "https://" + host + std::string(EXTERNAL_IP_PATHS[i]);
    }
    e.probe_url = "https://" + setting(PROBE_HOST_ENV, PROBE_HOST, is_host_authority, kHostWhat) + "/";
    // This is a bare name for a lookup, not part of a URL, so a port is refused here.
    e.dns_test_name = setting(DNS_TEST_NAME_ENV, DNS_TEST_NAME, is_dns_name, "a DNS name");
    return e;
}

}  // namespace karvo::network::settings
