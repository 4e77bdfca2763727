// The HA heartbeat datagram, as any host on the network can send it.
#include "fuzz_support.hpp"
#include "ha/heartbeat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    karvo::fuzz::refused_cleanly([&] { (void)karvo::ha::decode_heartbeat(karvo::fuzz::text_of(data, size)); });
    return 0;
}
