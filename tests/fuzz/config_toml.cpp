// config.toml: the TOML reader and the settings model over it.
#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    karvo::fuzz::refused_cleanly([&] { karvo::config::Config::parse(karvo::fuzz::text_of(data, size)); });
    return 0;
}
