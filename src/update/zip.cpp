/*
 * Parses ZIP structures from a byte view and unpacks single entries. Constructing an Archive runs
 * read_directory(), which finds the end record from the back, follows a ZIP64 locator if there is
 * one, and turns each central header into an Entry. read() then goes through open(), which checks
 * the local header and returns a view of the compressed bytes, and hands that view to the decoder
 * for the method. The streaming decoders write through Output, which holds them to the recorded
 * size, and read() compares the CRC-32 last. Bytes does unchecked reads, so callers test ranges
 * first; errors leave through fail().
 */
#include "update/zip.hpp"

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "update/deflate64.hpp"

namespace karvo::update::zip {

namespace {

// Signatures as Bytes::u32 yields them: the file bytes 50 4b 05 06 read little-endian give
// 0x06054b50.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// Sizes of the fixed parts only; names, extra fields and comments follow them and are measured
// from length fields inside each record.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;

// Being noreturn, it lets a function with a return value end in a call to it.
[[noreturn]] void fail(const std::string& what) { throw IoError::custom(what); }

// Little-endian fields at checked offsets of the archive.
class Bytes {
public:
    explicit Bytes(std::string_view b) : b_(b) {}
    std::size_t size() const { return b_.size(); }
    // Compares by subtraction because at + n could wrap: offsets from ZIP64 fields may be near
    // 2^64. Once at <= size holds, size - at cannot go below zero.
    bool has(std::uint64_t at, std::uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
    std::uint16_t u16(std::size_t at) const {
        return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8);
    }
    std::uint32_t u32(std::size_t at) const {
        return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
    }
    std::uint64_t u64(std::size_t at) const {
        return u32(at) | static_cast<std::uint64_t>(u32(at + 4)) << 32;
    }
    std::string_view sub(std::size_t at, std::size_t n) const { return b_.substr(at, n); }

private:
    // The cast to unsigned char stops a byte such as 0xFF from being sign-extended where char is
    // signed, which would spoil the OR in u16(). There is no bounds check here.
    std::uint32_t byte(std::size_t at) const { return static_cast<unsigned char>(b_[at]); }
    std::string_view b_;
};

// The ZIP64 extended information of a central header: each value that is saturated in the header
// comes from the extra field, in this order.
void apply_zip64_extra(std::string_view extra, Entry& e, bool need_size, bool need_csize, bool need_offset) {
    const Bytes x(extra);
    std::size_t at = 0;
    // Walks blocks of a 2-byte id, a 2-byte length and that many bytes. A tail of fewer than 4
    // bytes ends the walk without an error.
    while (x.has(at, 4)) {
        const std::uint16_t id = x.u16(at);
        const std::uint16_t len = x.u16(at + 2);
        if (!x.has(at + 4, len)) fail("truncated extra field");
        if (id == kZip64ExtraId) {
            std::size_t p = at + 4;
            const std::size_t end = p + len;
            auto next = [&](std::uint64_t& v) {
                // Only saturated values are stored, so the position depends on the flags: if just
                // the offset is needed, it is the first 8 bytes of the block, not the third value.
                if (p + 8 > end) fail("truncated ZIP64 extra field");
                v = x.u64(p);
                p += 8;
            };
            if (need_size) next(e.size);
            if (need_csize) next(e.compressed_size);
            if (need_offset) next(e.local_header_offset);
            // The first ZIP64 block settles the matter; later blocks are not looked at.
            return;
        }
        at += 4 + len;
    }
    // Without the block, 0xFFFFFFFF would be taken for a real size or offset.
    if (need_size || need_csize || need_offset) fail("missing ZIP64 extra field");
}

// Indexed by the byte minus 0x80, so the order of the entries matters; lower bytes are ASCII and
// are not looked up.
constexpr std::array<char16_t, 128> kCp437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// ---------------------------------------------------------------------------------------------
// Decompression into a buffer that may not grow past the recorded size (one byte more is let in, so
// that a longer stream is told apart from one that ends exactly there).

class Output {
public:
    explicit Output(std::uint64_t size) : size_(size) {
        // The recorded size is outside input: room grows as data comes, from a modest start.
        data_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, 64u << 20)));
    }
    // Room for the next piece; nothing when the limit is reached.
    std::pair<char*, std::size_t> space() {
        const std::uint64_t allowed = size_ + 1 - produced_;
        // Pieces of at most 1 MiB fit the 32-bit output counters of zlib and libbz2.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(allowed, 1u << 20));
        // Growing may move the buffer, so a pointer from an earlier call is dead; the decoders ask
        // again on every round.
        if (data_.size() < produced_ + n) data_.resize(produced_ + n);
        return {data_.data() + produced_, n};
    }
    // Must follow each space() with the number of bytes really written. With a recorded size of
    // 10, space() offers an 11th byte, and a decoder that fills it fails here.
    void commit(std::size_t n) {
        produced_ += n;
        if (produced_ > size_) fail("data larger than its recorded size");
    }
    std::string finish() {
        if (produced_ < size_) fail("data shorter than its recorded size");
        // space() enlarges the string before anything is written, so the unused tail is cut off.
        // The string is then moved out, which makes this the last call on the object.
        data_.resize(produced_);
        return std::move(data_);
    }

