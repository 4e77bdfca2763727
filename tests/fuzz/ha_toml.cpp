// ha.toml.
#include "fuzz_support.hpp"
#include "ha/config.hpp"
#include "ha/error.hpp"

// Hands the whole input to the HA configuration parser, naming HaError as the refusal type.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    karvo::fuzz::refused_cleanly<karvo::ha::HaError>([&] { karvo::ha::HaConfig::parse(karvo::fuzz::text_of(data, size)); });
    return 0;
}
