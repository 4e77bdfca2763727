// Base64 with the standard alphabet (RFC 4648 section 4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace karvo {

// Optional (decoding only): padded text, or the same text with its padding left out.
enum class Base64Padding { Padded, Unpadded, Optional };

std::string base64_encode(std::string_view data, Base64Padding padding = Base64Padding::Padded);

// Strict decoding: only the standard alphabet, padding exactly as `padding` says, no white space,
// and canonical (the unused low bits of the last character are zero), so that every byte string
// has exactly one accepted text. Absent when the text breaks any of that.
std::optional<std::string> base64_decode(std::string_view text,
                                         Base64Padding padding = Base64Padding::Padded);

}  // namespace karvo
