// Taking a component's executable out of a release archive held in memory. Both formats look for
// the entry by its file name alone, wherever it lies, and the first match wins; nothing is written.
// Every failure is KarvoError::update: "Failed to read zip: <error>" (the ZIP directory),
// "Failed to read entry: <error>" (an entry that cannot be read or opened before the match),
// "Failed to read binary: <error>" (the matching entry's data, its checksum, the gzip trailer) and
// "Binary <binary> not found in archive"; with the asset named, each says which (" in <asset>",
// "not found in archive <asset>"). A tar.gz inflates to at most MAX_RELEASE_ARCHIVE_BYTES,
// the entries skipped before the match and the rest after it included; past them it fails where it
// is ("gzip: the archive holds more than N bytes").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace karvo::update {

// The release archives read here, told by the asset's name: ".tar.gz" or ".tgz" a tar.gz archive,
// ".zip" a ZIP archive; nullopt for any other name. The one list of them: the asset rule takes
// only these (or a bare executable) for the program.
enum class ArchiveFormat { TarGz, Zip };
std::optional<ArchiveFormat> archive_format(std::string_view asset_name);
// Whether `text` is one of those suffixes whole (".tar.gz", not "-debug.tar.gz").
bool is_archive_suffix(std::string_view text);

std::string extract_binary_from_tar_gz(std::string_view archive, std::string_view binary,
                                       std::string_view asset = {});
std::string extract_binary_from_zip(std::string_view archive, std::string_view binary,
                                    std::string_view asset = {});

// The last component of an entry path, trailing "/" and "." not counting, as UTF-8 with invalid
// bytes replaced; nothing for a path that ends in ".." or is the root alone.
std::optional<std::string> entry_file_name(std::string_view path);

// A ZIP entry name as a safe relative path: nothing when it holds a NUL, is absolute, or climbs above
// the top with "..". Returns the name unchanged otherwise.
bool is_safe_entry_name(std::string_view name);

}  // namespace karvo::update
