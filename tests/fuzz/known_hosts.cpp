// known_hosts lines. The first line of the input is the host name to check, the rest is the file;
// the key offered is a fixed Ed25519 key (the corpus holds lines with it). The same lines also give
// the host-key algorithms offered.
#include <fstream>

#include "fleet/known_hosts.hpp"
#include "fuzz_support.hpp"

namespace {

std::string offered_blob() {
    std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
    blob.append(32, '\x11');
    return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    static const fuzz::ScratchDir scratch;
    static const fleet::HostKey key{offered_blob()};
    const std::string_view text = fuzz::text_of(data, size);
    const std::size_t nl = text.find('\n');
    const std::string_view host = text.substr(0, std::min(nl, text.size()));
    const std::string_view file = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto path = scratch.path() / "known_hosts";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(file.data(), static_cast<std::streamsize>(file.size()));
    fuzz::refused_cleanly([&] {
        const fleet::KnownHosts read(path);
        (void)read.verify(host, 22, key);
        (void)read.verify(host, 2222, key);
        (void)read.verify(host, 22, key);
    });
    const fleet::KnownHosts given{std::string(file), path};
    (void)fleet::host_key_algorithms(given.recorded_key_types(host, 2222));
    if (host.size() < 64 && file.size() < 256) (void)fleet::match_host_pattern(host, file);
    return 0;
}
