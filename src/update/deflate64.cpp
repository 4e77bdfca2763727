/*
 * Inflates a Deflate64 stream held in memory, appending to the caller's string. Inflater reads
 * block after block: stored bytes are copied, while compressed blocks are decoded through two
 * Huffman codes, one for literals and lengths and one for distances, either fixed or built from
 * the block's own header. Everything is read through one Bits object, whose position carries over
 * from block to block, and back-references read from the output string itself, so that string is
 * also the window. Bad input ends in an IoError, with what was decoded so far left in the string.
 */
#include "update/deflate64.hpp"

#include <array>
#include <cstdint>

#include "base/error.hpp"

namespace karvo::update {

namespace {

constexpr int kMaxBits = 15;
// Codes of up to 10 bits are found with one look into a table of 1024 entries; longer ones, up to
// 15 bits, are walked bit by bit.
constexpr int kFastBits = 10;
constexpr int kMaxLitLen = 288;
constexpr int kMaxDist = 32;

[[noreturn]] void fail(const char* what) { throw IoError::custom(std::string("deflate64: ") + what); }

// Bits of the stream, least significant first, as DEFLATE packs them.
class Bits {
public:
    // Keeps pointers into `in`, so the input must outlive this object.
    explicit Bits(std::string_view in)
        : start_(reinterpret_cast<const unsigned char*>(in.data())), p_(start_), end_(start_ + in.size()) {}

    // Up to `n` bits (n <= 16) without taking them; bits past the end read as zero and `have` says
    // how many are real.
    std::uint32_t peek(int n, int& have) {
        fill();
        have = count_;
        return static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << n) - 1));
    }
    // `n` must not exceed count_; take and decode test that before they call it.
    void drop(int n) {
        buf_ >>= n;
        count_ -= n;
    }
    std::uint32_t take(int n) {
        if (n == 0) return 0;
        if (count_ < n) {
            // A refill leaves at least 57 bits unless the input has run out, so being short after
            // it means the data is cut off.
            fill();
            if (count_ < n) fail("unexpected end of data");
        }
        const auto v = static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << n) - 1));
        drop(n);
        return v;
    }
    // To the next byte boundary, as a stored block begins there.
    void align() { drop(count_ % 8); }
    // `n` whole bytes, after align().
    void copy_bytes(std::string& out, std::size_t n) {
        // fill() reads ahead, so the first bytes of the block may already be in buf_. They must go
        // out before the rest is copied straight from the input, or the order would break.
        while (n > 0 && count_ >= 8) {
            out += static_cast<char>(take(8));
            --n;
        }
        if (static_cast<std::size_t>(end_ - p_) < n) fail("unexpected end of data");
        out.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
    }
    // Whole bytes read ahead but not used are given back; a byte used in part counts as consumed.
    // With 8 bytes loaded and 3 bits taken, count_ is 61 and the result is 8 - 7 = 1.
    std::size_t consumed() const {
        return static_cast<std::size_t>(p_ - start_) - static_cast<std::size_t>(count_ / 8);
    }

private:
    void fill() {
        // At 56 bits one more byte still fits the 64-bit buffer; beyond that its top bits would be
        // shifted out.
        while (count_ <= 56 && p_ < end_) {
            buf_ |= std::uint64_t{*p_++} << count_;
            count_ += 8;
        }
    }

    const unsigned char* start_;
    const unsigned char* p_;
    const unsigned char* end_;
    std::uint64_t buf_ = 0;
    int count_ = 0;
};

// A canonical Huffman code: the counts per length and the symbols in code order (for codes longer
// than the table), and a table of the codes up to kFastBits long, indexed by their bits as read.
struct Huffman {
    std::array<std::uint16_t, kMaxBits + 1> count{};
    std::array<std::uint16_t, kMaxLitLen> symbol{};
    std::array<std::uint16_t, 1 << kFastBits> fast{};  // (length << 9) | symbol; 0: not there

