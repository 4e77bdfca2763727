/*
 * Builds each report as one string in memory and returns it without printing. The list report
 * sends its header and its records through the same row helper, so column widths are stated once,
 * and ids and file names pass through printable() before they join the text. Widths are measured
 * in UTF-8 steps instead of bytes, so a multi-byte character takes one column.
 */
#include "backup/listing.hpp"

#include <fmt/format.h>

#include "base/out_of_memory.hpp"
#include "base/printable.hpp"
#include "base/process.hpp"
#include "ui/output.hpp"

namespace karvo::backup {

namespace {

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    while (!text.empty()) {
        text.remove_prefix(utf8_step(text).length);
        ++n;
    }
    return n;
}

std::string padding(std::string_view text, std::size_t width) {
    const std::size_t n = code_points(text);
    // The comparison comes before the subtraction because both values are unsigned: a 40-character
    // id in a 36-wide column would otherwise wrap to a huge count.
    return std::string(n < width ? width - n : 0, ' ');
}

std::string row(std::string_view id, std::string_view type, std::string_view size, std::string_view created) {
    return fmt::format("{}{} {}{} {}{} {}{}\n", id, padding(id, 36), padding(type, 12), type,
                       padding(size, 10), size, padding(created, 20), created);
}

}  // namespace

std::string list_report(const std::vector<BackupMetadata>& records) {
    if (records.empty()) return "No backups found.\n";
    std::string out = "Available backups:\n";
    out += row("ID", "Type", "Size", "Created");
    for (int i = 0; i < 80; ++i) out += "\u2500";
    out += "\n";
    for (const BackupMetadata& r : records) {
        out += row(printable(r.id), backup_type_name(r.backup_type),
                   ui::format_size(r.size_bytes, ui::SizeUnit::GB),
                   format_utc(r.created_at, "%Y-%m-%d %H:%M:%S"));
    }
    return out;
}

std::string preview_report(const BackupMetadata& record) {
    const Activity activity("listing the backup's files");
    if (record.files.empty()) return "No files in backup.\n";
    std::string out = "Files in backup " + printable(record.id) + ":\n";
    for (const std::string& f : record.files) out += "  " + printable(f) + "\n";
    return out;
}

}  // namespace karvo::backup
