// sshd_config as the hardening check reads it, Include and Match included, under a scratch root.
#include <filesystem>
#include <fstream>

#include "fuzz_support.hpp"
#include "security/hardening.hpp"

// Writes the input as the main sshd_config under a scratch root and has it read from there. The
// directory and its drop-in file are made once per process; the main file is replaced on each
// call.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    static const fuzz::ScratchDir scratch;
    static const bool made = [] {
        std::filesystem::create_directories(scratch.path() / "etc/ssh/sshd_config.d");
        std::ofstream(scratch.path() / "etc/ssh/sshd_config.d/10-root.conf") << "PermitRootLogin no\n";
        return true;
    }();
    (void)made;
    const std::string_view text = fuzz::text_of(data, size);
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // read below.
    std::ofstream(scratch.path() / "etc/ssh/sshd_config", std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    fuzz::refused_cleanly([&] { (void)security::read_sshd_config(scratch.path()); });
    return 0;
}