private:
    std::uint64_t size_;
    std::uint64_t produced_ = 0;
    std::string data_;
};

// Feeds a library's avail_in-style counter in pieces it can hold.
template <typename Count>
Count feed(std::string_view& rest) {
    // Returns the length of the next piece and leaves `rest` as it is; the caller must remove that
    // prefix itself. At 1 GiB a piece, the count fits a 32-bit field, and a 3 GiB entry goes in as
    // three pieces.
    const std::size_t n = std::min<std::size_t>(rest.size(), std::size_t{1} << 30);
    return static_cast<Count>(n);
}

std::string inflate(std::string_view in, std::uint64_t size) {
    z_stream z{};
    // Negative window bits select raw DEFLATE, as ZIP entries carry no zlib header or checksum.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) fail("deflate: cannot start the decoder");
    // Made only after a successful start, so that inflateEnd runs on each later exit, including
    // the exceptions from fail() and commit().
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    Output out(size);
    std::string_view rest = in;
    for (;;) {
        if (z.avail_in == 0) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
            z.avail_in = feed<uInt>(rest);
            rest.remove_prefix(z.avail_in);
        }
        auto [p, n] = out.space();
        z.next_out = reinterpret_cast<Bytef*>(p);
        z.avail_out = static_cast<uInt>(n);
        // The leading :: is needed to reach zlib's function; the plain name would find this one.
        const int rc = ::inflate(&z, Z_NO_FLUSH);
        out.commit(n - z.avail_out);
        if (rc == Z_STREAM_END) return out.finish();
        // Z_BUF_ERROR only says that no progress was possible. It is final when no input is left;
        // otherwise the next round supplies more.
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && rest.empty()) fail("deflate: unexpected end of data");
        // zlib does not set msg for every error, hence the fallback text.
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            fail(std::string("deflate: ") + (z.msg ? z.msg : "corrupt data"));
    }
}

std::string bunzip2(std::string_view in, std::uint64_t size) {
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) fail("bzip2: cannot start the decoder");
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&s, BZ2_bzDecompressEnd);
    Output out(size);
    std::string_view rest = in;
    for (;;) {
        if (s.avail_in == 0) {
            s.next_in = const_cast<char*>(rest.data());
            s.avail_in = feed<unsigned>(rest);
            rest.remove_prefix(s.avail_in);
        }
        auto [p, n] = out.space();
        s.next_out = p;
        s.avail_out = static_cast<unsigned>(n);
        const int rc = BZ2_bzDecompress(&s);
        out.commit(n - s.avail_out);
        if (rc == BZ_STREAM_END) return out.finish();
        if (rc != BZ_OK) fail(rc == BZ_DATA_ERROR_MAGIC ? "bzip2: not bzip2 data" : "bzip2: corrupt data");
        // libbz2 has no code for running dry and keeps returning BZ_OK. Input used up with output
        // room to spare means the stream was cut short; a full buffer may just mean that more
        // decoded data is waiting.
        if (s.avail_in == 0 && rest.empty() && s.avail_out != 0) fail("bzip2: unexpected end of data");
    }
}

