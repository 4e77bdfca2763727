// Backup verification: the stored archive's SHA-256 against the checksum its record holds. Reads
// the stored file in place, by its exact name, and needs no key (the checksum is that of the file
// as stored, encrypted or not).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/destinations.hpp"
#include "backup/metadata.hpp"

namespace karvo::backup {

struct VerificationReport {
    std::uint64_t total = 0;
    std::uint64_t passed = 0;
    std::vector<std::string> failed;  // ids, in the order verified

    // "Verification Report", 21 × U+2500, "Total: n", "Passed: n", "Failed: n", and when any failed
    // an empty line, "Failed backups:" and "  - {id}" per id; every line ends with a line feed.
    std::string text() const;
};

// "Verifying backup: {id}" (info), then the whole record whose id is exactly `id` (find_backup: Backup
// "Backup {id} not found", or its damaged metadata file), then hashes the record's stored archive
// (Backup "Backup {id} not found" when it is not there, Io when it cannot be read) and compares:
// "Backup {id} verified successfully" (info) and true, or "Backup {id} checksum mismatch! Expected:
// {recorded}, Got: {computed}" (error) and false.
bool verify_backup(const BackupManager& manager, std::string_view id);

// Every backup the destination lists, newest first, each verified by verify_backup. A backup whose
// verification fails with an error (a record damaged past the summary the listing reads among them)
// counts as failed, after "Failed to verify {id}: {error}" (warn).
VerificationReport verify_all_backups(const BackupManager& manager);

}  // namespace karvo::backup
