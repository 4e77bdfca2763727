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
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/process.hpp"
#include "base/safe_dir.hpp"
#include "config/config.hpp"

namespace karvo::backup {

namespace {

constexpr std::string_view kDestinationsLog = "karvo_backup::destinations";
constexpr std::string_view kMetaSuffix = ".meta.json";

[[noreturn]] void io_failure() { throw KarvoError::io(IoError::last_os_error()); }

[[noreturn]] void already_stored(std::string_view id) {
    throw KarvoError::backup(fmt::format("Backup {} already exists", id));
}

bool entry_exists(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT) io_failure();
    return false;
}

// The directory's entries in the order it yields them, "." and ".." left out.
class DirReader {
public:
    explicit DirReader(const std::filesystem::path& dir) : dir_(::opendir(dir.c_str())) {
        if (!dir_) io_failure();
    }
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;
    ~DirReader() { ::closedir(dir_); }

    int fd() const { return ::dirfd(dir_); }

    // The next name, or absent at the end. Throws KarvoError::Io.
    std::optional<std::string> next() {
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir_);
            if (!e) {
                if (errno != 0) io_failure();
                return std::nullopt;
            }
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            return std::string(name);
        }
    }

private:
    DIR* dir_;
};

// What a hidden name of a store in progress has between the final name and its random part.
constexpr char kTemporaryInfix[] = ".karvo-";

// A name that starts with "." belongs to a store in progress (or is none of ours).
bool is_hidden(std::string_view name) { return name.starts_with('.'); }

// Run as root, a record or archive is read only when root or the running user wrote it and no one
// else may: one the node's user made is its own words, and a restore writes them into root's
// folders. The file is opened without following a link at its name (a link is no regular file).
bool checks_trust() { return ::geteuid() == 0; }
bool trusted(const struct stat& st) {
    // Anything but a regular file is refused where it is opened, as for any user.
    return !S_ISLNK(st.st_mode) && operators_own(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
std::string untrusted_text(const std::filesystem::path& path) {
    return utf8_lossy(path.native()) + " is owned by another user or writable by others";
}
[[noreturn]] void refuse_untrusted(std::string_view id, const std::filesystem::path& path) {
    throw KarvoError::backup(fmt::format("Backup {} is not trusted: {}", utf8_lossy(id), untrusted_text(path)));
}
// The destination, reached without another user's link on the way.
void refuse_foreign_way(const std::filesystem::path& dir) {
    if (!checks_trust()) return;
    if (auto link = SafeDir::foreign_link_on_way(dir))
        throw KarvoError::backup(fmt::format("Cannot read backups in {}: {} is a symbolic link owned by another user",
                                             utf8_lossy(dir.native()), utf8_lossy(link->native())));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// StagedArchive

StagedArchive::StagedArchive(std::filesystem::path dir, std::string id, std::string file_name)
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
    sweep_stale_temporaries(dir_, shapes);
    CreatedFile f = io_as_karvo([&] { return create_unique_file(dir_, "." + file_name_ + kTemporaryInfix); });
    hidden_ = std::move(f.path);
    fd_ = UniqueFd(f.fd);
    held_ = std::move(f.held);
}

StagedArchive::~StagedArchive() {
    if (!committed_ && !hidden_.empty()) ::unlink(hidden_.c_str());
}

void StagedArchive::write(std::string_view data) {
    if (!fd_) throw IoError::from_errno(EBADF);
    FdSink(fd_.get()).write(data);
    size_ += data.size();
}

void StagedArchive::commit(const BackupMetadata& record) {
    if (committed_ || !fd_) throw std::logic_error("StagedArchive::commit twice");
    if (record.id != id_) throw std::logic_error("StagedArchive::commit with another backup's record");
    const std::filesystem::path archive = final_path();
    const std::filesystem::path meta = dir_ / (id_ + std::string(kMetaSuffix));

    io_as_karvo([&] {
        if (::fsync(fd_.get()) != 0) throw IoError::last_os_error();
        fd_.close();
    });
    if (rename_no_replace(hidden_, archive) != 0) {
        if (errno == EEXIST) already_stored(id_);
        io_failure();
    }
    hidden_.clear();  // the archive now stands under its own name
    held_.release();

    // From here on a failure takes back the archive too: a store leaves both files or neither.
    std::filesystem::path meta_hidden;
    try {
        CreatedFile f = io_as_karvo(
            [&] { return create_unique_file(dir_, "." + id_ + std::string(kMetaSuffix) + kTemporaryInfix); });
        meta_hidden = f.path;
        UniqueFd fd(f.fd);
        try {
            FdSink(fd.get()).write(metadata_to_json(record));
            // The record's own mode just before it takes its name: until then a temporary's.
            if (::fchmod(fd.get(), 0666 & ~current_umask()) != 0) throw IoError::last_os_error();
            if (::fsync(fd.get()) != 0) throw IoError::last_os_error();
            fd.close();
        } catch (const IoError& e) {
            throw KarvoError::config("Failed to write metadata: " + e.message());
        }
        if (rename_no_replace(meta_hidden, meta) != 0) {
            if (errno == EEXIST) already_stored(id_);
            io_failure();
        }
        meta_hidden.clear();
        UniqueFd dfd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dfd || ::fsync(dfd.get()) != 0) {
            const int err = errno;
            ::unlink(meta.c_str());
            throw KarvoError::io(IoError::from_errno(err));
        }
    } catch (...) {
        if (!meta_hidden.empty()) ::unlink(meta_hidden.c_str());
        ::unlink(archive.c_str());
        throw;
    }
    committed_ = true;
    log::debug(kDestinationsLog, "Stored backup to " + archive.string());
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
    io_as_karvo([&] { make_directories(dir); });
    // Checked again when the names are taken; this only spares building an archive for nothing.
    if (entry_exists(dir / (id + std::string(kMetaSuffix))) || entry_exists(dir / file_name))
        already_stored(id);
    return std::make_unique<StagedArchive>(dir, id, file_name);
}

void BackupDestination::store_backup(const std::filesystem::path& archive, const std::string& file_name,
                                     const BackupMetadata& record) const {
    local_dir();
    const UniqueFd in = io_as_karvo([&] { return open_regular_file(archive); });
    auto staged = begin_store(record.id, file_name);
    io_as_karvo([&] {
        FdSource source(in.get());
        copy_stream(source, *staged);
    });
    staged->commit(record);
}

std::vector<BackupMetadata> BackupDestination::list_backups() const {
    const std::filesystem::path& dir = local_dir();
    std::vector<BackupMetadata> records;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        // Only a destination that is not there lists as empty; one that cannot be looked at must
        // not pass for "no backups".
        if (errno == ENOENT || errno == ENOTDIR) return records;
        io_failure();
    }
    refuse_foreign_way(dir);
    DirReader reader(dir);
    const int no_follow = checks_trust() ? O_NOFOLLOW : 0;
    while (auto name = reader.next()) {
        if (is_hidden(*name)) continue;
        const std::string shown = utf8_lossy(*name);
        if (!shown.ends_with(kMetaSuffix)) continue;
        const std::filesystem::path path = dir / *name;
        // Non-blocking, so that a FIFO under a record's name cannot hang an unattended run.
        UniqueFd fd(::openat(reader.fd(), name->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | no_follow));
        if (!fd && errno != ELOOP) io_failure();
        struct stat fst {};
        if (checks_trust() && (!fd || ::fstat(fd.get(), &fst) != 0 || !trusted(fst))) {
            log::warn(kDestinationsLog,
                      fmt::format("Leaving out {}: owned by another user or writable by others",
                                  utf8_lossy(path.native())));
            continue;
        }
        try {
            require_regular_file(fd.get());
            records.push_back(metadata_from_json(read_to_limit(fd.get(), MAX_DATA_FILE_BYTES)));
        } catch (const IoError& e) {
            log::warn(kDestinationsLog, fmt::format("Failed to parse metadata file {}: {}",
                                                    utf8_lossy(path.string()), e.message()));
        } catch (const MetadataError& e) {
            log::warn(kDestinationsLog, fmt::format("Failed to parse metadata file {}: {}",
                                                    utf8_lossy(path.string()), e.what()));
        }
    }
    std::stable_sort(records.begin(), records.end(), [](const BackupMetadata& a, const BackupMetadata& b) {
        return a.created_at > b.created_at;
    });
    return records;
}

