#include "base/staged_set.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/copy.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"

namespace karvo {

namespace stdfs = std::filesystem;

namespace {

// How many runs of one second may keep a file under one name: far more than any operator makes.
constexpr unsigned kStagedSetKeptNames = 10000;

}  // namespace

std::string replaced_name(std::string_view name, SystemTime when) {
    return fmt::format("{}.replaced-{}", name, format_utc(when, "%Y%m%dT%H%M%SZ"));
}

std::optional<std::string> keep_replaced_file(const SafeDir& folder, std::string_view name, SystemTime when,
                                              std::optional<int> staged) {
    const std::string at(name);
    const bool stands = writing_file(folder.path() / at, [&] { return folder.stat(at).has_value(); });
    if (!stands || (staged && folder.holds_bytes_of(at, *staged))) return std::nullopt;
    // The thing at the name itself, a link as a link; linkat never replaces a name, so a name that
    // another run of the same second kept is passed over for the next free one.
    const std::string first = replaced_name(name, when);
    for (unsigned n = 1;; ++n) {
        std::string kept = n == 1 ? first : fmt::format("{}-{}", first, n);
        if (::linkat(folder.fd(), at.c_str(), folder.fd(), kept.c_str(), 0) == 0) return kept;
        if (errno != EEXIST || n >= kStagedSetKeptNames) throw write_failure(folder.path() / kept, IoError::last_os_error());
    }
}

void narrow_kept_file(const SafeDir& folder, std::string_view kept) {
    const std::string name(kept);
    try {
        const std::optional<struct stat> st = folder.stat(name);
        if (st && S_ISREG(st->st_mode) && (st->st_mode & 07777 & ~mode_t{0600}) != 0)
            folder.chmod(name, st->st_mode & 0600);
    } catch (const IoError& e) {
        // The set is in place by now: what it kept stays kept, only wider than it should be.
        log::warn("karvo::fs", fmt::format("Could not make {} readable by its owner alone: {}",
                                           (folder.path() / name).string(), e.message()));
    }
}

SafeDir::StagedSet::StagedSet(const SafeDir& folder) : folder_(folder) {}

SafeDir::StagedSet::~StagedSet() { drop(); }

void SafeDir::StagedSet::drop() noexcept {
    for (Entry& e : entries_) {
        if (!e.staged || e.staged->temporary.empty()) continue;
        ::unlinkat(folder_.fd(), e.staged->temporary.c_str(), 0);
        e.staged->held.release();
    }
    entries_.clear();
}

void SafeDir::StagedSet::add(std::string_view name, mode_t mode, const std::function<void(int)>& fill,
                             std::optional<FileOwner> owner) {
    writing_file(folder_.path() / std::string(name), [&] {
        entries_.push_back({std::string(name), folder_.stage(name, mode, fill, owner)});
    });
}

std::uint64_t SafeDir::StagedSet::add_copy(std::string_view name, int source, const stdfs::path& shown,
                                           std::size_t max_bytes, mode_t mode, std::optional<FileOwner> owner) {
    writing_file(folder_.path() / std::string(name), [&] { refuse_larger_source(source, max_bytes, shown); });
    std::uint64_t length = 0;
    add(name, mode, [&](int out) { length = copy_fd_bounded(source, out, max_bytes, shown); }, owner);
    return length;
}

void SafeDir::StagedSet::add_removal(std::string_view name) {
    // The name is checked as the writes check theirs: one part of this folder.
    writing_file(folder_.path() / std::string(name), [&] { folder_.stat(name); });
    entries_.push_back({std::string(name), std::nullopt});
}

void SafeDir::StagedSet::keep_replaced(SystemTime when, std::function<bool(std::string_view)> which) {
    keep_when_ = when;
    keep_which_ = std::move(which);
}

void SafeDir::StagedSet::judge_too(std::string_view name) { judged_too_.emplace_back(name); }

std::vector<std::string> SafeDir::StagedSet::keep_what_is_replaced() const {
    std::vector<std::string> made;
    try {
        for (const Entry& e : entries_) {
            if (keep_which_ && !keep_which_(e.name)) continue;
            std::optional<int> staged;
            // Opened as any reader opens it; one this user may not read is kept, unjudged.
            UniqueFd file;
            if (e.staged) {
                file = UniqueFd(::openat(folder_.fd(), e.staged->temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (file) staged = file.get();
            }
            if (std::optional<std::string> kept = keep_replaced_file(folder_, e.name, *keep_when_, staged))
                made.push_back(std::move(*kept));
        }
    } catch (...) {
        for (const std::string& kept : made) ::unlinkat(folder_.fd(), kept.c_str(), 0);
        throw;
    }
    return made;
}

std::vector<stdfs::path> SafeDir::StagedSet::commit() {
    std::vector<stdfs::path> kept;
    try {
        // Every name first: a rename that fails half-way through would leave a mixed set.
        for (const Entry& e : entries_)
            writing_file(folder_.path() / e.name, [&] { folder_.refuse_unreplaceable(e.name); });
        for (const std::string& name : judged_too_)
            writing_file(folder_.path() / name, [&] { folder_.refuse_unreplaceable(name); });
        if (keep_when_)
            for (const std::string& name : keep_what_is_replaced()) kept.push_back(folder_.path() / name);
        for (Entry& e : entries_) {
            writing_file(folder_.path() / e.name, [&] {
                if (e.staged) {
                    folder_.put_staged(*e.staged, e.name);
                } else {
                    folder_.remove(e.name);
                }
            });
        }
    } catch (...) {
        drop();
        throw;
    }
    entries_.clear();
    folder_.sync();
    for (const stdfs::path& k : kept) narrow_kept_file(folder_, k.filename().string());
    return kept;
}

}  // namespace karvo
