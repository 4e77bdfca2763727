// The release record of the update check, and the version texts in it.
#include "fuzz_support.hpp"
#include "update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = karvo::fuzz::text_of(data, size);
    karvo::fuzz::refused_cleanly([&] { (void)karvo::update::parse_release(text); });
    if (size < 256) {
        karvo::fuzz::refused_cleanly([&] { (void)karvo::update::Version::parse(text); });
        karvo::fuzz::refused_cleanly([&] { (void)karvo::update::parse_target_version(text); });
    }
    return 0;
}