    // 0 for a complete code, > 0 for an incomplete one, < 0 for an over-subscribed one.
    int build(const std::uint8_t* lengths, int n) {
        count.fill(0);
        fast.fill(0);
        for (int s = 0; s < n; ++s) ++count[lengths[s]];
        if (count[0] == n) return 0;  // no codes at all: accepted, and any read of one fails
        // `left` is the number of codes still free at the current length. For lengths {1, 2, 2} it
        // goes 2 - 1 = 1, then 2 - 2 = 0, a complete code; below zero, more codes are asked for
        // than exist.
        int left = 1;
        for (int len = 1; len <= kMaxBits; ++len) {
            left <<= 1;
            left -= count[len];
            if (left < 0) return left;
        }
        std::array<std::uint16_t, kMaxBits + 2> offs{};
        for (int len = 1; len <= kMaxBits; ++len)
            offs[len + 1] = static_cast<std::uint16_t>(offs[len] + count[len]);
        // The first code of each length, as the canonical construction assigns them.
        std::array<std::uint32_t, kMaxBits + 1> next{};
        // For lengths {1, 2, 2} next[1] is 0 and next[2] is (0 + 1) << 1 = 2, so the three symbols
        // get the codes 0, 10 and 11.
        std::uint32_t code = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            next[len] = code;
            code = (code + count[len]) << 1;
        }
        for (int s = 0; s < n; ++s) {
            const int len = lengths[s];
            if (len == 0) continue;
            // Going through the symbols in rising order keeps those of one length sorted, which
            // the index arithmetic in decode relies on.
            symbol[offs[len]++] = static_cast<std::uint16_t>(s);
            const std::uint32_t c = next[len]++;
            if (len > kFastBits) continue;
            // A code arrives highest bit first, but peek puts the first bit read at bit 0, so the
            // index is the code reversed. Code 10 becomes index 1 and also fills 5, 9, 13 and so
            // on, as the bits above it belong to whatever follows.
            std::uint32_t reversed = 0;
            for (int i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
            for (std::uint32_t i = reversed; i < (1u << kFastBits); i += 1u << len)
                fast[i] = static_cast<std::uint16_t>((len << 9) | s);
        }
        return left;
    }

    int decode(Bits& bits) const {
        int have = 0;
        const std::uint16_t e = fast[bits.peek(kFastBits, have)];
        // An entry in use is never 0, even for symbol 0, because its length is at least 1.
        if (e != 0) {
            const int len = e >> 9;
            // Past the end peek supplies zeros, which can match a code that is not really there.
            if (len > have) fail("unexpected end of data");
            bits.drop(len);
            return e & 0x1FF;
        }
        // A longer code (or none): bit by bit through the counts.
        int code = 0, first = 0, index = 0;
        // The peek took nothing, so the walk starts again at the code's first bit. `first` is the
        // lowest code of this length and `index` the place of its symbol. With lengths {1, 2, 2},
        // bits 1 and 1 give code 3, first 2 and index 1, hence symbol[2].
        for (int len = 1; len <= kMaxBits; ++len) {
            code |= static_cast<int>(bits.take(1));
            const int n = count[len];
            if (code - n < first) return symbol[index + (code - first)];
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        fail("invalid code");
    }
};

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
// The last length code is where Deflate64 departs from DEFLATE: base 3 with 16 extra bits, so a
// match can be 3 to 65538 bytes long.
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, kMaxDist> kDistBase = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// The last two codes, unused in plain DEFLATE, reach back as far as 49153 + 16383 = 65536 bytes.
constexpr std::array<std::uint8_t, kMaxDist> kDistExtra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

class Inflater {
public:
    // max_size limits the whole of `out`, including what it held before, and must be no less than
    // its size at the start, since room() subtracts the two.
    Inflater(std::string_view in, std::string& out, std::size_t max_size)
        : bits_(in), out_(out), start_(out.size()), max_(max_size) {}

    std::size_t run() {
        bool last = false;
        do {
            last = bits_.take(1) != 0;
            switch (bits_.take(2)) {
                case 0:
                    stored();
                    break;
                case 1:
                    codes(fixed_litlen(), fixed_dist());
                    break;
                case 2:
                    dynamic();
                    break;
                default:
                    fail("invalid block type");
            }
        } while (!last);
        return bits_.consumed();
    }

private:
    void room(std::size_t n) {
        if (n > max_ - out_.size()) fail("data larger than expected");
    }

    void stored() {
        // The bits left over from the byte with the block header are padding. Bytes enter buf_
        // whole, so count_ % 8 is exactly their number.
        bits_.align();
        const std::uint32_t len = bits_.take(16);
        // The length comes a second time with its bits inverted: 5 must be followed by 65530.
        if ((bits_.take(16) ^ 0xFFFF) != len) fail("invalid stored block lengths");
        room(len);
        bits_.copy_bytes(out_, len);
    }

