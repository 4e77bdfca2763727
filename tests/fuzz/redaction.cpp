// The redaction of the configuration that goes into a debug bundle. Whatever the text, no line
// that names a secret word comes out with its value.
#include <string>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "diagnostics/redaction.hpp"
#include "fuzz_support.hpp"

namespace {

bool names_secret_word(const std::string& text) {
    const std::string line = karvo::ascii_lowercase(text);
    for (const char* w : {"password", "secret", "key", "token", "passphrase", "passwd", "credential", "mnemonic"})
        if (line.find(w) != std::string::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    const std::string_view text = fuzz::text_of(data, size);
    if (!is_valid_utf8(text)) return 0;  // the bundle reads the file as text first
    std::string out;
    fuzz::refused_cleanly([&] { out = diagnostics::redact_config_text(text); });
    std::size_t start = 0;
    while (start <= out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        if (names_secret_word(line) && !line.ends_with("[REDACTED]") && !line.ends_with("[REDACTED LINE]"))
            __builtin_trap();
        start = end + 1;
    }
    return 0;
}
