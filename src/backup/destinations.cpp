#include "backup/destinations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backup/encryption.hpp"
#include "backup/restore_folders.hpp"
#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/out_of_memory.hpp"
#include "base/overloaded.hpp"
#include "base/process.hpp"
#include "base/safe_dir.hpp"
#include "base/temporary.hpp"
#include "config/config.hpp"

namespace karvo::backup {

bool written_by_operator(const struct stat& st) {
    // Anything but a regular file is refused where it is opened, as for any user.
    return !S_ISLNK(st.st_mode) && operators_own(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

constexpr std::string_view kDestinationsLog = "karvo_backup::destinations";
constexpr std::string_view kMetaSuffix = ".meta.json";

[[noreturn]] void already_stored(std::string_view id) {
    throw KarvoError::backup(fmt::format("Backup {} already exists", id));
}

// What a hidden name of a store in progress has between the final name and its random part.
constexpr char kTemporaryInfix[] = ".karvo-";

// Runs `f`, a step on `path` in the destination: its file system's error leaves as Backup
// "{refusal} {path}: {cause}", the cause said once.
template <class F>
decltype(auto) backup_step(std::string_view refusal, const std::filesystem::path& path, F&& f) {
    try {
        return f();
    } catch (const IoError& e) {
        throw KarvoError::backup(change_refusal(refusal, path, e.message()));
    }
}

// A step that changes `path`: Backup "Cannot write {path}: {cause}".
template <class F>
decltype(auto) writing_backup(const std::filesystem::path& path, F&& f) {
    return backup_step("Cannot write", path, std::forward<F>(f));
}

// A step that reads `path`: Backup "Cannot read {path}: {cause}".
template <class F>
decltype(auto) reading_backup(const std::filesystem::path& path, F&& f) {
    return backup_step("Cannot read", path, std::forward<F>(f));
}

// A name that starts with "." belongs to a store in progress (or is none of ours).
bool is_hidden(std::string_view name) { return name.starts_with('.'); }

// Run as root, a record or archive is read only when the operator wrote it (operators_own: root,
// the running user, under sudo the user who ran it) and no one else may: one the node's user made
// is its own words, and a restore writes them into root's folders. The file is opened without following a link at its name (a link is no regular file).
bool checks_trust() { return ::geteuid() == 0; }
std::string untrusted_text(const std::filesystem::path& path) {
    return utf8_lossy(path.native()) + " is owned by another user or writable by others";
}
[[noreturn]] void refuse_untrusted(std::string_view id, const std::filesystem::path& path) {
    throw KarvoError::backup(fmt::format("Backup {} is not trusted: {}", utf8_lossy(id), untrusted_text(path)));
}

// The walk's refusal of another user's link on the way to the destination `dir`.
[[noreturn]] void refuse_foreign_way(std::string_view what, const std::filesystem::path& dir,
                                     const IoError& e) {
    throw KarvoError::backup(
        fmt::format("Cannot {} backups in {}: {}", what, utf8_lossy(dir.native()), e.message()));
}

// The destination folder `dir` by the walk, which follows no link of another user; nullopt when it
// is not there. Throws IoError: a destination that is no folder (ENOTDIR), the walk's errors; its
// refusal as refuse_foreign_way.
std::optional<SafeDir> walk_to(const std::filesystem::path& dir, std::string_view what) {
    try {
        if (dir.empty()) return std::nullopt;
        std::optional<SafeDir::Located> at;
        try {
            at.emplace(SafeDir::locate(dir));
        } catch (const IoError& e) {
            if (e.raw_os_error() == EISDIR) return SafeDir::open(dir);  // "dir/", ".", ".."
            if (e.raw_os_error() == ENOENT || e.raw_os_error() == ENOTDIR) return std::nullopt;
            throw;
        }
        const std::optional<struct stat> st = at->folder.stat(at->name);
        if (!st) return std::nullopt;
        if (!S_ISDIR(st->st_mode)) throw IoError::from_errno(ENOTDIR);
        return at->folder.child(at->name);
    } catch (const IoError& e) {
        if (!e.raw_os_error()) refuse_foreign_way(what, dir, e);
        throw;
    }
}

bool valid_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// StagedArchive

StagedArchive::StagedArchive(SafeDir dir, std::string id, std::string file_name)
    : dir_(std::move(dir)), id_(std::move(id)), file_name_(std::move(file_name)) {
    // What stores killed on the way left in this folder: their hidden archives and records, by the
    // shape of a backup's id ("<node>-<type>-YYYYMMDD-HHMMSS").
    std::vector<TemporaryShape> shapes;
    for (const char* suffix : {".tar.gz", ".tar.gz.age", ".meta.json"})
        shapes.push_back(std::move(TemporaryShape(TemporaryKind::File)
                                       .text(".")
                                       .any()
                                       .text("-")
                                       .digits(8)
                                       .text("-")
                                       .digits(6)
                                       .text(suffix)
                                       .text(kTemporaryInfix)
                                       .random()));
    sweep_stale_temporaries(dir_.fd(), dir_.path(), shapes);
    CreatedFile f = writing_backup(final_path(), [&] {
        return create_unique_file_at(dir_.fd(), dir_.path(), "." + file_name_ + kTemporaryInfix);
    });
    hidden_ = f.path.filename().native();
    fd_ = UniqueFd(f.fd);
    held_ = std::move(f.held);
}

StagedArchive::~StagedArchive() {
    if (!committed_ && !hidden_.empty()) ::unlinkat(dir_.fd(), hidden_.c_str(), 0);
}

void StagedArchive::write(std::string_view data) {
    if (!fd_) throw IoError::from_errno(EBADF);
    try {
        FdSink(fd_.get()).write(data);
    } catch (const IoError& e) {
        write_error_ = e;
        throw;
    }
    size_ += data.size();
}

void StagedArchive::refuse_failed_write() const {
    if (write_error_)
        throw KarvoError::backup(change_refusal("Cannot write", final_path(), write_error_->message()));
}

void StagedArchive::commit(const BackupMetadata& record) {
    if (committed_ || !fd_) throw std::logic_error("StagedArchive::commit twice");
    if (record.id != id_) throw std::logic_error("StagedArchive::commit with another backup's record");
    const std::string meta = id_ + std::string(kMetaSuffix);
    // A record no reader takes would be a backup no command finds again.
    const std::string text = metadata_to_json(record);
    if (text.size() > max_record_bytes()) refuse_oversized_record(id_);

    writing_backup(final_path(), [&] {
        if (::fsync(fd_.get()) != 0) throw IoError::last_os_error();
        fd_.close();
    });

    // The record is written before the archive takes its name: a store leaves both files or neither.
    std::string meta_hidden;
    HeldTemporary meta_held;
    bool archive_placed = false;
    try {
        CreatedFile f = writing_backup(dir_.path() / meta, [&] {
            return create_unique_file_at(dir_.fd(), dir_.path(), "." + meta + kTemporaryInfix);
        });
        meta_hidden = f.path.filename().native();
        meta_held = std::move(f.held);
        UniqueFd fd(f.fd);
        try {
            FdSink(fd.get()).write(text);
            // The record's own mode just before it takes its name: until then a temporary's.
            if (::fchmod(fd.get(), 0666 & ~current_umask()) != 0) throw IoError::last_os_error();
            if (::fsync(fd.get()) != 0) throw IoError::last_os_error();
            fd.close();
        } catch (const IoError& e) {
            throw KarvoError::config("Failed to write metadata: " + e.message());
        }
        writing_backup(final_path(), [&] {
            if (!dir_.rename_no_replace(hidden_, file_name_)) already_stored(id_);
        });
        archive_placed = true;
        hidden_.clear();  // the archive now stands under its own name
        held_.release();
        writing_backup(dir_.path() / meta, [&] {
            if (!dir_.rename_no_replace(meta_hidden, meta)) already_stored(id_);
        });
        meta_hidden.clear();
        meta_held.release();
        if (!dir_.sync()) {
            const int err = errno;
            ::unlinkat(dir_.fd(), meta.c_str(), 0);
            throw KarvoError::backup(change_refusal("Cannot write", dir_.path(), IoError::from_errno(err).message()));
        }
    } catch (...) {
        if (!meta_hidden.empty()) ::unlinkat(dir_.fd(), meta_hidden.c_str(), 0);
        if (archive_placed) ::unlinkat(dir_.fd(), file_name_.c_str(), 0);
        throw;
    }
    committed_ = true;
    log::debug(kDestinationsLog, "Stored backup to " + final_path().string());
}

// ---------------------------------------------------------------------------------------------
// BackupDestination

BackupDestination BackupDestination::parse(std::string_view text) {
    if (text.size() >= 5 && text.starts_with("s3://"))
        return BackupDestination(S3Destination{std::string(text.substr(5))});
    if (text.size() >= 7 && text.starts_with("sftp://")) {
        const std::string_view rest = text.substr(7);
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos)
            throw KarvoError::config("Invalid SFTP destination. Format: sftp://host:path");
        return BackupDestination(
            SftpDestination{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))});
    }
    return BackupDestination(LocalDestination{std::filesystem::path(std::string(text))});
}

