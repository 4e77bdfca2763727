// UTF-8 as karvo meets it in the output of other programs and in files: read one sequence, check a
// text, or decode it with every ill-formed sequence replaced.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace karvo {

// The UTF-8 sequence at the start of `bytes` (not empty): its length and whether it is well-formed.
// An ill-formed one has the length of its maximal subpart (at least one byte).
struct Utf8Step {
    std::size_t length;
    bool valid;
};
Utf8Step utf8_step(std::string_view bytes);

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// utf8_lossy over bytes that come in pieces (a file read back in parts): a sequence cut at the end
// of a piece waits for the next, so that the pieces' decodings joined are utf8_lossy of the pieces
// joined, and each decoding ends on a whole character.
class Utf8LossyDecoder {
public:
    // Appends to `out` the decoding of what was held and `piece`, as far as its last whole sequence.
    void feed(std::string_view piece, std::string& out);
    // Appends what is still held (a sequence the end cut short, one U+FFFD); the next feed starts
    // afresh.
    void finish(std::string& out);

private:
    std::string held_;  // the start of a sequence, at most 3 bytes
};

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point (a scalar value: not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// `text` whole up to `limit` bytes, else its longest prefix of at most `limit` bytes that ends on a
// character boundary and "...": outside text (a program's line, a log message) shown in a line.
std::string utf8_shortened(std::string_view text, std::size_t limit);

}  // namespace karvo