const char* lzma_error(lzma_ret rc) {
    switch (rc) {
        case LZMA_MEM_ERROR:
            return "out of memory";
        case LZMA_FORMAT_ERROR:
            return "not xz data";
        case LZMA_OPTIONS_ERROR:
            return "unsupported options";
        case LZMA_DATA_ERROR:
            return "corrupt data";
        case LZMA_BUF_ERROR:
            return "unexpected end of data";
        default:
            return "decoder error";
    }
}

std::string run_lzma(lzma_stream& s, std::string_view in, std::uint64_t size, const char* what) {
    // Takes over a stream the caller has already started and ends it on every exit, so callers
    // must not call lzma_end themselves.
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
    Output out(size);
    std::string_view rest = in;
    for (;;) {
        if (s.avail_in == 0) {
            s.next_in = reinterpret_cast<const std::uint8_t*>(rest.data());
            // avail_in is a size_t here, so the whole input goes in at once, without feed().
            s.avail_in = rest.size();
            rest = {};
        }
        auto [p, n] = out.space();
        s.next_out = reinterpret_cast<std::uint8_t*>(p);
        s.avail_out = n;
        // A truncated stream ends the loop because liblzma returns LZMA_BUF_ERROR when two calls
        // in a row make no progress; the first of them still gives LZMA_OK.
        const lzma_ret rc = lzma_code(&s, s.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        out.commit(n - s.avail_out);
        if (rc == LZMA_STREAM_END) return out.finish();
        if (rc != LZMA_OK) fail(fmt::format("{}: {}", what, lzma_error(rc)));
    }
}

// The ZIP form of LZMA: a version (2 bytes), the size of the properties (2 bytes, 5) and the
// properties, then a raw LZMA1 stream that may or may not end with an end marker.
std::string unlzma(std::string_view in, std::uint64_t size) {
    if (in.size() < 4) fail("lzma: truncated header");
    const Bytes b(in);
    const std::uint16_t props_size = b.u16(2);
    // The size check comes before the decode below, which reads five bytes from offset 4: at least
    // 9 bytes are needed.
    if (props_size != 5 || in.size() < 4u + props_size) fail("lzma: invalid header");
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const std::uint8_t*>(in.data() + 4),
                               5) != LZMA_OK)
        fail("lzma: invalid properties");
    // With no allocator given, liblzma takes the options from malloc, so they are released with
    // free. They stay alive until the function returns, past the decoder's start.
    std::unique_ptr<void, void (*)(void*)> options(filters[0].options, std::free);
    auto* lz = static_cast<lzma_options_lzma*>(filters[0].options);
    // The properties are decoded under the plain LZMA1 id; the extended id is then needed because
    // only it accepts a known uncompressed size, which lets a stream without an end marker finish.
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    lz->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // liblzma keeps this 64-bit size as two 32-bit halves, which the macro fills in.
    lzma_set_ext_size(*lz, size);
    // The decoder allocates the dictionary the properties declare (up to 4 GiB) at once, but it
    // never looks back further than the data it has produced: no more than the recorded size is
    // needed, and a tiny entry declaring a huge dictionary (found by fuzzing) costs no more.
    lz->dict_size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(lz->dict_size, std::max<std::uint64_t>(size, LZMA_DICT_SIZE_MIN)));
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK) fail("lzma: cannot start the decoder");
    // The raw stream starts after the header, at byte 4 + 5 = 9.
    return run_lzma(s, in.substr(4 + props_size), size, "lzma");
}

