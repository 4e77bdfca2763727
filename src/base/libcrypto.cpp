/*
 * Loads libcrypto once, on first use, and turns its error queue into one message.
 */
#include "base/libcrypto.hpp"

#include <string>

namespace karvo {

const LibcryptoApi& libcrypto() {
    static const dynlib::Table<LibcryptoApi> table("libcrypto.so.3", [](dynlib::Library& lib, LibcryptoApi& api) {
        KARVO_LIBCRYPTO_SYMBOLS(KARVO_DYNLIB_BIND)
    });
    return table.get();
}

std::string libcrypto_error(const std::string& fallback) {
    const auto& api = libcrypto();
    unsigned long first = api.ERR_get_error();
    if (first == 0) return fallback;
    // ERR_get_error removes the entry it returns; draining the rest keeps stale errors out of a
    // later message.
    while (api.ERR_get_error() != 0) {
    }
    char buf[256];
    api.ERR_error_string_n(first, buf, sizeof buf);
    return buf;
}

}  // namespace karvo
