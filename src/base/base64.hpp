// Base64 with the standard alphabet (RFC 4648, section 4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace karvo {

// Padded with "=" to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

// The bytes, or nullopt when the text is not base64: a character outside the alphabet, a length
// that no encoding has, padding anywhere but at the end, or bits left over in the last character.
// The padding may be left out.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace karvo