std::string unxz(std::string_view in, std::uint64_t size) {
    lzma_stream s = LZMA_STREAM_INIT;
    // UINT64_MAX switches the memory limit off, and flags of 0 decode a single .xz stream, without
    // concatenation.
    if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK) fail("xz: cannot start the decoder");
    return run_lzma(s, in, size, "xz");
}

std::string unzstd(std::string_view in, std::uint64_t size) {
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!ctx) fail("zstd: cannot start the decoder");
    Output out(size);
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    std::size_t pending = 1;  // ZSTD_decompressStream's hint; 0 once a frame is complete
    for (;;) {
        auto [p, n] = out.space();
        ZSTD_outBuffer output{p, n, 0};
        pending = ZSTD_decompressStream(ctx.get(), &output, &input);
        if (ZSTD_isError(pending)) fail(std::string("zstd: ") + ZSTD_getErrorName(pending));
        out.commit(output.pos);
        // Both conditions are needed: a hint of 0 with input left means another frame follows, and
        // its output is appended to the same data.
        if (input.pos == input.size && pending == 0) return out.finish();
        // With the input gone, spare output room shows that the decoder has nothing more to flush,
        // so the frame is incomplete. A full buffer gets another round.
        if (input.pos == input.size && output.pos < output.size) fail("zstd: unexpected end of data");
    }
}

std::string undeflate64(std::string_view in, std::uint64_t size) {
    std::string out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, 64u << 20)));
    // One more than the recorded size, for the same reason as in Output: size 10 gives a limit of
    // 11. Capping at SIZE_MAX - 1 first keeps the addition from wrapping to 0.
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(size, SIZE_MAX - 1) + 1);
    inflate_deflate64(in, out, limit);
    if (out.size() > size) fail("data larger than its recorded size");
    if (out.size() < size) fail("data shorter than its recorded size");
    return out;
}

