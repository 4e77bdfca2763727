// Where backups are kept, and the manager every backup command builds first.
//
// A stored backup is two files side by side in a local directory: the archive "{id}.tar.gz" (or
// "{id}.tar.gz.age") and its record "{id}.meta.json". S3 and SFTP destinations are recognised but
// not served: every operation on them fails before touching anything.
//
// Every operation throws KarvoError: Backup for the backup's own failures, Io with the operating
// system's error for the file system's.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/metadata.hpp"
#include "base/byte_stream.hpp"
#include "base/cleanup.hpp"
#include "base/safe_dir.hpp"

namespace karvo::backup {

// Whether root may take a stored file (a record, an archive, a restore's journal) as its own words:
// no link, of root's or the running user's, that no one else may write (anything but a regular file
// is refused where it is opened). What the node's user
// wrote there is that user's, and a root restore writes it into root's folders.
bool written_by_operator(const struct stat& st);

// An archive being written into a local destination under a hidden name ("." first, created
// exclusively with mode 0600), so that no reader ever sees half of it. All of it happens in the
// destination folder as the walk reached it, by its descriptor: a link planted in the folder or on
// the way to it meanwhile leads nothing elsewhere. commit() makes it durable and puts it in place
// under its final name, then the record beside it. Dropped without a commit, it removes its hidden
// file; until then the file is held in the registry of temporaries, and what killed stores left in
// the folder is swept first.
class StagedArchive : public ByteSink {
public:
    StagedArchive(SafeDir dir, std::string id, std::string file_name);
    StagedArchive(const StagedArchive&) = delete;
    StagedArchive& operator=(const StagedArchive&) = delete;
    ~StagedArchive() override;

    void write(std::string_view data) override;  // throws IoError
    void finish() override {}
    // After a failure of the stream that wrote into it: when a write of its own failed, Backup
    // "Cannot write {final path}: {cause}", the archive named where it was to stand.
    void refuse_failed_write() const;
    std::uint64_t size() const { return size_; }
    // Where the archive stands once committed.
    std::filesystem::path final_path() const { return dir_.path() / file_name_; }
    // The destination folder.
    const SafeDir& folder() const { return dir_; }

    // The record's text checked against max_record_bytes() (refuse_oversized_record) and written to
    // a hidden file first; then fsync, rename of the archive to its final name without replacing a
    // file, then the record the same way, then fsync of the directory; "Stored backup to {path}" at
    // debug level. The record's id must be the one given. A name already taken fails with Backup
    // "Backup {id} already exists"; a failed metadata write with Config "Failed to write metadata:
    // {cause}"; the file system's other refusals with Backup "Cannot write {path}: {cause}" (the
    // archive's or the record's final path, or the folder); on any failure whatever this store made
    // is removed.
    void commit(const BackupMetadata& record);

private:
    SafeDir dir_;
    std::string id_;
    std::string file_name_;
    std::string hidden_;  // its name in the folder
    UniqueFd fd_;
    HeldTemporary held_;
    std::optional<IoError> write_error_;  // the first write that failed
    std::uint64_t size_ = 0;
    bool committed_ = false;
};

struct LocalDestination {
    std::filesystem::path path;  // used as given; a relative path is relative to the working directory
    bool operator==(const LocalDestination&) const = default;
};
struct S3Destination {
    std::string bucket;
    bool operator==(const S3Destination&) const = default;
};
struct SftpDestination {
    std::string host;
    std::string path;
    bool operator==(const SftpDestination&) const = default;
};

class BackupDestination {
public:
    using Variant = std::variant<LocalDestination, S3Destination, SftpDestination>;

    BackupDestination() = default;
    explicit BackupDestination(Variant v) : v_(std::move(v)) {}

    // A --dest text. "s3://" (5 bytes or more) and "sftp://" (7 or more) are compared byte for
    // byte; the rest of an sftp text is split at its first colon (none: Config
    // "Invalid SFTP destination. Format: sftp://host:path"); any other text, the empty one
    // included, is a local path.
    static BackupDestination parse(std::string_view text);

    const Variant& value() const { return v_; }
    // The text that parses back to this destination: the path, "s3://{bucket}",
    // "sftp://{host}:{path}".
    std::string to_text() const;

    // The directory of a local destination; Backup "S3 backup destination not yet implemented" or
    // "SFTP backup destination not yet implemented" for the others.
    const std::filesystem::path& local_dir() const;

    // Creates the directory (with parents, 0777 less the umask) by the walk, following no link of
    // another user's on the way (Backup "Cannot store backups in {dir}: {link} is a symbolic link
    // owned by another user"), and begins an archive under `file_name` there. A record of the id or
    // an archive of that name already there fails with "Backup {id} already exists".
    std::unique_ptr<StagedArchive> begin_store(const std::string& id, const std::string& file_name) const;
    // Copies a finished archive file in and writes its record (begin_store, then commit).
    void store_backup(const std::filesystem::path& archive, const std::string& file_name,
                      const BackupMetadata& record) const;

    // The summary of every readable record (metadata_summary_from_json: its files are not read),
    // newest first (stable: equal times keep the directory's order). The destination is reached by
    // the walk and read by its descriptor: another user's link on the way fails with Backup "Cannot
    // read backups in {dir}: {link} is a symbolic link owned by another user". A destination that
    // does not exist lists as empty; one that cannot be read, or a record file that cannot be
    // opened, fails the listing (Io). A record whose summary cannot be read, or that is larger than
    // max_record_bytes(), is skipped with the warning "Failed to parse metadata file {path}:
    // {error}"; one damaged past it is listed. Hidden names are passed over. Run as root, a record that is not written_by_operator is left out with
    // the warning "Leaving out {path}: owned by another user or writable by others".
    std::vector<BackupMetadata> list_backups() const;
    // The whole record whose id is exactly `id`: "{id}.meta.json" when it holds that id, else the
    // newest record of the listing that does. A record found whose file is not one whole record
    // fails with Backup "Backup {id} has a damaged metadata file {path}: {error}". Run as root, a record of that id that is not written_by_operator fails
    // with Backup "Backup {id} is not trusted: {path} is owned by another user or writable by others".
    std::optional<BackupMetadata> find_backup(std::string_view id) const;

    // Removes "{id}.meta.json" and every entry whose name begins with "{id}.tar", with the debug
    // line "Deleted {path}" after each, in the destination reached by the walk, by its descriptor
    // (a link among them removed as a link); nothing matching is no error. The first failed removal
    // ends it (Io).
    void delete_backup(std::string_view id) const;

    // The record's archive by its exact name (archive_file_name), opened for reading; Backup
    // "Backup {id} not found" when it is not there.
    UniqueFd open_archive(const BackupMetadata& record) const;
    std::filesystem::path archive_path(const BackupMetadata& record) const;
    // Copies the record's archive to `target` (replaced atomically when it exists, mode 0600).
    void retrieve_backup(const BackupMetadata& record, const std::filesystem::path& target) const;

    bool operator==(const BackupDestination&) const = default;

private:
    Variant v_;
};

struct BackupManager {
    // The recipient file "backup.pub" of the default key directory when built with encryption on.
    std::optional<std::filesystem::path> key_file;
    std::optional<std::string> node;  // --node as typed
    BackupDestination destination;
    bool compression = true;
};

// Loads the node configuration (its error passes unchanged), then parses the destination: absent,
// the folder "backups" of the node data directory; otherwise BackupDestination::parse.
BackupManager create_backup_manager(const std::optional<std::string>& node,
                                    const std::optional<std::string>& destination, bool encrypt);

}  // namespace karvo::backup