std::string BackupDestination::to_text() const {
    return std::visit(overloaded{
                          [](const LocalDestination& d) { return d.path.string(); },
                          [](const S3Destination& d) { return "s3://" + d.bucket; },
                          [](const SftpDestination& d) { return "sftp://" + d.host + ":" + d.path; },
                      },
                      v_);
}

const std::filesystem::path& BackupDestination::local_dir() const {
    if (std::holds_alternative<S3Destination>(v_))
        throw KarvoError::backup("S3 backup destination not yet implemented");
    if (std::holds_alternative<SftpDestination>(v_))
        throw KarvoError::backup("SFTP backup destination not yet implemented");
    return std::get<LocalDestination>(v_).path;
}

std::unique_ptr<StagedArchive> BackupDestination::begin_store(const std::string& id,
                                                              const std::string& file_name) const {
    const std::filesystem::path& dir = local_dir();
    SafeDir folder = writing_backup(dir, [&] {
        try {
            if (dir.empty()) throw IoError::from_errno(ENOENT);
            return journal::make_missing(journal::reach(dir), {}, nullptr);
        } catch (const IoError& e) {
            if (!e.raw_os_error()) refuse_foreign_way("store", dir, e);
            throw;
        }
    });
    // Checked again when the names are taken; this only spares building an archive for nothing.
    writing_backup(dir, [&] {
        if (folder.stat(id + std::string(kMetaSuffix)) || folder.stat(file_name)) already_stored(id);
    });
    return std::make_unique<StagedArchive>(std::move(folder), id, file_name);
}