// Must list the same methods as the switch in Archive::read(). It is narrower than method_name():
// 98 has the name "PPMd" but is refused.
bool supported(std::uint16_t method) {
    switch (method) {
        case Stored:
        case Deflate:
        case Deflate64:
        case Bzip2:
        case Lzma:
        case Zstd:
        case Xz:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool Entry::is_directory() const { return name.ends_with('/'); }

bool Entry::is_symlink() const {
    // The high byte of made_by is the host system, and the Unix mode sits in the upper 16 bits of
    // the attributes. For example, 0x031E gives system 3, and 0xA1FF0000 gives mode 0120777, whose
    // type bits are 0120000: a link.
    const unsigned system = made_by >> 8;
    const std::uint32_t mode = external_attributes >> 16;
    return system == 3 && (mode & 0170000) == 0120000;  // Unix, S_IFLNK
}

// Covers methods that cannot be read as well, so that open() can name what it refuses; unlisted
// numbers such as 7 give "unknown".
std::string method_name(std::uint16_t method) {
    switch (method) {
        case 0:
            return "stored";
        case 1:
            return "shrunk";
        case 2:
        case 3:
        case 4:
        case 5:
            return "reduced";
        case 6:
            return "imploded";
        case 8:
            return "deflated";
        case 9:
            return "deflation-64-bit";
        case 10:
            return "PKWARE DCL imploded";
        case 12:
            return "BZIP2";
        case 14:
            return "LZMA";
        case 18:
            return "IBM TERSE";
        case 19:
            return "IBM LZ77";
        case 20:
        case 93:
            return "Zstandard";
        case 94:
            return "MP3";
        case 95:
            return "XZ";
        case 96:
            return "JPEG";
        case 97:
            return "WavPack";
        case 98:
            return "PPMd";
        case 99:
            return "AES encrypted";
        default:
            return "unknown";
    }
}

std::string cp437_to_utf8(std::string_view bytes) {
    std::string out;
    // A lower bound only: a byte from 0x80 up becomes two or three bytes of UTF-8. Byte 0x82, for
    // instance, maps to U+00E9 and is written as C3 A9.
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            out += c;
        else
            append_utf8(out, kCp437[b - 0x80]);
    }
    return out;
}

// Keeps a view, not a copy. A malformed directory throws from here, so an Archive that exists has
// a complete entry list.
Archive::Archive(std::string_view bytes) : bytes_(bytes) { read_directory(); }

void Archive::read_directory() {
    const Bytes b(bytes_);
    if (b.size() < kEndSize) fail("not a ZIP archive: too short for an end of central directory record");
    // The record ends the file, followed only by its comment (at most 65535 bytes).
    std::size_t end = std::string_view::npos;
    // The lowest place the record can start, given the longest comment: for 100000 bytes, 100000 -
    // 22 - 65535 = 34443. Smaller files are searched from 0.
    const std::size_t lowest = b.size() > kEndSize + 0xFFFF ? b.size() - kEndSize - 0xFFFF : 0;
    // The decrement happens in the condition, so the body first sees size - 22 and last sees
    // `lowest`, and the unsigned index is never used after passing 0.
    for (std::size_t at = b.size() - kEndSize + 1; at-- > lowest;) {
        // The signature may also occur by chance inside the comment, so the comment length must
        // fit in the file too. The match nearest the end wins.
        if (b.u32(at) == kEndSignature && at + kEndSize + b.u16(at + 20) <= b.size()) {
            end = at;
            break;
        }
    }
    if (end == std::string_view::npos) fail("not a ZIP archive: no end of central directory record");

    std::uint64_t count = b.u16(end + 10);
    std::uint64_t cd_size = b.u32(end + 12);
    std::uint64_t cd_offset = b.u32(end + 16);
    if (b.u16(end + 4) != 0 || b.u16(end + 6) != 0) fail("multi-disk ZIP archives are not supported");

    // The locator sits directly before the end record. If it is there, the ZIP64 values replace
    // all three fields, whether or not they were saturated.
    if (end >= kLocatorSize && b.u32(end - kLocatorSize) == kZip64LocatorSignature) {
        const std::uint64_t at = b.u64(end - kLocatorSize + 8);
        // The offset comes straight from the file, so has() must run before the cast and the read.
        if (!b.has(at, kZip64EndSize) || b.u32(static_cast<std::size_t>(at)) != kZip64EndSignature)
            fail("invalid ZIP64 end of central directory record");
        const auto z = static_cast<std::size_t>(at);
        count = b.u64(z + 32);
        cd_size = b.u64(z + 40);
        cd_offset = b.u64(z + 48);
    } else if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
        fail("ZIP64 end of central directory locator not found");
    }
    // Also guarantees that cd_offset + cd_size below neither wraps nor passes the end of the data.
    if (!b.has(cd_offset, cd_size)) fail("central directory outside the archive");
    // Each header takes at least 46 bytes, so the count cannot outgrow the directory.
    if (count > cd_size / kCentralSize) fail("central directory shorter than its entry count");

    // The count is bounded by now: a directory of 1000 bytes allows at most 1000 / 46 = 21
    // entries, so a false count cannot force a huge reservation.
    entries_.reserve(static_cast<std::size_t>(count));
    auto at = static_cast<std::size_t>(cd_offset);
    const auto cd_end = static_cast<std::size_t>(cd_offset + cd_size);
    for (std::uint64_t i = 0; i < count; ++i) {
        // The fixed part is checked before its fields are read; the variable parts are checked
        // again once their lengths are known.
        if (at + kCentralSize > cd_end) fail("truncated central directory");
        if (b.u32(at) != kCentralSignature) fail("invalid central directory header signature");
        Entry e;
        e.made_by = b.u16(at + 4);
        e.flags = b.u16(at + 8);
        e.method = b.u16(at + 10);
        e.crc32 = b.u32(at + 16);
        e.compressed_size = b.u32(at + 20);
        e.size = b.u32(at + 24);
        const std::size_t name_len = b.u16(at + 28);
        const std::size_t extra_len = b.u16(at + 30);
        const std::size_t comment_len = b.u16(at + 32);
        e.external_attributes = b.u32(at + 38);
        e.local_header_offset = b.u32(at + 42);
        if (at + kCentralSize + name_len + extra_len + comment_len > cd_end)
            fail("truncated central directory");
        const std::string_view raw = b.sub(at + kCentralSize, name_len);
        e.name = (e.flags & kFlagUtf8) ? utf8_lossy(raw) : cp437_to_utf8(raw);
        // The three tests are evaluated before the call changes the entry. The extra field is
        // walked even when none is true, so a truncated block is refused in any case.
        apply_zip64_extra(b.sub(at + kCentralSize + name_len, extra_len), e, e.size == 0xFFFFFFFF,
                          e.compressed_size == 0xFFFFFFFF, e.local_header_offset == 0xFFFFFFFF);
        entries_.push_back(std::move(e));
        at += kCentralSize + name_len + extra_len + comment_len;
    }
}

