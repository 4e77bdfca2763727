/*
 * Builds the node's URLs and turns its JSON answers, or their defects, into values and messages.
 * Reading reports failure through an empty optional and an error text instead of throwing, so each
 * caller can put its own prefix before it.
 */
#include "network/node_api.hpp"

#include <chrono>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace karvo::network {

// Base "n//" and path "/x" give "n/x"; `path` must bring its own leading slash.
std::string NodeApiClient::url(std::string_view path) const {
    return std::string(without_trailing_slashes(base_url)) + std::string(path);
}

NodeApiClient node_api_client(std::string base_url) {
    return NodeApiClient{std::move(base_url),
                         http::Client(http::Options{.total_timeout = std::chrono::seconds(10)})};
}

std::string local_api_url(std::optional<std::uint16_t> port) {
    return "http://127.0.0.1:" + std::to_string(port.value_or(DEFAULT_API_PORT));
}

// The result views the caller's text and lives no longer than it; a text of slashes alone becomes
// empty.
std::string_view without_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return url;
}

std::string decode_error(std::string_view why) { return "error decoding response body: " + std::string(why); }

std::string json_error_text(const std::exception& e) {
    std::string_view text = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the tag says nothing to an operator.
    if (text.starts_with("[json.exception.")) {
        // Skips the bracket and the space after it; without "] " the message stays whole.
        if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

std::optional<std::uint64_t> parse_json_unsigned(std::string_view body, std::string& error) {
    // Checked before parsing so that bad bytes get this fixed wording, not the parser's.
    if (!is_valid_utf8(body)) {
        error = decode_error("invalid UTF-8");
        return std::nullopt;
    }
    Json value;
    try {
        value = Json::parse(body);
    } catch (const Json::exception& e) {  // a parse error, or a number out of range (out_of_range)
        error = decode_error(json_error_text(e));
        return std::nullopt;
    }
    // -1 and 7.0 are numbers too, but not a count or a height.
    if (!value.is_number_unsigned()) {
        // -1 is reported as "another number", while a quoted "7" is reported as "found string".
        error = decode_error(value.is_number()
                                 ? "expected an unsigned integer, found another number"
                                 : "expected an unsigned integer, found " + std::string(value.type_name()));
        return std::nullopt;
    }
    return value.get<std::uint64_t>();
}

}  // namespace karvo::network
