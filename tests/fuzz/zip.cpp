// ZIP release archives: the central directory, each entry through its local header, every
// compression method the reader knows (Deflate64 is our own inflater), CRC and size checks.
#include "fuzz_support.hpp"
#include "update/archive.hpp"
#include "update/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    const std::string_view bytes = fuzz::text_of(data, size);
    fuzz::refused_cleanly([&] {
        const update::zip::Archive zip(bytes);
        for (const auto& entry : zip.entries()) {
            fuzz::refused_cleanly([&] {
                (void)entry.is_directory();
                (void)entry.is_symlink();
                (void)update::zip::method_name(entry.method);
                (void)zip.read(entry);
            });
        }
    });
    fuzz::refused_cleanly([&] { (void)update::extract_binary_from_zip(bytes, "lunoros"); });
    return 0;
}
