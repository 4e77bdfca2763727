// Reading tar.gz archives: gzip through zlib (linked in), which checks every member's CRC-32 and
// length, and the tar formats (ustar, GNU, PAX) through libarchive, opened at first use. The bytes
// come from a file, from memory, or from any source, and the entries are read one by one, so an
// archive is never held in memory unless the caller holds it.
//
//     archive::TarReader tar(archive::gunzip(archive::file_source(fd)));
//     while (auto entry = tar.next()) {
//         if (entry->type == archive::Entry::Type::File) tar.read_data([&](std::string_view piece) { ... });
//     }
//     tar.finish();  // the rest of the stream, with the gzip trailer, is checked
//
// Every failure is an IoError: of the source, of the gzip stream ("gzip: incorrect data check"),
// of the tar format (libarchive's text), or "cannot load libarchive.so.13: …".
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct archive;
struct archive_entry;

namespace karvo::archive {

// Fills `buffer` with up to `capacity` bytes and returns how many; 0 only at the end. Throws IoError.
using Source = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// A source over bytes in memory; they must outlive it.
Source memory_source(std::string_view bytes);
// A source that reads an open file descriptor (not closed by it).
Source file_source(int fd);
// The decompressed bytes of a gzip stream of one or more members. Each member's CRC-32 and length
// are checked when its end is read; a stream that ends early, or holds anything but further members
// after one, fails. A stream that inflates to more than `max_bytes` in all fails at the first byte
// past them, inflating no further: "gzip: the archive holds more than N bytes".
Source gunzip(Source compressed, std::uint64_t max_bytes = UINT64_MAX);

struct Entry {
    enum class Type { File, Directory, Symlink, Hardlink, Device, Fifo, Other };
    std::string path;  // as stored in the archive, not checked
    Type type = Type::Other;
    std::uint64_t size = 0;                // of a sparse file, its whole size, holes included
    mode_t mode = 0;                       // permission bits
    std::string link;                      // the target of a link
    std::optional<struct timespec> mtime;  // absent when the header holds none
};

// The most an entry of a release archive may hold, as much as a download may (a release's
// executables are some MB): a few bytes of gzip can announce terabytes.
inline constexpr std::uint64_t MAX_RELEASE_ENTRY_BYTES = std::uint64_t{1} << 30;  // 1 GiB
// The most a whole release archive may inflate to: one entry at its bound and as much again. gzip
// of zeros grows a thousandfold, so a download within its own bound could keep the reader inflating
// for an hour; the entries skipped before the one wanted count as much as the rest.
inline constexpr std::uint64_t MAX_RELEASE_ARCHIVE_BYTES = std::uint64_t{2} << 30;  // 2 GiB

class TarReader {
public:
    // Throws IoError, also when libarchive cannot be loaded. An entry whose header gives it more
    // than `max_entry_size` bytes (holes of a sparse one included) fails next(), unread:
    // "<path> is larger than N bytes".
    explicit TarReader(Source tar, std::uint64_t max_entry_size = UINT64_MAX);
    TarReader(const TarReader&) = delete;
    TarReader& operator=(const TarReader&) = delete;
    ~TarReader();

    // The next entry, or nothing after the last one. Throws IoError (an entry past the bound too).
    std::optional<Entry> next();
    // The data of the entry that next() returned, piece by piece, exactly its size: the holes of a
    // sparse member come as zeros. An entry not read is skipped. Throws IoError (also for data that
    // ends short of the entry's size, and for a block of a sparse member's map that ends past it:
    // "tar: <path>: a data block at byte <offset> ends past the entry's size <size>", before any
    // zero or byte of that block reaches the sink), or what the sink threw.
    void read_data(const std::function<void(std::string_view)>& sink);
    // The same with each piece's offset in the file: the holes of a sparse member are left out,
    // so a writer that seeks to each offset keeps them. A block past the size fails as above, and
    // so do blocks that overlap ("tar: <path>: overlapping data blocks").
    void read_blocks(const std::function<void(std::uint64_t offset, std::string_view)>& sink);
    // After next() returned nothing: whether the archive ended with its end-of-archive block, rather
    // than with a stream that stopped between two members (which tar readers take for the end).
    bool saw_end_marker() const { return end_marker_; }
    // Reads what is left of the source after the end of the archive, so that the source's own
    // checks (the gzip trailer) run. Throws IoError.
    void finish();

private:
    static ssize_t read_callback(struct ::archive*, void* self, const void** buffer);
    [[noreturn]] void fail();
    // The entry's data blocks at their offsets, each within a block of the entry's map (an entry
    // without one is one block of its size); `end` is set to where the data ends, holes included.
    void read_pieces(const std::function<void(std::uint64_t, std::string_view)>& sink, std::uint64_t& end);
    // The path and size of what next() returned last ("" and 0 before the first).
    std::string current_path() const;
    std::uint64_t current_size() const;

    Source source_;
    // What next() returned last, valid until the next call.
    struct ::archive_entry* current_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // what the source last gave libarchive
    std::unique_ptr<char[]> data_;    // entry data handed to a sink
    std::exception_ptr source_error_;
    struct ::archive* archive_ = nullptr;
    std::uint64_t max_entry_size_;
    bool end_marker_ = false;
};

}  // namespace karvo::archive
