// KEY=VALUE arguments.
#include <string>

#include "args/key_value.hpp"
#include "fuzz_support.hpp"

// Copies the input into a string of its own, then parses that as one KEY=VALUE argument.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(karvo::fuzz::text_of(data, size));
    karvo::fuzz::refused_cleanly([&] { (void)karvo::args::parse_key_value(text); });
    return 0;
}