std::optional<BackupMetadata> BackupDestination::find_backup(std::string_view id) const {
    if (checks_trust() && id.find('/') == std::string_view::npos) {
        const std::filesystem::path path = local_dir() / (std::string(id) + std::string(kMetaSuffix));
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !trusted(st)) refuse_untrusted(id, path);
    }
    for (BackupMetadata& r : list_backups()) {
        if (r.id == id) return std::move(r);
    }
    return std::nullopt;
}

void BackupDestination::delete_backup(std::string_view id) const {
    const std::filesystem::path& dir = local_dir();
    const std::string meta = std::string(id) + std::string(kMetaSuffix);
    const std::string archive_prefix = std::string(id) + ".tar";
    DirReader reader(dir);
    while (auto name = reader.next()) {
        if (is_hidden(*name)) continue;
        const std::string shown = utf8_lossy(*name);
        if (shown != meta && !shown.starts_with(archive_prefix)) continue;
        if (::unlinkat(reader.fd(), name->c_str(), 0) != 0) io_failure();
        log::debug(kDestinationsLog, "Deleted " + utf8_lossy((dir / *name).string()));
    }
}

std::filesystem::path BackupDestination::archive_path(const BackupMetadata& record) const {
    return local_dir() / archive_file_name(record);
}

UniqueFd BackupDestination::open_archive(const BackupMetadata& record) const {
    const std::filesystem::path path = archive_path(record);
    try {
        if (!checks_trust()) return open_regular_file(path);
        refuse_foreign_way(local_dir());
        UniqueFd fd = SafeDir::open(local_dir()).open_regular(archive_file_name(record));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw IoError::last_os_error();
        if (!trusted(st)) refuse_untrusted(record.id, path);
        return fd;
    } catch (const IoError& e) {
        if (e.raw_os_error() == ELOOP && checks_trust()) refuse_untrusted(record.id, path);
        if (e.raw_os_error() == ENOENT)
            throw KarvoError::backup(fmt::format("Backup {} not found", record.id));
        throw KarvoError::io(IoError::custom(utf8_lossy(path.native()) + ": " + e.message()));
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
