// A reader of ZIP archives held in memory: the end of central directory (also ZIP64), the central
// directory, and each entry through its local header. Entries are decompressed by zlib (DEFLATE),
// our own inflater (Deflate64), libbz2, liblzma (LZMA, xz) and libzstd, all linked in, and checked
// against their CRC-32 and recorded size.
//
//     zip::Archive zip(bytes);
//     for (const zip::Entry& e : zip.entries()) {
//         zip.open(e);                        // local header, encryption, method: before any data
//         std::string data = zip.read(e);
//     }
//
// Every failure is an IoError with the reader's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::update::zip {

enum Method : std::uint16_t {
    Stored = 0,
    Deflate = 8,
    Deflate64 = 9,
    Bzip2 = 12,
    Lzma = 14,
    Zstd = 93,
    Xz = 95,
};

struct Entry {
    std::string name;  // UTF-8: as stored when flag bit 11 is set (invalid bytes replaced), else from CP437
    std::uint16_t made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint32_t external_attributes = 0;

    bool is_directory() const;
    // A symbolic link as Unix writers mark one (the mode in the upper half of the attributes).
    bool is_symlink() const;
};

// "deflated", "deflation-64-bit", "PPMd"...: the names the ZIP application note gives the methods.
std::string method_name(std::uint16_t method);

class Archive {
public:
    // Reads the directory. The bytes must outlive the archive. Throws IoError.
    explicit Archive(std::string_view bytes);

    const std::vector<Entry>& entries() const { return entries_; }

    // Checks that the entry can be read, from its headers alone: the local header, no encryption, a
    // method this reader knows. Returns its compressed data. Throws IoError.
    std::string_view open(const Entry& entry) const;
    // The entry's data, decompressed and checked against its CRC-32 and size. Throws IoError.
    std::string read(const Entry& entry) const;

private:
    void read_directory();

    std::string_view bytes_;
    std::vector<Entry> entries_;
};

// Decodes a name in code page 437, as ZIP names without the UTF-8 flag are stored.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace karvo::update::zip