void BackupDestination::store_backup(const std::filesystem::path& archive, const std::string& file_name,
                                     const BackupMetadata& record) const {
    local_dir();
    const UniqueFd in = io_as_karvo([&] { return open_regular_file(archive); });
    auto staged = begin_store(record.id, file_name);
    try {
        FdSource source(in.get());
        copy_stream(source, *staged);
    } catch (const IoError& e) {
        staged->refuse_failed_write();
        throw KarvoError::io(e);
    }
    staged->commit(record);
}

namespace {

// How much of a record the listing reads first: karvo's summary fits many times over.
constexpr std::size_t kRecordHead = 8192;

// The record `name` of the destination folder `dir`, shown as `path`, opened for reading: not
// blocking, so that a FIFO under a record's name cannot hang an unattended run. Run as root, one
// that is not written_by_operator is left out (an empty descriptor) with the warning "Leaving out
// {path}: owned by another user or writable by others", or, `refuse` naming the backup asked for,
// refused (refuse_untrusted). Throws KarvoError Io when it cannot be opened; nullopt when it is not
// there and `absent_ok`.
std::optional<UniqueFd> open_record(const SafeDir& dir, const std::string& name, const std::filesystem::path& path,
                                    std::optional<std::string_view> refuse, bool absent_ok) {
    UniqueFd fd(::openat(dir.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (checks_trust() ? O_NOFOLLOW : 0)));
    if (!fd && absent_ok && errno == ENOENT) return std::nullopt;
    const auto unreadable = [&] { reading_backup(path, [] { throw IoError::last_os_error(); }); };
    if (!fd && errno != ELOOP) unreadable();
    struct stat fst {};
    if (checks_trust() && (!fd || ::fstat(fd.get(), &fst) != 0 || !written_by_operator(fst))) {
        if (refuse) refuse_untrusted(*refuse, path);
        log::warn(kDestinationsLog, fmt::format("Leaving out {}: owned by another user or writable by others",
                                                utf8_lossy(path.native())));
        return UniqueFd();
    }
    if (!fd) unreadable();
    return fd;
}

// What a record file's reader has read of it so far.
struct RecordText {
    std::string bytes;
    bool whole = false;  // all of the file
};

// Reads on from `fd` into `bytes` after its first `have` bytes, up to `want` bytes in all or the
// file's end, in the buffer's own room: the listing reads record after record into one buffer, and a
// new one for each megabyte-long record would cost its pages each time. Returns the bytes held.
// Throws IoError.
std::size_t read_on(int fd, std::string& bytes, std::size_t have, std::size_t want) {
    for (;;) {
        if (have == want) return have;
        if (bytes.size() < want) bytes.resize(std::min(want, std::max<std::size_t>(have * 2, have + 65536)));
        const ssize_t r = ::read(fd, bytes.data() + have, std::min(bytes.size(), want) - have);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        if (r == 0) return have;
        have += static_cast<std::size_t>(r);
    }
}

// The rest of the record file read on into `text`, within max_record_bytes(). Throws IoError.
void read_rest(int fd, RecordText& text) {
    if (text.whole) return;
    const std::size_t have = read_on(fd, text.bytes, text.bytes.size(), max_record_bytes() + 1);
    text.bytes.resize(have);
    if (have > max_record_bytes())
        throw IoError::custom(fmt::format("file is larger than {} bytes", max_record_bytes()));
    text.whole = true;
}

// The record's first bytes read into `text`, and its summary from them (and from the rest, read on
// where they do not hold it). Throws IoError and MetadataError.
BackupMetadata read_summary(int fd, RecordText& text) {
    require_regular_file(fd);
    // A record past the bound is none that karvo wrote: no reader takes it, the listing included.
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError::last_os_error();
    if (static_cast<std::uint64_t>(st.st_size) > max_record_bytes())
        throw IoError::custom(fmt::format("file is larger than {} bytes", max_record_bytes()));
    text.bytes.resize(read_on(fd, text.bytes, 0, kRecordHead));
    text.whole = text.bytes.size() < kRecordHead;
    if (std::optional<BackupMetadata> r = metadata_summary_from_json(text.bytes, text.whole)) return std::move(*r);
    read_rest(fd, text);
    return *metadata_summary_from_json(text.bytes, true);
}

void warn_unreadable(const std::filesystem::path& path, std::string_view error) {
    log::warn(kDestinationsLog, fmt::format("Failed to parse metadata file {}: {}", utf8_lossy(path.string()), error));
}

// The whole record of an open record file whose first bytes `text` holds, read on to its end.
// Throws Backup "Backup {id} has a damaged metadata file {path}: {error}": it was found by its
// summary, and what follows is not one record.
BackupMetadata read_whole(int fd, RecordText text, std::string_view id, const std::filesystem::path& path) {
    try {
        read_rest(fd, text);
        if (text.bytes.size() > max_record_bytes())
            throw IoError::custom(fmt::format("file is larger than {} bytes", max_record_bytes()));
        return metadata_from_json(text.bytes);
    } catch (const IoError& e) {
        throw KarvoError::backup(fmt::format("Backup {} has a damaged metadata file {}: {}", utf8_lossy(id),
                                             utf8_lossy(path.native()), e.message()));
    } catch (const MetadataError& e) {
        throw KarvoError::backup(fmt::format("Backup {} has a damaged metadata file {}: {}", utf8_lossy(id),
                                             utf8_lossy(path.native()), e.what()));
    }
}

// A record's summary and the name of its file.
struct Listed {
    BackupMetadata summary;
    std::string name;
};

// The summaries of the records of the destination folder `dir`, shown as `shown`, newest first
// (stable: equal times keep the order the folder lists them in).
std::vector<Listed> records_in(const SafeDir& dir, const std::filesystem::path& shown) {
    std::vector<Listed> records;
    const std::vector<std::string> names = reading_backup(shown, [&] { return dir.entries(); });
    RecordText text;
    for (const std::string& name : names) {
        if (is_hidden(name)) continue;
        if (!utf8_lossy(name).ends_with(kMetaSuffix)) continue;
        const std::filesystem::path path = shown / name;
        const UniqueFd fd = *open_record(dir, name, path, std::nullopt, false);
        if (!fd) continue;
        try {
            records.push_back({read_summary(fd.get(), text), name});
        } catch (const IoError& e) {
            warn_unreadable(path, e.message());
        } catch (const MetadataError& e) {
            warn_unreadable(path, e.what());
        }
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const Listed& a, const Listed& b) { return a.summary.created_at > b.summary.created_at; });
    return records;
}

}  // namespace

