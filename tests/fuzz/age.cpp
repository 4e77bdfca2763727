// The age header and payload stream of an encrypted backup, decrypted with a fixed identity (the
// corpus holds files made for it by Debian's age), and the key texts.
#include "backup/age.hpp"
#include "base/byte_stream.hpp"
#include "fuzz_support.hpp"

namespace {

// A throw-away identity of the fuzz corpus only; its recipient is
// age1luj4pn7uyflgzmccevex2yye4r8fwgj6p7huehlerrwhpgrvlasq6f6uqt.
constexpr std::string_view kIdentity = "AGE-SECRET-KEY-10VVEU6YNLK0R27JVMSHX074EE0DLKH3K8EYJD4AKF3JS8MJ9HUAQQT9WRH";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    static const backup::age::X25519Identity identity = *backup::age::parse_identity(kIdentity);
    const std::string_view text = fuzz::text_of(data, size);
    if (size < 128) {
        (void)backup::age::parse_recipient(text);
        (void)backup::age::parse_identity(text);
    }
    fuzz::refused_cleanly([&] {
        StringSource in{std::string(text), 4096};
        backup::age::Decryptor decryptor({&identity, 1}, in);
        char buf[8192];
        while (decryptor.read(buf, sizeof buf) != 0) {
        }
    });
    return 0;
}
