// The node API's answers: the peer list and the numbers (height, peer count).
#include <string>

#include "fuzz_support.hpp"
#include "network/node_api.hpp"
#include "network/peers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = karvo::fuzz::text_of(data, size);
    karvo::fuzz::refused_cleanly([&] { (void)karvo::network::parse_peer_list(body); });
    karvo::fuzz::refused_cleanly([&] {
        std::string error;
        (void)karvo::network::parse_json_unsigned(body, error);
    });
    return 0;
}
