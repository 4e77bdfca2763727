// A backup's metadata document, read back from a destination.
#include "backup/metadata.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    karvo::fuzz::refused_cleanly<karvo::backup::MetadataError>([&] { (void)karvo::backup::metadata_from_json(karvo::fuzz::text_of(data, size)); });
    return 0;
}