std::vector<BackupMetadata> BackupDestination::list_backups() const {
    const std::filesystem::path& dir = local_dir();
    // Only a destination that is not there lists as empty; one that cannot be looked at must not
    // pass for "no backups".
    const std::optional<SafeDir> folder = reading_backup(dir, [&] { return walk_to(dir, "read"); });
    if (!folder) return {};
    std::vector<BackupMetadata> out;
    for (Listed& r : records_in(*folder, dir)) out.push_back(std::move(r.summary));
    return out;
}

std::optional<BackupMetadata> BackupDestination::find_backup(std::string_view id) const {
    const Activity activity("reading the backup's record");
    const std::filesystem::path& dir = local_dir();
    const std::optional<SafeDir> folder = reading_backup(dir, [&] { return walk_to(dir, "read"); });
    if (!folder) return std::nullopt;
    // The record's own name first: the scan of every record is for one stored under another name.
    const std::string meta = std::string(id) + std::string(kMetaSuffix);
    RecordText text;
    if (valid_name(meta)) {
        if (std::optional<UniqueFd> fd = open_record(*folder, meta, dir / meta, id, true); fd && *fd) {
            std::optional<BackupMetadata> summary;
            try {
                summary = read_summary(fd->get(), text);
            } catch (const IoError&) {
            } catch (const MetadataError&) {
            }
            if (summary && summary->id == id) return read_whole(fd->get(), std::move(text), id, dir / meta);
        }
    }
    for (const Listed& r : records_in(*folder, dir)) {
        if (r.summary.id != id) continue;
        const UniqueFd fd = *open_record(*folder, r.name, dir / r.name, id, false);
        if (!fd) continue;
        BackupMetadata whole = read_whole(fd.get(), {}, id, dir / r.name);
        if (whole.id == id) return whole;
    }
    return std::nullopt;
}

