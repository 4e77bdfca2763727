// The small readers of texts that come from outside: addresses, times, numbers, Bech32 and Base64,
// /proc/<pid>/stat and mount escapes, log filters, backup destinations. The first byte picks one.
#include "backup/destinations.hpp"
#include "base/base64.hpp"
#include "base/bech32.hpp"
#include "base/host.hpp"
#include "base/ip_address.hpp"
#include "base/log.hpp"
#include "base/number.hpp"
#include "base/socket_address.hpp"
#include "base/time.hpp"
#include "base/udp.hpp"
#include "fuzz_support.hpp"

// Splits the input into a reader number and a text, and passes the text to the parser that number
// selects. The results are thrown away, so a run exercises only the parsing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    // The count goes with the cases below: 12 for cases 0 to 11. A new reader needs both its own
    // case and a higher count here.
    const fuzz::Split in = fuzz::split(data, size, 12);
    const unsigned pick = in.pick;
    const std::string_view text = in.rest;
    fuzz::refused_cleanly([&] {
        switch (pick) {
            case 0: (void)IpAddress::parse(text); break;
            case 1: (void)SocketAddress::parse(text); break;
            case 2: (void)udp::SocketAddress::parse(text); break;
            case 3: (void)parse_rfc3339(text); break;
            case 4: (void)parse_unsigned(text); break;
            case 5: (void)bech32_decode(text); break;
            case 6:
                // One text goes through the three padding modes in turn; if a mode throws, the
                // later ones are not tried for that input.
                for (auto p : {Base64Padding::Padded, Base64Padding::Unpadded, Base64Padding::Optional})
                    (void)base64_decode(text, p);
                break;
            case 7: (void)host::parse_process_stat(text); break;
            case 8: (void)host::decode_mount_escapes(text); break;
            case 9: (void)log::parse_filter(text); break;
            case 10: (void)backup::BackupDestination::parse(text); break;
            case 11: (void)parse_u32(text); break;
        }
    });
    return 0;
}
