// The client side of the local node's REST interface, as the `network` commands use it: one HTTP
// client per object, each whole request given 10 seconds, no user agent and no header of our own.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"

namespace karvo::network {

inline constexpr std::uint16_t DEFAULT_API_PORT = 3030;

struct NodeApiClient {
    std::string base_url;  // as the caller gave it
    http::Client client;

    // <base without trailing "/"> followed by `path`.
    std::string url(std::string_view path) const;
};

NodeApiClient node_api_client(std::string base_url);

// "http://127.0.0.1:<port>", with 3030 when no port is given.
std::string local_api_url(std::optional<std::uint16_t> port);

// `url` without any trailing "/".
std::string_view without_trailing_slashes(std::string_view url);

// The body of an answer as one JSON unsigned integer, white space around it allowed and nothing
// else. Absent with `error` set to the description otherwise.
std::optional<std::uint64_t> parse_json_unsigned(std::string_view body, std::string& error);

// The description of a body that is not the JSON expected: "error decoding response body: <why>".
std::string decode_error(std::string_view why);

// A JSON reader's error message without its "[json.exception.…]" tag.
std::string json_error_text(const std::exception& e);

}  // namespace karvo::network
