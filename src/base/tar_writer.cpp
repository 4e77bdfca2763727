/*
 * Builds GNU tar members and streams them to a sink. The header bytes of a member are made whole
 * in memory first, then its data is pulled from the reader through one reused buffer and padded to
 * a block. Since the size goes out before the data, the copy must deliver exactly that many bytes
 * whatever the file does meanwhile, and the result reports a mismatch. Members go out one after
 * another, and finish comes last, once.
 */
#include "base/tar_writer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace karvo::tar {

namespace {

// Field offsets of the old-GNU header.
constexpr std::size_t kName = 0, kNameSize = 100;
constexpr std::size_t kMode = 100, kUid = 108, kGid = 116, kIdSize = 8;
constexpr std::size_t kSize = 124, kMtime = 136, kNumberSize = 12;
constexpr std::size_t kChecksum = 148, kChecksumSize = 8;
constexpr std::size_t kTypeflag = 156;
constexpr std::size_t kMagic = 257;   // "ustar  \0": magic and version of the old GNU format
constexpr std::size_t kSparse = 386;  // four (offset, length) pairs of 12 bytes each
constexpr std::size_t kIsExtended = 482;
constexpr std::size_t kRealSize = 483;
constexpr std::size_t kHeaderRegions = 4;
// An extension block: 21 pairs, then its own "more follow" byte.
constexpr std::size_t kExtensionRegions = 21;
constexpr std::size_t kExtensionIsExtended = 504;

constexpr std::string_view kLongLinkName = "././@LongLink";
constexpr std::size_t kCopyBuffer = 1 << 20;

// Two blocks serve both uses: a part of one pads a member, and the whole is the end mark of the
// archive.
const char kZeros[kBlockSize * 2] = {};

using Block = std::array<char, kBlockSize>;

void put_octal(char* field, std::size_t width, std::uint64_t value) {
    // width-1 digits with leading zeros, then NUL.
    field[width - 1] = '\0';
    for (std::size_t i = width - 1; i-- > 0;) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

// One byte of the field is the NUL and each other byte holds three bits: a width of 8 takes values
// up to 2097151, a width of 12 those below 8 GiB. The test for 64 bits avoids a shift by the full
// width of the type, which is undefined.
bool fits_octal(std::uint64_t value, std::size_t width) {
    const std::size_t bits = 3 * (width - 1);
    return bits >= 64 || value < (std::uint64_t{1} << bits);
}

void put_base256(char* field, std::size_t width, std::uint64_t twos_complement, bool negative) {
    for (std::size_t i = width; i-- > 0;) {
        field[i] = static_cast<char>(twos_complement & 0xff);
        // The shift brings in ones from the top for a negative number, so fields wider than eight
        // bytes are sign-extended: -1 fills all 12 bytes with 0xff.
        twos_complement =
            negative ? (twos_complement >> 8) | (std::uint64_t{0xff} << 56) : twos_complement >> 8;
    }
    // A positive number has room to spare in the first byte, which takes the marker bit; a negative
    // one has it set already (all ones above the value).
    field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
}

void finish_header(Block& b, char typeflag) {
    b[kTypeflag] = typeflag;
    std::memcpy(&b[kMagic], "ustar  ", 8);  // with its NUL: the old-GNU magic and version
    // The sum is taken with its own field read as spaces, so every other field must be set before
    // this function is called. It adds at most 512 * 255 = 130560, which fits six octal digits.
    std::memset(&b[kChecksum], ' ', kChecksumSize);
    unsigned sum = 0;
    for (char c : b) sum += static_cast<unsigned char>(c);
    // Six octal digits, NUL, space: what GNU tar writes.
    put_octal(&b[kChecksum], 7, sum);
    b[kChecksum + 7] = ' ';
}

void put_region(char* at, const DataRegion& r) {
    put_unsigned(at, kNumberSize, r.offset);
    put_unsigned(at + kNumberSize, kNumberSize, r.length);
}

// The bytes that follow the headers, before padding. For a sparse member the holes are left out,
// so this is smaller than the file's size whenever there are any; the header's size field and the
// padding must both use this count.
std::uint64_t stored_size(const Member& m) {
    if (!m.sparse) return m.size;
    std::uint64_t total = 0;
    for (const DataRegion& r : m.regions) total += r.length;
    return total;
}

void append(std::string& out, const Block& b) { out.append(b.data(), b.size()); }

}  // namespace

void put_unsigned(char* field, std::size_t width, std::uint64_t value) {
    if (fits_octal(value, width)) {
        put_octal(field, width, value);
    } else {
        put_base256(field, width, value, false);
    }
}

void put_number(char* field, std::size_t width, std::int64_t value) {
    if (value >= 0) {
        put_unsigned(field, width, static_cast<std::uint64_t>(value));
    } else {
        put_base256(field, width, static_cast<std::uint64_t>(value), true);
    }
}

std::string member_headers(const Member& m) {
    std::string out;
    // A name of exactly 100 bytes still fits, filling the field without a NUL.
    if (m.name.size() > kNameSize) {
        // GNU tar's long-name record: the whole name with its NUL as the data of a private member.
        Block link{};
        std::memcpy(&link[kName], kLongLinkName.data(), kLongLinkName.size());
        put_unsigned(&link[kMode], kIdSize, 0644);
        put_unsigned(&link[kUid], kIdSize, 0);
        put_unsigned(&link[kGid], kIdSize, 0);
        put_unsigned(&link[kSize], kNumberSize, m.name.size() + 1);
        put_unsigned(&link[kMtime], kNumberSize, 0);
        finish_header(link, 'L');
        append(out, link);
        out.append(m.name);
        // The count is never zero, so the NUL is there even when the name fills its blocks: 511
        // bytes get one zero, 512 bytes get a further block of 512.
        out.append(kBlockSize - m.name.size() % kBlockSize, '\0');  // the NUL, then padding
    }

    Block h{};
    std::memcpy(&h[kName], m.name.data(), std::min(m.name.size(), kNameSize));
    put_unsigned(&h[kMode], kIdSize, m.mode & 07777);
    put_unsigned(&h[kUid], kIdSize, m.uid);
    put_unsigned(&h[kGid], kIdSize, m.gid);
    put_unsigned(&h[kSize], kNumberSize, stored_size(m));
    put_number(&h[kMtime], kNumberSize, m.mtime);
    std::vector<Block> extensions;
    if (m.sparse) {
        put_unsigned(&h[kRealSize], kNumberSize, m.size);
        const std::size_t n = m.regions.size();
        for (std::size_t i = 0; i < std::min(n, kHeaderRegions); ++i)
            put_region(&h[kSparse + i * 2 * kNumberSize], m.regions[i]);
        h[kIsExtended] = n > kHeaderRegions ? 1 : 0;
        // With 30 regions, four stand in the header, 21 in a first extension whose flag is 1, and
        // the last five in a second whose flag is 0.
        for (std::size_t first = kHeaderRegions; first < n; first += kExtensionRegions) {
            Block& e = extensions.emplace_back();
            e.fill(0);
            const std::size_t count = std::min(n - first, kExtensionRegions);
            for (std::size_t i = 0; i < count; ++i) put_region(&e[i * 2 * kNumberSize], m.regions[first + i]);
            e[kExtensionIsExtended] = first + count < n ? 1 : 0;
        }
    }
    finish_header(h, m.sparse ? 'S' : '0');
    append(out, h);
    for (const Block& e : extensions) append(out, e);
    return out;
}

TarWriter::TarWriter(ByteSink& out) : out_(out), buf_(kCopyBuffer) {}

void TarWriter::emit(std::string_view data) {
    out_.write(data);
    written_ += data.size();
}

void TarWriter::pad_to_block(std::uint64_t data_bytes) {
    const std::size_t rest = data_bytes % kBlockSize;
    if (rest != 0) emit(std::string_view(kZeros, kBlockSize - rest));
}

bool TarWriter::copy_data(MemberReader& reader, std::uint64_t offset, std::uint64_t length) {
    bool complete = true;
    while (length > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf_.size()));
        // Once the reader has reported the end it is not asked again: the buffer is zeroed a
        // single time and sent until the length is used up. A short read is no end; the loop goes
        // on from where it stopped.
        std::size_t got = complete ? reader.read_at(buf_.data(), want, offset) : 0;
        if (got == 0) {
            if (complete) std::fill(buf_.begin(), buf_.end(), '\0');
            complete = false;
            got = want;
        }
        emit(std::string_view(buf_.data(), got));
        offset += got;
        length -= got;
    }
    return complete;
}

