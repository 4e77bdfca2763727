// The host-key check of the fleet's SSH client, over the user's OpenSSH known-hosts file. The file
// is only read: a host that is not in it is refused, never learnt, since trusting the first key
// seen would trust whoever answers first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

namespace known_hosts_detail {
// The lines of a file as KnownHosts finds them again: names by their text, patterns, hashed names.
class Index;
}  // namespace known_hosts_detail

// One reading of a known-hosts file for a whole run, shared by every session of every node.
//
// A file that `HashKnownHosts yes` has written for years holds thousands of hashed names, and a
// hashed name is found only by computing its HMAC with each line's own salt: so the file is read
// and indexed once (names by their text, hashed names with their salts' HMAC state made ready),
// and the lines of each host and port are looked for once, at the first question about them, and
// kept for its other sessions. Both happen before a session's connection phase begins, so neither
// counts against any node's time-out.
//
// Lines are matched as OpenSSH does: comma-separated patterns with "*" and "?", "!" excluding,
// hashed names (|1|salt|hmac), names in lower case; lines marked @cert-authority (or any marker
// other than @revoked) are no host entries. Any number of threads may ask at once.
class KnownHosts {
public:
    // The file at `file`, read at the first question: a run that contacts no node reads nothing.
    // It is read as outside input is, with a bound and only when it is a regular file (a FIFO there
    // would be waited on for ever, a link to /dev/zero read for ever). A file that does not exist
    // (ENOENT, ENOTDIR) holds no entries; one that cannot be read refuses every host.
    explicit KnownHosts(std::filesystem::path file);
    // `text` as the file `file` holds it.
    KnownHosts(std::string text, std::filesystem::path file);
    ~KnownHosts();
    KnownHosts(const KnownHosts&) = delete;
    KnownHosts& operator=(const KnownHosts&) = delete;

    // "cannot read the known-hosts file <path>: <reason>" when the file cannot be read.
    const std::optional<std::string>& refusal() const;

    // Accepts (nullopt) only when a line for this host and port holds this very key and no
    // @revoked line for the host holds it; otherwise the refusal text.
    std::optional<std::string> verify(std::string_view host, std::uint16_t port, const HostKey& key) const;

    // The key types ("ssh-rsa", "ecdsa-sha2-nistp256") of the lines for this host and port that
    // carry no marker, each once, in the order of the file.
    std::vector<std::string> recorded_key_types(std::string_view host, std::uint16_t port) const;

private:
    const known_hosts_detail::Index& index() const;
    // The numbers of the lines for `name` (known_hosts_name), in file order.
    const std::vector<std::uint32_t>& lines_of(const std::string& name) const;

    struct Found;

    std::filesystem::path file_;
    mutable std::optional<std::string> given_;  // the text given, until it is indexed
    mutable std::once_flag indexed_;
    mutable std::unique_ptr<known_hosts_detail::Index> index_;
    mutable std::mutex found_mutex_;
    mutable std::unordered_map<std::string, std::unique_ptr<Found>> found_;
};

// The host-key algorithms the client offers, as libssh's SSH_OPTIONS_HOSTKEYS takes them: those of
// the `recorded` key types first ("ssh-rsa" as rsa-sha2-512 and rsa-sha2-256), then the rest of
// libssh's default list, each part in the default order. The server presents the key of the first
// it has, so a host recorded under a type that is not the first choice is checked against its own
// line; the rest of the list keeps a changed key type a host-key refusal, not a failed handshake.
std::string host_key_algorithms(const std::vector<std::string>& recorded);

// OpenSSH's pattern match: "*" any run of characters, "?" any one; the whole text must match.
bool match_host_pattern(std::string_view text, std::string_view pattern);

}  // namespace karvo::fleet
