/*
 * Hashes stored archives and compares each digest with the checksum in its record. Both entry
 * points end in check(): verify_backup looks up one record and lets errors reach its caller, while
 * verify_all_backups goes through it for each listed id and turns a KarvoError into a failed
 * entry.
 */
#include "backup/verify.hpp"

#include <fmt/format.h>

#include "backup/backup.hpp"
#include "base/log.hpp"
#include "base/printable.hpp"
#include "base/utf8.hpp"

namespace karvo::backup {

namespace {

constexpr std::string_view kVerifyLog = "karvo_backup::verify";

bool check(const BackupManager& manager, const BackupMetadata& record) {
    const UniqueFd fd = manager.destination.open_archive(record);
    const std::string computed = compute_checksum(fd.get());
    const std::string id = utf8_lossy(record.id);
    // Compared as text, so the same digest in another letter case would count as a mismatch.
    if (computed == record.checksum) {
        log::info(kVerifyLog, fmt::format("Backup {} verified successfully", id));
        return true;
    }
    log::error(kVerifyLog, fmt::format("Backup {} checksum mismatch! Expected: {}, Got: {}", id,
                                       utf8_lossy(record.checksum), computed));
    return false;
}

}  // namespace

std::string VerificationReport::text() const {
    std::string out = "Verification Report\n";
    // Appended as a string because U+2500 takes three bytes in UTF-8: 21 columns, 63 bytes.
    for (int i = 0; i < 21; ++i) out += "\u2500";
    out += fmt::format("\nTotal: {}\nPassed: {}\nFailed: {}\n", total, passed, failed.size());
    if (!failed.empty()) {
        out += "\nFailed backups:\n";
        for (const std::string& id : failed) out += "  - " + printable(id) + "\n";
    }
    return out;
}

bool verify_backup(const BackupManager& manager, std::string_view id) {
    log::info(kVerifyLog, "Verifying backup: " + utf8_lossy(id));
    const std::optional<BackupMetadata> record = manager.destination.find_backup(id);
    if (!record) throw KarvoError::backup(fmt::format("Backup {} not found", utf8_lossy(id)));
    return check(manager, *record);
}

VerificationReport verify_all_backups(const BackupManager& manager) {
    VerificationReport report;
    const std::vector<BackupMetadata> records = manager.destination.list_backups();
    report.total = records.size();
    for (const BackupMetadata& r : records) {
        // The try sits inside the loop so that one KarvoError costs one backup; an exception of
        // another type ends the run without a report.
        try {
            // The listing holds summaries: each record is read whole, as a restore would read it.
            if (verify_backup(manager, r.id)) {
                ++report.passed;
                continue;
            }
        } catch (const KarvoError& e) {
            log::warn(kVerifyLog, fmt::format("Failed to verify {}: {}", utf8_lossy(r.id), e.message()));
        }
        // Reached after a mismatch or a caught error, so passed plus failed.size() equals total:
        // three backups with one mismatch and one error give 1 and 2.
        report.failed.push_back(r.id);
    }
    return report;
}

}  // namespace karvo::backup
