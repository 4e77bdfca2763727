// fleet.toml.
#include "fleet/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parsed result is dropped; only the kind of exception thrown matters here.
    karvo::fuzz::refused_cleanly([&] { karvo::fleet::FleetConfig::parse(karvo::fuzz::text_of(data, size)); });
    return 0;
}
