// Case folding for the tests of the diagnostics against ASCII words: process names, level words
// and the literals of the log patterns.
#pragma once

#include <string>
#include <string_view>

namespace karvo::diagnostics {

// The text lower-cased as full Unicode lower-casing does it, as far as an ASCII word can tell: the
// ASCII capitals, the Kelvin sign (U+212A, whose lower case is "k") and U+0130 (lower case "i"
// and a combining dot) are mapped; every other character's lower case holds no ASCII letter and
// is kept as it is. Finding an ASCII word in the result therefore finds it in the full lower case.
std::string fold_case_for_ascii_words(std::string_view utf8);

// The text as caseless matching of ASCII literals sees it: ASCII capitals lowered, and the two
// other characters that match an ASCII letter caselessly in Unicode, the Kelvin sign ("k") and
// the long s (U+017F, "s"), replaced by that letter; every other byte kept. A caseless match of
// an ASCII literal in the text is an exact match of the lower-case literal in the result.
// Appends to `out`.
void fold_caseless_ascii(std::string_view utf8, std::string& out);

}  // namespace karvo::diagnostics
