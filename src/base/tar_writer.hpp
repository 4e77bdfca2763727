// A tar writer in GNU format, for archives that GNU tar, bsdtar and libarchive read back: old-GNU
// headers ("ustar  \0"), `././@LongLink` records for long names, base-256 numbers where octal does
// not reach, and old-GNU sparse members for files with holes. Only regular-file members: whatever
// else a tree holds is the caller's to leave out or to turn into one.
//
// The writer streams: headers and data go to a sink as they are made, and a member's data is
// pulled from a reader in large pieces, so memory does not grow with the archive.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.hpp"

namespace karvo::tar {

inline constexpr std::size_t kBlockSize = 512;

// One stretch of data in a file with holes; what lies between stretches reads as zeros.
struct DataRegion {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const DataRegion&) const = default;
};

struct Member {
    std::string name;           // raw bytes, "/" between components
    std::uint32_t mode = 0644;  // permission bits (07777)
    std::uint64_t uid = 0;
    std::uint64_t gid = 0;
    std::int64_t mtime = 0;  // seconds since the epoch
    std::uint64_t size = 0;  // the file's size, holes included
    // Set: a sparse member holding only these regions (in order, within `size`); the map ends with
    // a zero-length region at `size` when the file ends in a hole, as GNU tar writes it.
    bool sparse = false;
    std::vector<DataRegion> regions;

    // A regular file's member as `st` describes it: its permission bits, owner, whole seconds of
    // its modification time and size.
    static Member of_file(std::string name, const struct stat& st) {
        Member m;
        m.name = std::move(name);
        m.mode = st.st_mode & 07777;
        m.uid = st.st_uid;
        m.gid = st.st_gid;
        m.mtime = st.st_mtim.tv_sec;
        m.size = static_cast<std::uint64_t>(st.st_size);
        return m;
    }
};

// Where a member's bytes come from: like pread(2), it fills up to `size` bytes from `offset` and
// returns the count, 0 only at the end of the file. Throws IoError.
class MemberReader {
public:
    virtual ~MemberReader() = default;
    virtual std::size_t read_at(char* buf, std::size_t size, std::uint64_t offset) = 0;
};

// What the data turned out to be, against the size the header announced.
enum class Change { None, Grew, Shrank };

class TarWriter {
public:
    explicit TarWriter(ByteSink& out);

    // Writes the member's header (after a long-name record when the name is over 100 bytes) and
    // exactly the bytes it announces, padded to the block. A file that ends early is filled with
    // zeros, one that goes on past its size is cut there: the archive stays readable either way,
    // and the result says which happened. Throws IoError (of the reader or the sink).
    Change add_file(const Member& member, MemberReader& reader);

    // The two zero blocks, then out.finish().
    void finish();

    std::uint64_t bytes_written() const { return written_; }

private:
    void emit(std::string_view data);
    void pad_to_block(std::uint64_t data_bytes);
    // Copies `length` bytes from `offset`; false when the file ended before them (zeros instead).
    bool copy_data(MemberReader& reader, std::uint64_t offset, std::uint64_t length);

    ByteSink& out_;
    std::vector<char> buf_;
    std::uint64_t written_ = 0;
};

// The header blocks of a member, in archive order: a long-name record and its data blocks when the
// name needs one, the header, and the sparse extension blocks. Exposed for tests.
std::string member_headers(const Member& member);

// A number in a header field of `width` bytes: octal with a NUL after it when it fits in width-1
// digits (and is not negative), else GNU base-256 (big-endian two's complement, the first byte's
// high bit set). Exposed for tests.
void put_number(char* field, std::size_t width, std::int64_t value);
void put_unsigned(char* field, std::size_t width, std::uint64_t value);

}  // namespace karvo::tar
