// Bech32 (BIP-173 checksum) over bytes, as the age key texts use it. Unlike BIP-173 there is no
// length limit of 90 characters: the texts of age identities are longer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace karvo {

// Lower-case text: hrp, "1", the data in 5-bit groups and six checksum characters. `hrp` must be
// lower case and printable.
std::string bech32_encode(std::string_view hrp, std::string_view data);

struct Bech32 {
    std::string hrp;   // lower case
    std::string data;  // bytes
};

// Absent when the text is not valid Bech32: mixed case, a character outside the charset or
// printable ASCII, no separator, an empty hrp, fewer than six checksum characters, a wrong
// checksum, or more than four padding bits or padding bits that are not zero.
std::optional<Bech32> bech32_decode(std::string_view text);

}  // namespace karvo
