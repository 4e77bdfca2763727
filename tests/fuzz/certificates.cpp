// The certificate listing over a directory holding one file of any content.
#include <fstream>

#include "fuzz_support.hpp"
#include "security/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    // Static, so one directory serves the whole process and each input overwrites the same file.
    static const fuzz::ScratchDir scratch;
    const std::string_view text = fuzz::text_of(data, size);
    // The stream is a temporary, closed at the end of this statement, so the listing below reads
    // complete content.
    std::ofstream(scratch.path() / "node.crt", std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    fuzz::refused_cleanly([&] { (void)security::list_certificates(scratch.path()); });
    if (size < 256) (void)security::common_name_problem(text);
    return 0;
}
