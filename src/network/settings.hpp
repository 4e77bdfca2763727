// The outside endpoints of `network diagnostics` and `network external-ip`. Their host names are
// settings, each replaced by an environment variable (a host name, an IPv4 address or a bracketed
// IPv6 address, with an optional ":port"); the scheme and paths are fixed. The name servers and
// the latency targets are fixed addresses.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace karvo::network::settings {

// The three services that answer an HTTPS GET with the caller's address as plain text, asked in
// this order: the root of the first and the third host, "/ip" of the second.
inline constexpr std::array<std::string_view, 3> EXTERNAL_IP_HOSTS = {"api.ipify.org", "ifconfig.me",
                                                                      "icanhazip.com"};
inline constexpr std::array<std::string_view, 3> EXTERNAL_IP_PATHS = {"/", "/ip", "/"};
inline constexpr std::array<const char*, 3> EXTERNAL_IP_HOST_ENV = {
    "KARVO_EXTERNAL_IP_HOST_1", "KARVO_EXTERNAL_IP_HOST_2", "KARVO_EXTERNAL_IP_HOST_3"};

// The public site whose root the internet probe asks with a HEAD request.
inline constexpr std::string_view PROBE_HOST = "www.google.com";
inline constexpr const char* PROBE_HOST_ENV = "KARVO_PROBE_HOST";

// The name the DNS check looks up at the public name servers.
inline constexpr std::string_view DNS_TEST_NAME = "google.com";
inline constexpr const char* DNS_TEST_NAME_ENV = "KARVO_DNS_TEST_NAME";

// The settings in effect: the built-in values, each replaced by its variable when that is set and
// not empty.
struct Endpoints {
    std::array<std::string, 3> external_ip_urls;  // "https://<host><path>"
    std::string probe_url;                        // "https://<host>/"
    std::string dns_test_name;
};

// Throws KarvoError::Config naming the variable when a value is not a host (or not a DNS name).
Endpoints endpoints_from_environment();

// A DNS name: labels of ASCII letters, digits, "-" and "_", 1 to 63 characters each, not starting
// or ending with "-", at most 253 characters, an optional final ".".
bool is_dns_name(std::string_view text);
// What may stand between "https://" and the path: a DNS name, an IPv4 address or an IPv6 address
// in square brackets, then optionally ":" and a port from 1 to 65535.
bool is_host_authority(std::string_view text);

}  // namespace karvo::network::settings
