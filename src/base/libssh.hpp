// libssh (0.10), opened at first use: the one table of its functions that every subsystem shares.
// Linked, libssh.so.4 pulls eleven more libraries into every start of karvo. Add a function by
// adding its name to the list.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "base/dynlib.hpp"

#define KARVO_LIBSSH_SYMBOLS(X)        \
    X(ssh_init)                        \
    X(ssh_new)                         \
    X(ssh_free)                        \
    X(ssh_options_set)                 \
    X(ssh_connect)                     \
    X(ssh_disconnect)                  \
    X(ssh_is_connected)                \
    X(ssh_set_blocking)                \
    X(ssh_get_fd)                      \
    X(ssh_get_poll_flags)              \
    X(ssh_get_error)                   \
    X(ssh_get_server_publickey)        \
    X(ssh_key_free)                    \
    X(ssh_key_type)                    \
    X(ssh_key_type_to_char)            \
    X(ssh_pki_export_pubkey_base64)    \
    X(ssh_pki_import_privkey_base64)   \
    X(ssh_string_free_char)            \
    X(ssh_userauth_publickey)          \
    X(ssh_channel_new)                 \
    X(ssh_channel_free)                \
    X(ssh_channel_open_session)        \
    X(ssh_channel_request_exec)        \
    X(ssh_channel_request_env)         \
    X(ssh_channel_request_send_signal) \
    X(ssh_channel_send_eof)            \
    X(ssh_channel_close)               \
    X(ssh_channel_is_closed)           \
    X(ssh_set_channel_callbacks)       \
    X(ssh_event_new)                   \
    X(ssh_event_free)                  \
    X(ssh_event_add_session)           \
    X(ssh_event_remove_session)        \
    X(ssh_event_dopoll)

namespace karvo {

struct LibsshApi {
    KARVO_LIBSSH_SYMBOLS(KARVO_DYNLIB_MEMBER)
};

// The table, loaded and initialised (ssh_init, once per process) on first use; safe to call from
// any thread. Throws dynlib::LoadError ("cannot load libssh.so.4: …").
const LibsshApi& libssh();

}  // namespace karvo