std::string_view Archive::open(const Entry& e) const {
    const Bytes b(bytes_);
    if (!b.has(e.local_header_offset, kLocalSize))
        fail(fmt::format("{}: local header outside the archive", e.name));
    const auto at = static_cast<std::size_t>(e.local_header_offset);
    if (b.u32(at) != kLocalSignature) fail(fmt::format("{}: invalid local header signature", e.name));
    // The flags of both headers are joined, so an encryption bit set in either one is enough to
    // refuse the entry.
    if ((e.flags | b.u16(at + 6)) & (kFlagEncrypted | kFlagStrongEncryption))
        fail(fmt::format("{}: encrypted entries are not supported", e.name));
    if (!supported(e.method))
        fail(fmt::format("{}: unsupported compression method {} ({})", e.name, e.method,
                         method_name(e.method)));
    // Name and extra lengths come from the local header, since its extra field may differ from the
    // central one. A header at 0 with a 5-byte name and 28 extra bytes puts the data at 30 + 5 +
    // 28 = 63.
    const std::uint64_t data = at + kLocalSize + b.u16(at + 26) + b.u16(at + 28);
    // The size comes from the central directory, because a local header may hold zeros when the
    // sizes follow the data.
    if (!b.has(data, e.compressed_size)) fail(fmt::format("{}: data outside the archive", e.name));
    return b.sub(static_cast<std::size_t>(data), static_cast<std::size_t>(e.compressed_size));
}

std::string Archive::read(const Entry& e) const {
    // Repeats all the header checks, so read() does not depend on an earlier open().
    const std::string_view in = open(e);
    std::string data;
    switch (e.method) {
        case Stored: {
            // No decoder runs here to compare the output with the recorded size, so the two sizes
            // are compared instead.
            if (e.compressed_size != e.size) fail("stored entry with differing sizes");
            data.assign(in);
            break;
        }
        case Deflate:
            data = inflate(in, e.size);
            break;
        case Deflate64:
            data = undeflate64(in, e.size);
            break;
        case Bzip2:
            data = bunzip2(in, e.size);
            break;
        case Lzma:
            data = unlzma(in, e.size);
            break;
        case Zstd:
            data = unzstd(in, e.size);
            break;
        case Xz:
            data = unxz(in, e.size);
            break;
        default:
            // open() has already refused these methods; this is reached only if supported() and
            // this switch fall out of step.
            fail(fmt::format("unsupported compression method {} ({})", e.method, method_name(e.method)));
    }
    // crc32_z takes a size_t length, where crc32 takes a 32-bit one. Empty data gives 0, which an
    // empty entry must have recorded.
    const uLong crc = crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size());
    if (crc != e.crc32) fail("CRC-32 mismatch");
    return data;
}

}  // namespace karvo::update::zip
