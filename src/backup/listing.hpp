// The reports of `backup list` and `backup preview`, as text ready to print.
#pragma once

#include <string>
#include <vector>

#include "backup/metadata.hpp"

namespace karvo::backup {

// "No backups found." or "Available backups:", the header, 80 × U+2500 and one row per record:
// ID left in 36, Type ("Full", …) right in 12, Size right in 10 (up to GB), Created (UTC,
// "%Y-%m-%d %H:%M:%S") right in 20, widths in code points; a longer value pushes its row right.
std::string list_report(const std::vector<BackupMetadata>& records);

// "No files in backup." or "Files in backup {id}:" and each member indented by two spaces.
std::string preview_report(const BackupMetadata& record);

}  // namespace karvo::backup