void BackupDestination::delete_backup(std::string_view id) const {
    const std::filesystem::path& dir = local_dir();
    const std::optional<SafeDir> folder = reading_backup(dir, [&] { return walk_to(dir, "delete"); });
    if (!folder) throw KarvoError::io(IoError::from_errno(ENOENT));
    const std::string meta = std::string(id) + std::string(kMetaSuffix);
    const std::string archive_prefix = std::string(id) + ".tar";
    for (const std::string& name : reading_backup(dir, [&] { return folder->entries(); })) {
        if (is_hidden(name)) continue;
        const std::string shown = utf8_lossy(name);
        if (shown != meta && !shown.starts_with(archive_prefix)) continue;
        if (::unlinkat(folder->fd(), name.c_str(), 0) != 0)
            writing_backup(dir / name, [] { throw IoError::last_os_error(); });
        log::debug(kDestinationsLog, "Deleted " + utf8_lossy((dir / name).string()));
    }
}

std::filesystem::path BackupDestination::archive_path(const BackupMetadata& record) const {
    return local_dir() / archive_file_name(record);
}

UniqueFd BackupDestination::open_archive(const BackupMetadata& record) const {
    const std::filesystem::path path = archive_path(record);
    const std::string name = archive_file_name(record);
    auto not_found = [&] { return KarvoError::backup(fmt::format("Backup {} not found", record.id)); };
    const std::optional<SafeDir> folder = reading_backup(local_dir(), [&] { return walk_to(local_dir(), "read"); });
    if (!folder || !valid_name(name)) throw not_found();
    try {
        if (!checks_trust()) {
            // Another user's archive is this user's to read as any file of theirs.
            UniqueFd fd(::openat(folder->fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!fd) throw IoError::last_os_error();
            require_regular_file(fd.get());
            return fd;
        }
        UniqueFd fd = folder->open_regular(name);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw IoError::last_os_error();
        if (!written_by_operator(st)) refuse_untrusted(record.id, path);
        return fd;
    } catch (const IoError& e) {
        if (e.raw_os_error() == ELOOP && checks_trust()) refuse_untrusted(record.id, path);
        if (e.raw_os_error() == ENOENT) throw not_found();
        throw KarvoError::backup(change_refusal("Cannot read", path, e.message()));
    }
}

void BackupDestination::retrieve_backup(const BackupMetadata& record,
                                        const std::filesystem::path& target) const {
    UniqueFd in = open_archive(record);
    io_as_karvo([&] {
        write_file_atomic_from(target, 0600, [&](ByteSink& sink) {
            FdSource source(in.get());
            copy_stream(source, sink);
        });
    });
}

// ---------------------------------------------------------------------------------------------

BackupManager create_backup_manager(const std::optional<std::string>& node,
                                    const std::optional<std::string>& destination, bool encrypt) {
    const config::Config cfg = config::Config::load();
    BackupManager m;
    m.destination = destination ? BackupDestination::parse(*destination)
                                : BackupDestination(LocalDestination{cfg.data_dir() / "backups"});
    if (encrypt) m.key_file = default_key_dir() / "backup.pub";
    m.node = node;
    m.compression = true;
    return m;
}

}  // namespace karvo::backup
