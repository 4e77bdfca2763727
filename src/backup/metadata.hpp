// The record of one stored backup and its file "{id}.meta.json".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace karvo::backup {

enum class BackupType { Full, Incremental, Config, Keys };

// "full", "incremental", "config", "keys": in files, ids and log lines.
std::string_view backup_type_text(BackupType type);
// "Full", "Incremental", "Config", "Keys": in reports.
std::string_view backup_type_name(BackupType type);
// Exact and case-sensitive on the text form.
std::optional<BackupType> parse_backup_type(std::string_view text);

struct BackupMetadata {
    std::string id;
    BackupType backup_type = BackupType::Full;
    std::string node_id;
    SystemTime created_at{};
    std::uint64_t size_bytes = 0;
    bool encrypted = false;
    bool compressed = true;
    std::string checksum;
    std::optional<std::string> parent_id;
    std::vector<std::string> files;

    bool operator==(const BackupMetadata&) const = default;
};

// The stored archive's file name: "{id}.tar.gz", with ".age" when encrypted.
std::string archive_file_name(const BackupMetadata& record);

// The file's text: ten keys in field order, two-space indentation, no final line feed; texts that
// are not valid UTF-8 have each bad sequence replaced by U+FFFD.
std::string metadata_to_json(const BackupMetadata& record);

// The most a record's text may hold, the same for the writer and the readers: MAX_DATA_FILE_BYTES.
// Creation could write any size, and a record no reader takes is a backup no command finds again.
std::size_t max_record_bytes();
// Test seam: lowers the bound for the writer and the readers alike; 0 puts MAX_DATA_FILE_BYTES back.
void set_max_record_bytes_for_tests(std::size_t bytes);

// Backup "Backup {id} lists too many files: its metadata would be larger than {bound} bytes, the most
// a backup record may hold".
[[noreturn]] void refuse_oversized_record(std::string_view id);

// The length of metadata_to_json's text of a record, added up as its files are named, so that a
// creation stops at the first member that would take its record past max_record_bytes(). The fields
// known only at the end (size, checksum, time) count at their shortest: the sum never passes the
// final text's length, which the store checks again.
class RecordSize {
public:
    // `record`'s id, type, node and flags; its files and the other fields are not read.
    explicit RecordSize(const BackupMetadata& record);
    // One more file, named as the record lists it.
    void add(std::string_view name);
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t bytes_ = 0;
    bool any_ = false;
};

// A metadata file that cannot be read as a record; the message ends with " at line L column C".
class MetadataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The strict reader: one object, its keys in any order, unknown keys ignored, every key but
// "parent_id" (absent or null) required; a key given twice, a value of the wrong type or range,
// an unknown backup type, an id that is not a plain file-name stem (empty, beginning with ".",
// holding "/" or NUL) or trailing text is refused. Throws MetadataError.
BackupMetadata metadata_from_json(std::string_view text);

// A record's summary: every field but "files", which stays empty. karvo writes "files" last, so the
// summary ends where that key begins, a few hundred bytes into a file whose list may hold megabytes;
// a record of another order is read on (a list met before the rest checked and dropped, a
// "parent_id" after it left unset). What stands past the summary is not looked at: a record damaged
// there still has one. `text` is the file's first bytes, `whole` whether they are all of it; nullopt
// when more are needed. Throws MetadataError as metadata_from_json for what it reads.
std::optional<BackupMetadata> metadata_summary_from_json(std::string_view text, bool whole);

}  // namespace karvo::backup
