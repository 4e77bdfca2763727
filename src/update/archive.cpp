/*
 * Finds one binary by name in a release archive held in memory and returns its contents, from
 * either a gzipped tar or a zip. The format is told from the suffix of the asset's name, and each
 * format has its own extractor. Both walk the entries in order, pass over links and directories,
 * compare the last path component with the wanted name and return the first match. An IoError from
 * the readers becomes an update error that says which stage failed and, if known, in which asset.
 */
#include "update/archive.hpp"

#include <fmt/format.h>

#include <array>

#include "base/archive.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "update/zip.hpp"

namespace karvo::update {

namespace {

struct ArchiveSuffix {
    std::string_view suffix;
    ArchiveFormat format;
};
constexpr std::array<ArchiveSuffix, 3> kArchiveSuffixes = {
    {{".tar.gz", ArchiveFormat::TarGz}, {".tgz", ArchiveFormat::TarGz}, {".zip", ArchiveFormat::Zip}}};

}  // namespace

// The comparison is case-sensitive, so "tool.ZIP" has no format.
std::optional<ArchiveFormat> archive_format(std::string_view asset_name) {
    for (const ArchiveSuffix& s : kArchiveSuffixes)
        if (asset_name.ends_with(s.suffix)) return s.format;
    return std::nullopt;
}

bool is_archive_suffix(std::string_view text) {
    for (const ArchiveSuffix& s : kArchiveSuffixes)
        if (text == s.suffix) return true;
    return false;
}

namespace {

// " in <asset>" where the archive's asset is named, so that an error names the file it read.
std::string archive_in(std::string_view asset) {
    return asset.empty() ? std::string() : fmt::format(" in {}", asset);
}

// Builds the error without throwing it, so that the throw stays visible at each call.
KarvoError failed(std::string_view what, std::string_view asset, const IoError& e) {
    return KarvoError::update(fmt::format("Failed to read {}{}: {}", what, archive_in(asset), e.message()));
}

KarvoError not_found(std::string_view binary, std::string_view asset) {
    return KarvoError::update(fmt::format("Binary {} not found in archive{}", binary,
                                          asset.empty() ? std::string() : fmt::format(" {}", asset)));
}

}  // namespace

std::optional<std::string> entry_file_name(std::string_view path) {
    // Trailing separators and "." components do not count.
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        // Only the dot is removed, and the slash before it goes on the next turn: "bin/tool/."
        // becomes "bin/tool/", then "bin/tool". A lone "." ends up empty and yields no name.
        if (path == "." || path.ends_with("/."))
            path.remove_suffix(1);
        else
            break;
    }
    const std::string_view last = path.substr(path.rfind('/') + 1);  // npos + 1 is 0
    if (last.empty() || last == "..") return std::nullopt;
    return utf8_lossy(last);
}

bool is_safe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return false;
    // Counts how far below the starting directory the path is. "a/../b" goes 1, 0, 1 and passes;
    // "a/../../b" goes 1, 0, -1 and is refused there, whatever follows.
    int depth = 0;
    while (!name.empty()) {
        const auto slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        // Doubled or trailing slashes give empty parts, which like "." do not change the depth.
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (--depth < 0) return false;
        } else {
            ++depth;
        }
    }
    return true;
}

std::string extract_binary_from_tar_gz(std::string_view bytes, std::string_view binary,
                                       std::string_view asset) {
    // Optional so that the reader can be built inside the try block and still be used after it.
    std::optional<archive::TarReader> tar;
    try {
        tar.emplace(archive::gunzip(archive::memory_source(bytes), archive::MAX_RELEASE_ARCHIVE_BYTES),
                    archive::MAX_RELEASE_ENTRY_BYTES);
    } catch (const IoError& e) {
        throw failed("entry", asset, e);
    }
    for (;;) {
        std::optional<archive::Entry> entry;
        try {
            entry = tar->next();
            if (!entry) tar->finish();  // a bad gzip trailer is a broken archive, not a missing binary
        } catch (const IoError& e) {
            throw failed("entry", asset, e);
        }
        if (!entry) throw not_found(binary, asset);
        // Links and directories carry no contents: a later regular file of that name is the binary.
        if (entry->type != archive::Entry::Type::File || entry_file_name(entry->path) != binary) continue;
        std::string data;
        try {
            tar->read_data([&](std::string_view piece) { data.append(piece); });
            // Runs before the return, so an error found after the binary's own data still fails
            // the extraction instead of handing that data out.
            tar->finish();
        } catch (const IoError& e) {
            throw failed("binary", asset, e);
        }
        return data;
    }
}

std::string extract_binary_from_zip(std::string_view bytes, std::string_view binary, std::string_view asset) {
    std::optional<zip::Archive> archive;
    try {
        archive.emplace(bytes);
    } catch (const IoError& e) {
        throw failed("zip", asset, e);
    }
    for (const zip::Entry& entry : archive->entries()) {
        try {
            // Applies to each entry reached, not just the wanted one, so an oversized file ahead
            // of the binary fails the extraction. It throws inside the try block so that the
            // handler below adds the asset's name.
            if (entry.size > archive::MAX_RELEASE_ENTRY_BYTES)
                throw IoError::custom(
                    fmt::format("{} is larger than {} bytes", entry.name, archive::MAX_RELEASE_ENTRY_BYTES));
            archive->open(entry);
        } catch (const IoError& e) {
            throw failed("entry", asset, e);
        }
        // An entry with an unsafe name is skipped rather than reported; if it was the only
        // candidate, the result is the not-found error.
        if (!is_safe_entry_name(entry.name) || entry.is_directory() || entry.is_symlink()) continue;
        // A path without a usable file name gives nullopt, which compares unequal to any name and
        // is skipped too.
        if (entry_file_name(entry.name) != binary) continue;
        try {
            return archive->read(entry);
        } catch (const IoError& e) {
            throw failed("binary", asset, e);
        }
    }
    throw not_found(binary, asset);
}

}  // namespace karvo::update
