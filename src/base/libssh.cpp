#include "base/libssh.hpp"

namespace karvo {

const LibsshApi& libssh() {
    // A function-local static is built once even when many threads ask at the same time, so
    // ssh_init runs exactly once, before any session exists.
    static const dynlib::Table<LibsshApi> table("libssh.so.4", [](dynlib::Library& lib, LibsshApi& api) {
        KARVO_LIBSSH_SYMBOLS(KARVO_DYNLIB_BIND)
        if (api.ssh_init() != SSH_OK) throw dynlib::LoadError("cannot load libssh.so.4: ssh_init failed");
    });
    return table.get();
}

}  // namespace karvo