    void codes(const Huffman& litlen, const Huffman& dist) {
        for (;;) {
            int sym = litlen.decode(bits_);
            if (sym < 256) {
                room(1);
                out_ += static_cast<char>(sym);
                continue;
            }
            if (sym == 256) return;
            sym -= 257;
            // The fixed code also has symbols 286 and 287, which have no entry in the length
            // tables.
            if (sym >= static_cast<int>(kLengthBase.size())) fail("invalid literal/length code");
            // Symbol 265 gives index 8: base 11 and one extra bit, so 11 or 12 bytes.
            const std::size_t len = kLengthBase[sym] + bits_.take(kLengthExtra[sym]);
            const int dsym = dist.decode(bits_);
            if (dsym >= kMaxDist) fail("invalid distance code");
            const std::size_t distance = kDistBase[dsym] + bits_.take(kDistExtra[dsym]);
            // Text that was in `out` before this stream is not part of its window, so a distance
            // may not reach behind start_.
            if (distance > out_.size() - start_) fail("invalid distance too far back");
            room(len);
            const std::size_t from = out_.size() - distance;
            if (distance >= len) {
                out_.append(out_, from, len);
            } else {
                // Here the source runs into bytes that this same copy writes. With "ab" at the
                // end, distance 2 and length 5 add "ababa", which needs one byte at a time.
                for (std::size_t i = 0; i < len; ++i) {
                    const char c = out_[from + i];
                    out_ += c;
                }
            }
        }
    }

    void dynamic() {
        const int nlen = static_cast<int>(bits_.take(5)) + 257;
        const int ndist = static_cast<int>(bits_.take(5)) + 1;
        const int ncode = static_cast<int>(bits_.take(4)) + 4;
        if (nlen > 286) fail("too many length codes");

        static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
        // Both sets of lengths share one array because a repeat may run from the literal/length
        // part into the distance part.
        std::array<std::uint8_t, kMaxLitLen + kMaxDist> lengths{};
        // Lengths that are not sent stay 0. The slots are used again below, once build has made
        // its own tables from them.
        for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<std::uint8_t>(bits_.take(3));
        Huffman lencode;
        if (lencode.build(lengths.data(), 19) != 0) fail("invalid code lengths set");

        int index = 0;
        while (index < nlen + ndist) {
            const int sym = lencode.decode(bits_);
            if (sym < 16) {
                lengths[index++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            // Symbol 16 repeats the previous length 3 to 6 times; 17 and 18 write 3 to 10 and 11
            // to 138 zeros.
            std::uint8_t len = 0;
            int repeat = 0;
            if (sym == 16) {
                if (index == 0) fail("invalid bit length repeat");
                len = lengths[index - 1];
                repeat = 3 + static_cast<int>(bits_.take(2));
            } else if (sym == 17) {
                repeat = 3 + static_cast<int>(bits_.take(3));
            } else {
                repeat = 11 + static_cast<int>(bits_.take(7));
            }
            if (index + repeat > nlen + ndist) fail("invalid bit length repeat");
            while (repeat-- > 0) lengths[index++] = len;
        }
        // Symbol 256 is what ends codes() normally, so a block without a code for it could not
        // finish.
        if (lengths[256] == 0) fail("missing end-of-block code");

        // An incomplete code is allowed only when it is a single code of one bit.
        Huffman litlen;
        int err = litlen.build(lengths.data(), nlen);
        if (err != 0 && (err < 0 || nlen != litlen.count[0] + litlen.count[1]))
            fail("invalid literal/lengths set");
        Huffman dist;
        // A set with no distance codes passes, as build returns 0 for it; a block of literals
        // alone needs none.
        err = dist.build(lengths.data() + nlen, ndist);
        if (err != 0 && (err < 0 || ndist != dist.count[0] + dist.count[1])) fail("invalid distances set");
        codes(litlen, dist);
    }

    static const Huffman& fixed_litlen() {
        // Built on the first call and shared from then on; initialising a local static is
        // thread-safe.
        static const Huffman h = [] {
            std::array<std::uint8_t, kMaxLitLen> lengths{};
            for (int s = 0; s < kMaxLitLen; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
            Huffman built;
            built.build(lengths.data(), kMaxLitLen);
            return built;
        }();
        return h;
    }
    static const Huffman& fixed_dist() {
        static const Huffman h = [] {
            std::array<std::uint8_t, kMaxDist> lengths{};
            lengths.fill(5);
            Huffman built;
            built.build(lengths.data(), kMaxDist);
            return built;
        }();
        return h;
    }

    Bits bits_;
    std::string& out_;
    std::size_t start_;
    std::size_t max_;
};

}  // namespace

// Returns how many bytes of `in` the stream took, so a caller can tell where it ended; bytes after
// the last block are not looked at.
std::size_t inflate_deflate64(std::string_view in, std::string& out, std::size_t max_size) {
    return Inflater(in, out, max_size).run();
}

}  // namespace karvo::update
