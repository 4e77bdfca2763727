// What `karvo health --json` printed on a fleet host, as the fleet reads it back.
#include "fleet/status.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    karvo::fuzz::refused_cleanly([&] { (void)karvo::fleet::read_health_output(karvo::fuzz::text_of(data, size)); });
    return 0;
}
