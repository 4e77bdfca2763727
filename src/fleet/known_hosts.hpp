// The host-key check of the fleet's SSH client, over the user's OpenSSH known-hosts file. The file
// is only read: a host that is not in it is refused, never learnt, since trusting the first key
// seen would trust whoever answers first.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fleet/deadline.hpp"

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
// How a step that every session shares ended, kept for each session that asks after.
struct Outcome {
    enum class Failure { None, OutOfMemory, OutOfTime };
    Failure failure = Failure::None;
    std::uint64_t limit_secs = 0;  // the limit that an OutOfTime passed
    std::exception_ptr fault;      // anything else thrown: a fault of karvo's, thrown again outside
};
}  // namespace known_hosts_detail

// One reading of a known-hosts file for a whole run, shared by every session of every node.
//
// A file that `HashKnownHosts yes` has written for years holds thousands of hashed names, and a
// hashed name is found only by computing its HMAC with each line's own salt: so the file is read
// and indexed once (names by their text, hashed names with their salts' HMAC state made ready),
// and the lines of each host and port are looked for once, at the first question about them, and
// kept for its other sessions. Both happen before a session's connection phase begins, each within
// a session's limit (look_up): a host that gives too little memory or time for them refuses the
// sessions that need them, never lets one through on a part of the file.
//
// Lines are matched as OpenSSH does: comma-separated patterns with "*" and "?", "!" excluding,
// hashed names (|1|salt|hmac), names in lower case; lines marked @cert-authority (or any marker
// other than @revoked) are no host entries. Any number of threads may ask at once.
class KnownHosts {
public:
    // The file at `file`, read at the first question: a run that contacts no node reads nothing.
    // It is read as outside input is, with a bound and only when it is a regular file (a FIFO there
    // would be waited on for ever, a link to /dev/zero read for ever). A file that does not exist
    // (ENOENT, ENOTDIR) holds no entries; one that cannot be read refuses every host. Its limits
    // are kept on `clock`.
    explicit KnownHosts(std::filesystem::path file, const StopClock& clock = process_clock());
    // `text` as the file `file` holds it.
    KnownHosts(std::string text, std::filesystem::path file, const StopClock& clock = process_clock());
    ~KnownHosts();
    KnownHosts(const KnownHosts&) = delete;
    KnownHosts& operator=(const KnownHosts&) = delete;

    // The file read and indexed, and the lines for this host and port found, each by the first
    // session that asks: what a session asks before its own clock starts. Each is bounded by
    // `limit_secs` from that first question (for the index, the run's start: a fan-out's sessions
    // all ask at once; the others wait for the one reading it, never longer). Nothing when both are
    // done; else the refusal, which every later question meets too (about any host, where the
    // index failed): "cannot read the known-hosts file <path>: <reason>", the reason being the
    // system's, "not enough memory" (a hashed name whose digest cannot be made included: a line
    // left out could be a @revoked one), or "not read within <limit>". Throws std::bad_alloc only
    // where even that text cannot be made.
    std::optional<std::string> look_up(std::string_view host, std::uint16_t port,
                                       std::uint64_t limit_secs) const;

    // The index's refusal (look_up's, for the file as a whole), read without a limit.
    std::optional<std::string> refusal() const;

    // Accepts (nullopt) only when a line for this host and port holds this very key and no
    // @revoked line for the host holds it; otherwise the refusal text (look_up's, without a limit
    // where no session asked before).
    std::optional<std::string> verify(std::string_view host, std::uint16_t port, const HostKey& key) const;

    // The key types ("ssh-rsa", "ecdsa-sha2-nistp256") of the lines for this host and port that
    // carry no marker, each once, in the order of the file; none where look_up refuses.
    std::vector<std::string> recorded_key_types(std::string_view host, std::uint16_t port) const;

private:
    struct Found;

    // The index, or null where it could not be made (index_outcome_ says why).
    const known_hosts_detail::Index* index(std::uint64_t limit_secs) const;
    // The lines for `name` (known_hosts_name), in file order, found or refused.
    const Found& lines_of(const std::string& name, std::uint64_t limit_secs) const;

    std::filesystem::path file_;
    const StopClock* clock_;                    // for the limits of the index and the look-ups
    mutable std::optional<std::string> given_;  // the text given, until it is indexed
    mutable std::once_flag indexed_;
    mutable std::unique_ptr<known_hosts_detail::Index> index_;
    mutable known_hosts_detail::Outcome index_outcome_;
    mutable std::mutex found_mutex_;
    mutable std::unordered_map<std::string, std::unique_ptr<Found>> found_;
};

// Test seams of the index: the hashed name on line `no_digest_at_line` of the text (counted from
// 0) gets no HMAC state, and a look-up no digest context when `no_look_up_digest` says so, as
// libcrypto gives none for want of memory; memory runs out (std::bad_alloc) at line
// `no_memory_at_line`.
struct KnownHostsFaults {
    std::optional<std::size_t> no_digest_at_line;
    bool no_look_up_digest = false;
    std::optional<std::size_t> no_memory_at_line;
};
void set_known_hosts_faults_for_tests(const KnownHostsFaults& faults);

// The host-key algorithms the client offers, as libssh's SSH_OPTIONS_HOSTKEYS takes them: those of
// the `recorded` key types first ("ssh-rsa" as rsa-sha2-512 and rsa-sha2-256), then the rest of
// libssh's default list, each part in the default order. The server presents the key of the first
// it has, so a host recorded under a type that is not the first choice is checked against its own
// line; the rest of the list keeps a changed key type a host-key refusal, not a failed handshake.
std::string host_key_algorithms(const std::vector<std::string>& recorded);

// OpenSSH's pattern match: "*" any run of characters, "?" any one; the whole text must match.
bool match_host_pattern(std::string_view text, std::string_view pattern);

}  // namespace karvo::fleet
