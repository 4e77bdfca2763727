// An inflater for Deflate64 ("enhanced deflate", ZIP method 9), which zlib, libzip and libarchive
// do not read. It is DEFLATE with three changes: a 64 KiB window, length code 285 meaning base 3
// plus 16 extra bits (not 258), and distance codes 30 and 31 (bases 32769 and 49153, 14 extra bits).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace karvo::update {

// Decodes one raw Deflate64 stream (no header or trailer) from the start of `in`, appending the data
// to `out`; `out` may not grow past `max_size`. Returns how many bytes of `in` the stream took.
// Throws IoError ("deflate64: …") on a truncated or corrupt stream or one that produces more.
std::size_t inflate_deflate64(std::string_view in, std::string& out, std::size_t max_size);

}  // namespace karvo::update