Change TarWriter::add_file(const Member& member, MemberReader& reader) {
    // The map is checked before anything is written, so a refused member leaves the archive as it
    // was. Regions may touch but not overlap, and an empty one at the very end passes.
    if (member.sparse) {
        std::uint64_t end = 0;
        for (const DataRegion& r : member.regions) {
            if (r.offset < end || r.offset + r.length > member.size)
                throw std::invalid_argument("tar: sparse regions out of order or beyond the file");
            end = r.offset + r.length;
        }
    }
    emit(member_headers(member));

    bool complete = true;
    if (member.sparse) {
        // The copy stands before the && so that it still runs for the regions after one that fell
        // short; skipping them would leave the archive shorter than the header says.
        for (const DataRegion& r : member.regions)
            complete = copy_data(reader, r.offset, r.length) && complete;
    } else {
        complete = copy_data(reader, 0, member.size);
    }
    pad_to_block(stored_size(member));
    if (!complete) return Change::Shrank;
    // One byte read at the announced size tells whether the file has grown; it is not written.
    char probe;
    return reader.read_at(&probe, 1, member.size) > 0 ? Change::Grew : Change::None;
}

void TarWriter::finish() {
    emit(std::string_view(kZeros, sizeof kZeros));
    out_.finish();
}

}  // namespace karvo::tar
