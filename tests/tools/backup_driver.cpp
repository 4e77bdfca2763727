// Drives the backup library from a test, for what no built command reaches yet:
//   backup_driver encrypt IN OUT RECIPIENT_FILE     -> encrypt_file
//   backup_driver decrypt IN OUT IDENTITY_FILE      -> decrypt_file
//   backup_driver store DEST ARCHIVE NAME META_FILE -> store_backup of the record in META_FILE
//   backup_driver write-meta ID TYPE NODE NANOS SIZE ENCRYPTED COMPRESSED CHECKSUM PARENT|- [FILE...]
//                                                   -> the metadata file's text on standard output
// A failure prints "ERROR: <kind>: <message>" on standard error and exits 1. Log events go to
// standard error, filtered by KARVO_LOG (default: info).
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "backup/destinations.hpp"
#include "backup/encryption.hpp"
#include "backup/metadata.hpp"
#include "base/bounded_read.hpp"
#include "driver_main.hpp"

namespace {

using namespace karvo;

int usage() {
    std::fputs(
        "usage: backup_driver encrypt IN OUT KEYFILE | decrypt IN OUT KEYFILE | store DEST ARCHIVE NAME META "
        "|\n"
        "       write-meta ID TYPE NODE NANOS SIZE ENCRYPTED COMPRESSED CHECKSUM PARENT|- [FILE...]\n",
        stderr);
    return 2;
}

int run(int argc, char** argv) {
    const std::string_view mode = argv[1];
    if (mode == "encrypt" && argc == 5) {
        backup::encrypt_file(argv[2], argv[3], argv[4]);
        return 0;
    }
    if (mode == "decrypt" && argc == 5) {
        backup::decrypt_file(argv[2], argv[3], argv[4]);
        return 0;
    }
    if (mode == "store" && argc == 6) {
        const backup::BackupMetadata record =
            backup::metadata_from_json(read_regular_file(argv[5], MAX_DATA_FILE_BYTES));
        backup::BackupDestination::parse(argv[2]).store_backup(argv[3], argv[4], record);
        return 0;
    }
    if (mode == "write-meta" && argc >= 11) {
        backup::BackupMetadata r;
        r.id = argv[2];
        auto type = backup::parse_backup_type(argv[3]);
        if (!type) return usage();
        r.backup_type = *type;
        r.node_id = argv[4];
        r.created_at = SystemTime(std::chrono::nanoseconds(std::stoll(argv[5])));
        r.size_bytes = std::stoull(argv[6]);
        r.encrypted = std::string_view(argv[7]) == "true";
        r.compressed = std::string_view(argv[8]) == "true";
        r.checksum = argv[9];
        if (std::string_view(argv[10]) != "-") r.parent_id = argv[10];
        for (int i = 11; i < argc; ++i) r.files.emplace_back(argv[i]);
        const std::string text = backup::metadata_to_json(r);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    return karvo::tools::run_driver([&] { return run(argc, argv); });
}
