// The Deflate64 inflater on a raw stream.
#include <string>

#include "fuzz_support.hpp"
#include "update/deflate64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    fuzz::refused_cleanly([&] {
        std::string out;
        const std::size_t used = update::inflate_deflate64(fuzz::text_of(data, size), out, 1 << 20);
        // Consuming more than the input or passing the 1 MiB limit is no refusal but a broken
        // promise, so it must crash.
        if (used > size || out.size() > (1 << 20)) __builtin_trap();
    });
    return 0;
}
