/*
 * Writes and reads the small record by which a promotion learns when the local daemon last heard
 * its peer. The daemon opens a PeerHeardRecorder, passes it the time of each heartbeat and closes
 * it on an ordered stop; read_peer_heard runs in another process and tests the record's lock
 * before it looks at the text. peer_heard_text and parse_peer_heard are the two ends of the format
 * and must change together. What cannot be told ends in `unknown` and not in an empty result,
 * which a caller would take for no record.
 */
#include "ha/peer_heard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/number.hpp"
#include "config/config.hpp"
#include "ha/error.hpp"

namespace karvo::ha {

namespace {

constexpr std::string_view kPeerHeardLog = "karvo_ha::heartbeat";
// "18446744073.709551615\n" and then some: what the file may hold.
constexpr std::size_t kMaxBytes = 64;
// What the record says before the first heartbeat.
constexpr std::string_view kNothingHeard = "none\n";

}  // namespace

// Returns a reference to its argument, so a result kept past the statement needs a string that
// lives as long. The config library's error is thrown again as the HA library's own, with the same
// detail.
const std::string& checked_node_id(const std::string& node_id) {
    try {
        config::validate_node_id(node_id);
    } catch (const KarvoError& e) {
        throw HaError::config(e.detail());
    }
    return node_id;
}

std::filesystem::path peer_heard_file(const std::filesystem::path& dir, const std::string& node_id) {
    return dir / (checked_node_id(node_id) + ".peer-heard");
}

// The boot clock also counts time spent suspended and does not jump when the wall clock is set, so
// two readings of one boot can be subtracted.
std::chrono::nanoseconds boottime_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The rest below a second is padded to nine digits: 5 s and 42 ns give "5.000000042". Unpadded it
// would read "5.42", which parse_peer_heard refuses.
std::string peer_heard_text(std::chrono::nanoseconds at) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at);
    return fmt::format("{}.{:09}\n", secs.count(), (at - secs).count());
}

std::optional<std::chrono::nanoseconds> parse_peer_heard(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    const std::size_t dot = text.find('.');
    // Nine digits after the dot keep the fraction under one second and its unit fixed. "5.42" has
    // two and is refused. A text without a dot, the empty one included, ends here, before front()
    // is called below.
    if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return std::nullopt;
    const std::optional<std::uint64_t> secs = parse_u64(text.substr(0, dot));
    const std::optional<std::uint64_t> nanos = parse_u64(text.substr(dot + 1));
    // Digits only: parse_u64 also takes a leading "+".
    if (!secs || !nanos || text.front() == '+' || text[dot + 1] == '+') return std::nullopt;
    // The boot clock of a host that ran for a century still fits.
    if (*secs > std::uint64_t{1} << 40) return std::nullopt;
    return std::chrono::seconds(*secs) + std::chrono::nanoseconds(*nanos);
}

PeerHeard read_peer_heard(const std::filesystem::path& file) {
    PeerHeard heard;
    try {
        // Free: whatever the file holds, no daemon writes it any more. A folder that is not there
        // holds no daemon's record either.
        if (FileLock::try_take(file)) return heard;
    } catch (const IoError& e) {
        if (e.raw_os_error() && is_not_found_error(*e.raw_os_error())) return heard;
        heard.unknown = "cannot tell whether this host's daemon runs: " + e.message();
        return heard;
    }
    std::string text;
    try {
        // The lock was not free, so a daemon holds it, and from here on a failure is reported as
        // `unknown` and not as the absence of a record.
        text = read_regular_file(file, kMaxBytes, Links::Refuse);
    } catch (const IoError& e) {
        heard.unknown = "cannot read " + file.string() + ": " + e.message();
        return heard;
    }
    if (text == kNothingHeard) return heard;
    // Tested before parsing, which would refuse an empty text too, because emptiness has a meaning
    // of its own: heard() truncates the record when it cannot write a time.
    if (text.empty()) {
        heard.unknown =
            "this host's daemon could not record the peer's heartbeat (" + file.string() + " is empty)";
    } else if (!(heard.at = parse_peer_heard(text))) {
        heard.unknown = "cannot read " + file.string() + ": holds no boot-clock time";
    }
    return heard;
}

// The folder comes first, since the lock lives in it, and the lock comes before the write, so that
// the record of a daemon still running is not overwritten. Writing "none" also drops the time that
// a killed daemon left.
PeerHeardRecorder PeerHeardRecorder::open(const std::filesystem::path& file) {
    SafeDir folder = SafeDir::open_state_folder(file.parent_path());
    FileLock lock = FileLock::take_name(file);
    folder.replace(file.filename().native(), kNothingHeard, 0600);
    return PeerHeardRecorder(file, std::move(lock));
}

void PeerHeardRecorder::heard(std::chrono::nanoseconds at) {
    // With a last write at 10.0 s, a heartbeat at 10.4 s is skipped and one at 11.0 s is written.
    // last_written_ moves on success alone, so a failed write does not delay the next try.
    if (last_written_ && at - *last_written_ < PEER_HEARD_SPACING) return;
    // Declared outside the try so that the emptying below can use the folder already opened.
    std::optional<SafeDir> folder;
    try {
        folder.emplace(SafeDir::open_state_folder(file_.parent_path()));
        folder->replace(file_.filename().native(), peer_heard_text(at), 0600);
        last_written_ = at;
        failing_ = false;
        return;
    } catch (const IoError& e) {
        // Tried again at the next heartbeat; said once.
        if (!failing_)
            log::warn(kPeerHeardLog, fmt::format("Cannot record the peer's heartbeat in {}: {}",
                                                 file_.string(), e.message()));
        failing_ = true;
    }
    // A time left standing would grow old while the peer is heard: the record says nothing instead.
    try {
        if (folder) folder->open_at(file_.filename().native(), O_WRONLY | O_TRUNC);
    } catch (const IoError& e) {
        log::debug(kPeerHeardLog, "Cannot empty " + file_.string() + ": " + e.message());
    }
}

// Removing comes before unlocking: the other way round, a new daemon could take the lock and make
// its record, which this one would then delete. If the removal fails the lock is still let go, and
// readers disregard a record whose lock is free. A second call does nothing.
void PeerHeardRecorder::close() {
    if (!lock_) return;
    try {
        SafeDir::open_state_folder(file_.parent_path()).remove(file_.filename().native());
    } catch (const IoError& e) {
        log::warn(kPeerHeardLog, "Cannot remove " + file_.string() + ": " + e.message());
    }
    lock_.reset();
}

}  // namespace karvo::ha
