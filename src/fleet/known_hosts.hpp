// The host-key check of the fleet's SSH client, over the user's OpenSSH known-hosts file. The file
// is only read: a host that is not in it is refused, never learnt, since trusting the first key
// seen would trust whoever answers first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::fleet {

// <home>/.ssh/known_hosts; "~/.ssh/known_hosts", unexpanded, when no home is known.
std::filesystem::path known_hosts_path();

// The name under which the file records a host: the host for port 22, "[host]:port" for any
// other port; in lower case, as OpenSSH compares names.
std::string known_hosts_name(std::string_view host, std::uint16_t port);

// A server's public host key in the SSH wire form: the blob starts with its own type name.
struct HostKey {
    std::string blob;

    // The type name at the start of the blob ("ssh-ed25519"), empty when the blob has none.
    std::string type() const;
};

// Accepts (nullopt) only when a line for this host and port holds this very key and no @revoked
// line for the host holds it; otherwise the refusal text. Lines are matched as OpenSSH does:
// comma-separated patterns with "*" and "?", "!" excluding, hashed names (|1|salt|hmac); lines
// marked @cert-authority are no host entries. A file that does not exist (ENOENT, ENOTDIR) holds
// no entries; one that cannot be read refuses every host.
std::optional<std::string> verify_host_key(std::string_view host, std::uint16_t port, const HostKey& key,
                                           const std::filesystem::path& known_hosts);

// The file's text into `text`, read as outside input is: with a bound, and only when it is a regular
// file (a FIFO there would be waited on for ever, a link to /dev/zero read for ever); empty when the
// file does not exist. The refusal text ("cannot read the known-hosts file <path>: <reason>") when
// it cannot be read. The client reads it once per call, for the algorithms it offers and the check.
std::optional<std::string> read_known_hosts(const std::filesystem::path& known_hosts, std::string& text);

// verify_host_key over a text read_known_hosts gave for the file `known_hosts`.
std::optional<std::string> verify_host_key_in(std::string_view host, std::uint16_t port, const HostKey& key,
                                              std::string_view text,
                                              const std::filesystem::path& known_hosts);

// The key types ("ssh-rsa", "ecdsa-sha2-nistp256") of the lines of `text` for this host and port that
// carry no marker, each once, in the order of the file.
std::vector<std::string> recorded_key_types(std::string_view host, std::uint16_t port, std::string_view text);

// The host-key algorithms the client offers, as libssh's SSH_OPTIONS_HOSTKEYS takes them: those of
// the `recorded` key types first ("ssh-rsa" as rsa-sha2-512 and rsa-sha2-256), then the rest of
// libssh's default list, each part in the default order. The server presents the key of the first
// it has, so a host recorded under a type that is not the first choice is checked against its own
// line; the rest of the list keeps a changed key type a host-key refusal, not a failed handshake.
std::string host_key_algorithms(const std::vector<std::string>& recorded);

// OpenSSH's pattern match: "*" any run of characters, "?" any one; the whole text must match.
bool match_host_pattern(std::string_view text, std::string_view pattern);

}  // namespace karvo::fleet
