/*
 * Turns a backup record into JSON text and back, and measures that text while its file list is
 * still growing. Writing fills a Json document; reading uses a hand-written recursive reader with
 * one cursor, whose helpers start at the cursor and leave it just past what they took. Syntax and
 * value faults end in one function that adds line and column. The same reader serves full reads
 * and summaries of a file's first bytes, where running out of text is an internal signal that
 * becomes an empty result.
 */
#include "backup/metadata.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include <array>
#include <atomic>

#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_escape.hpp"
#include "base/printable.hpp"
#include "base/process.hpp"

namespace karvo::backup {

namespace {

// Both tables are indexed by the numeric value of BackupType, and parse_backup_type casts an index
// back to it, so their order must follow the enum's declaration.
constexpr std::array<std::string_view, 4> kTypeTexts = {"full", "incremental", "config", "keys"};
constexpr std::array<std::string_view, 4> kTypeNames = {"Full", "Incremental", "Config", "Keys"};

// Relaxed access is enough here: the bound stands alone and no other data is published through it.
std::atomic<std::size_t> g_max_record_bytes{MAX_DATA_FILE_BYTES};

// What a file adds to the record's text: four spaces, its escaped name in quotes, a comma and a
// line feed (the last one's comma is the "  ]" line's share below).
constexpr std::size_t kFileLayoutBytes = 8;
// "[]" of an empty list becoming "[\n" ... "  ]": two bytes more, less the last file's comma.
constexpr std::size_t kListLayoutBytes = 2;

}  // namespace

std::size_t max_record_bytes() { return g_max_record_bytes.load(std::memory_order_relaxed); }

void set_max_record_bytes_for_tests(std::size_t bytes) {
    g_max_record_bytes.store(bytes == 0 ? MAX_DATA_FILE_BYTES : bytes, std::memory_order_relaxed);
}

void refuse_oversized_record(std::string_view id) {
    throw KarvoError::backup(
        fmt::format("Backup {} lists too many files: its metadata would be larger than {} bytes, the most a "
                    "backup record may hold",
                    utf8_lossy(id), max_record_bytes()));
}

// Measures a record with an empty file list by running the real writer, so key names, indentation
// and escaping are counted exactly as they will be written. A change of layout in metadata_to_json
// is picked up here, but the per-file constants above must be kept in step by hand.
RecordSize::RecordSize(const BackupMetadata& record) {
    BackupMetadata shortest;
    shortest.id = record.id;
    shortest.backup_type = record.backup_type;
    shortest.node_id = record.node_id;
    shortest.encrypted = record.encrypted;
    shortest.compressed = record.compressed;
    shortest.size_bytes = 0;
    shortest.checksum.assign(64, '0');   // SHA-256 in hexadecimal
    shortest.created_at = SystemTime{};  // whole seconds: no fraction
    bytes_ = metadata_to_json(shortest).size();
}

void RecordSize::add(std::string_view name) {
    std::string escaped;
    escape_json_string_into(escaped, utf8_lossy(name));
    // Escaping is counted because it lengthens the text: the three-byte name a"b becomes four
    // bytes, so it adds 8 + 4 = 12, or 14 as the first file, when the list also opens out from
    // "[]".
    bytes_ += kFileLayoutBytes + escaped.size() + (any_ ? 0 : kListLayoutBytes);
    any_ = true;
}

std::string_view backup_type_text(BackupType type) { return kTypeTexts[static_cast<std::size_t>(type)]; }
std::string_view backup_type_name(BackupType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

std::optional<BackupType> parse_backup_type(std::string_view text) {
    for (std::size_t i = 0; i < kTypeTexts.size(); ++i) {
        if (kTypeTexts[i] == text) return static_cast<BackupType>(i);
    }
    return std::nullopt;
}

std::string archive_file_name(const BackupMetadata& record) {
    return record.id + (record.encrypted ? ".tar.gz.age" : ".tar.gz");
}

std::string metadata_to_json(const BackupMetadata& r) {
    Json files = Json::array();
    // The reader refuses invalid UTF-8, so a raw file name with stray bytes would make the record
    // unreadable. RecordSize::add applies the same replacement, which keeps its sum in line with
    // this text.
    for (const std::string& f : r.files) files.push_back(utf8_lossy(f));
    Json doc = Json::object();
    doc["id"] = utf8_lossy(r.id);
    doc["backup_type"] = backup_type_text(r.backup_type);
    doc["node_id"] = utf8_lossy(r.node_id);
    doc["created_at"] = rfc3339(r.created_at);
    doc["size_bytes"] = r.size_bytes;
    doc["encrypted"] = r.encrypted;
    doc["compressed"] = r.compressed;
    doc["checksum"] = utf8_lossy(r.checksum);
    doc["parent_id"] = r.parent_id ? Json(utf8_lossy(*r.parent_id)) : Json(nullptr);
    // "files" must stay the last key: a summary stops there, and an earlier place would make it
    // walk the whole list.
    doc["files"] = std::move(files);
    return to_pretty_json(doc);
}

// ---------------------------------------------------------------------------------------------
// The reader. A small one of our own: it must refuse a key given twice and say where each fault
// is, which a general JSON DOM (keeping the last of two equal keys) does not.

namespace {

// The values index both kFieldNames and the reader's table of keys already met, so the orders must
// agree. kFieldCount doubles as the mark of an unknown key.
enum Field : unsigned {
    kId,
    kBackupType,
    kNodeId,
    kCreatedAt,
    kSizeBytes,
    kEncrypted,
    kCompressed,
    kChecksum,
    kParentId,
    kFiles,
    kFieldCount
};
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "id",        "backup_type", "node_id",  "created_at", "size_bytes",
    "encrypted", "compressed",  "checksum", "parent_id",  "files"};

// Values of unknown keys are walked recursively, so nesting in the file becomes call depth. Depths
// 0 to 128 pass and 129 is refused, which bounds the stack a hostile or damaged record can use.
constexpr int kMaxDepth = 128;

// Thrown where a summary's reader reaches the end of the first bytes it was given: more are needed.
struct NeedMore {};

// A summary is read up to "files" once every field it needs has been met: the ones all but
// "parent_id" and "files".
constexpr bool summary_needs(unsigned field) { return field != kParentId && field != kFiles; }

class Reader {
public:
    // `summary`: stop at "files" once the rest is read (see metadata_summary_from_json); `partial`:
    // `text` is only the first bytes of the record.
    explicit Reader(std::string_view text, bool summary = false, bool partial = false)
        : text_(text), summary_(summary), partial_(partial) {}

    // Reads one object key by key. Known keys go to read_field, others are checked and dropped,
    // and required fields are verified only at the closing brace, since keys may come in any
    // order.
    BackupMetadata read() {
        BackupMetadata r;
        skip_ws();
        expect('{', "expected an object");
        std::array<bool, kFieldCount> seen{};
        std::vector<std::string> other_keys;
        skip_ws();
        if (peek() != '}') {
            for (;;) {
                skip_ws();
                // Kept so that a duplicate is reported at its key, after the cursor has moved on.
                const std::size_t key_pos = pos_;
                if (peek() != '"') fail("expected a key in double quotes", key_pos);
                const std::string key = string();
                unsigned field = kFieldCount;
                for (unsigned i = 0; i < kFieldCount; ++i) {
                    if (kFieldNames[i] == key) field = i;
                }
                // Only the first "files" can end a summary. If, say, "checksum" has not been met
                // yet, the list is skipped below and reading goes on; a second "files" then falls
                // through to the duplicate error.
                if (summary_ && field == kFiles && !seen[kFiles]) {
                    bool all = true;
                    for (unsigned i = 0; i < kFieldCount; ++i) all = all && (seen[i] || !summary_needs(i));
                    // Where karvo writes it, last: what follows is not the summary's.
                    if (all) return r;
                }
                skip_ws();
                expect(':', "expected `:`");
                skip_ws();
                if (field < kFieldCount) {
                    if (seen[field]) fail(fmt::format("duplicate field `{}`", key), key_pos);
                    seen[field] = true;
                    if (summary_ && field == kFiles)
                        skip_value(0);
                    else
                        read_field(r, static_cast<Field>(field));
                } else {
                    // Unknown keys are remembered only to refuse repeats. Their values still go
                    // through skip_value, because a syntax fault in an ignored value is a fault of
                    // the record.
                    for (const std::string& k : other_keys) {
                        if (k == key) fail(fmt::format("duplicate field `{}`", key), key_pos);
                    }
                    other_keys.push_back(key);
                    skip_value(0);
                }
                skip_ws();
                // After a comma the loop demands another key, so a comma just before the closing
                // brace is refused.
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                if (peek() == '}') break;
                fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`", pos_);
            }
        }
        // A field that never appeared has no position of its own, so its error points at the
        // closing brace.
        const std::size_t close = pos_;
        ++pos_;
        for (unsigned i = 0; i < kFieldCount; ++i) {
            if (!seen[i] && i != kParentId && (!summary_ || summary_needs(i)))
                fail(fmt::format("missing field `{}`", kFieldNames[i]), close);
        }
        // A summary must leave before the trailing-text check: with partial text, skip_ws at the
        // end of the bytes would ask for more although the object is already complete.
        if (summary_) return r;
        skip_ws();
        if (!at_end()) fail("trailing characters", pos_);
        return r;
    }

private:
    void read_field(BackupMetadata& r, Field field) {
        // The value's start is saved because the cursor is past the value by the time its content
        // is judged; an unknown type or a bad date is thus reported where the value begins.
        const std::size_t at = pos_;
        switch (field) {
            case kId:
                r.id = typed_string("a string");
                check_id(r.id, at);
                break;
            case kNodeId:
                r.node_id = typed_string("a string");
                break;
            case kChecksum:
                r.checksum = typed_string("a string");
                break;
            case kBackupType: {
                const std::string text = typed_string("a backup type");
                auto type = parse_backup_type(text);
                if (!type)
                    fail(fmt::format(
                             "unknown variant `{}`, expected one of `full`, `incremental`, `config`, `keys`",
                             text),
                         at);
                r.backup_type = *type;
                break;
            }
            case kCreatedAt: {
                const std::string text = typed_string("an RFC 3339 date-time");
                auto t = parse_rfc3339(text);
                if (!t)
                    fail(fmt::format("invalid value: string \"{}\", expected an RFC 3339 date-time", text),
                         at);
                r.created_at = *t;
                break;
            }
            case kSizeBytes:
                r.size_bytes = unsigned_number();
                break;
            case kEncrypted:
                r.encrypted = boolean();
                break;
            case kCompressed:
                r.compressed = boolean();
                break;
            case kParentId:
                // The first character is tested before at_word, which asks for more bytes when
                // fewer than four remain. A very short string at the end of partial text therefore
                // does not trigger that request.
                if (peek() == 'n' && at_word("null")) {
                    literal("null");
                    r.parent_id.reset();
                } else {
                    r.parent_id = typed_string("a string or null");
                }
                break;
            case kFiles:
                if (peek() != '[') wrong_type("a list of strings");
                ++pos_;
                skip_ws();
                // The empty list is taken apart from the loop, which insists on a string first.
                // Both [,] and ["a",] are refused as a result.
                if (peek() == ']') {
                    ++pos_;
                    break;
                }
                for (;;) {
                    skip_ws();
                    r.files.push_back(typed_string("a string"));
                    skip_ws();
                    if (peek() == ',') {
                        ++pos_;
                        continue;
                    }
                    if (peek() == ']') {
                        ++pos_;
                        break;
                    }
                    fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`", pos_);
                }
                break;
            // Not reached from read(), which calls this only for fields below kFieldCount; it
            // completes the switch over the enum.
            case kFieldCount:
                break;
        }
    }

    // Ids become file names in the destination: only plain stems are accepted.
    void check_id(const std::string& id, std::size_t at) {
        const char* why = id.empty()                           ? "it is empty"
                          : id.front() == '.'                  ? "it begins with `.`"
                          : id.find('/') != std::string::npos  ? "it holds `/`"
                          : id.find('\0') != std::string::npos ? "it holds NUL"
                                                               : nullptr;
        if (why) fail(fmt::format("invalid backup id {}: {}", debug_quote(id), why), at);
    }

    // --- tokens ---

    // The end of the text; with only the record's first bytes, their end asks for more (NeedMore).
    bool at_end() const {
        if (pos_ < text_.size()) return false;
        if (partial_) throw NeedMore{};
        return true;
    }
    // The NUL returned at the end matches no JSON token, so callers fall into their error branch
    // without a separate bounds test. They then ask at_end() to tell a cut text from a wrong
    // character, as a real NUL byte looks the same here.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    // Whether `word` stands at pos_, asking for more bytes where the first ones end before it would.
    bool at_word(std::string_view word) const {
        if (partial_ && text_.size() - std::min(pos_, text_.size()) < word.size()) throw NeedMore{};
        // In a whole text, a word cut short such as "tr" simply does not match; in a partial one,
        // the line above has already asked for the rest.
        return text_.substr(std::min(pos_, text_.size())).starts_with(word);
    }

    void skip_ws() {
        // Blanks that run up to the end of partial text throw NeedMore, because the next token
        // cannot be known yet.
        while (!at_end() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    void expect(char c, const char* message) {
        if (peek() != c) fail(at_end() ? "EOF while parsing a value" : message, pos_);
        ++pos_;
    }

    void literal(std::string_view word) {
        // What follows the word is not examined: "nullx" leaves the cursor on x, where the
        // caller's search for a comma or a closing bracket refuses it.
        if (!at_word(word)) fail("expected a value", pos_);
        pos_ += word.size();
    }

    // What stands at pos_, for a type error.
    std::string found() const {
        switch (peek()) {
            case '"':
                return "string";
            case '{':
                return "map";
            case '[':
                return "sequence";
            case 't':
            case 'f':
                return "boolean";
            case 'n':
                return "null";
            default:
                // An empty result means that no JSON value can begin with this character;
                // wrong_type then reports a syntax fault instead of a type mismatch.
                return (peek() == '-' || (peek() >= '0' && peek() <= '9')) ? "number" : "";
        }
    }

    [[noreturn]] void wrong_type(std::string_view expected) {
        const std::string what = found();
        if (what.empty()) fail(at_end() ? "EOF while parsing a value" : "expected a value", pos_);
        fail(fmt::format("invalid type: {}, expected {}", what, expected), pos_);
    }

    std::string typed_string(std::string_view expected) {
        if (peek() != '"') wrong_type(expected);
        return string();
    }

    bool boolean() {
        if (peek() == 't' && at_word("true")) {
            pos_ += 4;
            return true;
        }
        if (peek() == 'f' && at_word("false")) {
            pos_ += 5;
            return false;
        }
        wrong_type("a boolean");
    }

    // The JSON number at pos_: its text, and whether it is a plain non-negative integer.
    std::string_view number(bool& integer, bool& negative) {
        // The result is a view from here to the cursor, sign included, so it copies nothing and
        // lives only as long as the input text.
        const std::size_t start = pos_;
        negative = peek() == '-';
        if (negative) ++pos_;
        // Moves over a run of digits and returns how many there were; JSON needs at least one in
        // each part, so the callers treat zero as a fault.
        auto digits = [&] {
            const std::size_t from = pos_;
            while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        const std::size_t int_start = pos_;
        if (digits() == 0) fail("invalid number", start);
        // A leading zero is allowed only alone: "0" passes, "007" has three digits and is refused.
        if (text_[int_start] == '0' && pos_ - int_start > 1) fail("invalid number", start);
        // This describes the spelling, not the value: "5.0" and "1e3" are whole numbers but clear
        // the flag, so neither is accepted as a size.
        integer = true;
        if (peek() == '.') {
            ++pos_;
            integer = false;
            if (digits() == 0) fail("invalid number", start);
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            integer = false;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (digits() == 0) fail("invalid number", start);
        }
        return text_.substr(start, pos_ - start);
    }

    std::uint64_t unsigned_number() {
        const std::size_t at = pos_;
        if (found() != "number") wrong_type("an unsigned 64-bit integer");
        bool integer = false, negative = false;
        const std::string_view text = number(integer, negative);
        if (!integer)
            fail(fmt::format("invalid type: floating point `{}`, expected an unsigned 64-bit integer", text),
                 at);
        // The sign alone decides, so "-0" is refused too. Past this point the text holds digits
        // only, which the conversion below relies on.
        if (negative)
            fail(fmt::format("invalid value: integer `{}`, expected an unsigned 64-bit integer", text), at);
        std::uint64_t v = 0;
        for (char c : text) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Tested before multiplying, as unsigned overflow would wrap silently. With v =
            // 1844674407370955161, a next digit 5 gives a limit equal to v and yields exactly
            // UINT64_MAX; a 6 lowers the limit by one and is refused.
            if (v > (UINT64_MAX - d) / 10)
                fail(fmt::format("invalid value: integer `{}`, expected an unsigned 64-bit integer", text),
                     at);
            v = v * 10 + d;
        }
        return v;
    }

    unsigned hex4(std::size_t at) {
        // One check covers all four digits, so the loop can index freely. NeedMore is thrown
        // directly because at_end() looks no further than the next byte. A cut escape is reported
        // at its backslash, a bad digit at the digit.
        if (pos_ + 4 > text_.size()) {
            if (partial_) throw NeedMore{};
            fail("EOF while parsing a string", at);
        }
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("invalid escape", pos_ - 1);
        }
        return v;
    }

    // Surrogates do not arrive here, since escape() joins or refuses them, and a joined pair stays
    // within four bytes. U+00E9 takes the second branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives
    // A9.
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Expects the cursor on the opening quote, which callers have checked, and returns the decoded
    // content. Each raw character is validated before it is copied and escapes are encoded afresh,
    // so the result is valid UTF-8.
    std::string string() {
        ++pos_;  // the opening quote
        std::string out;
        for (;;) {
            if (at_end()) fail("EOF while parsing a string", pos_);
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string", pos_);
            if (c == '\\') {
                append_utf8(out, escape());
                continue;
            }
            const std::size_t length = utf8_character();
            out.append(text_.substr(pos_, length));
            pos_ += length;
        }
    }

    // The escape at pos_ (its backslash), passed over: the code point it stands for.
    unsigned escape() {
        const std::size_t at = pos_;
        ++pos_;
        if (at_end()) fail("EOF while parsing a string", pos_);
        const char e = text_[pos_++];
        if (const char plain = json_short_escape(e)) return static_cast<unsigned char>(plain);
        if (e != 'u') fail("invalid escape", at);
        unsigned cp = hex4(at);
        // A low half standing first can have no partner, so it is refused before the high half is
        // considered.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone surrogate in a string", at);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!at_word("\\u")) fail("lone surrogate in a string", at);
            pos_ += 2;
            const unsigned lo = hex4(at);
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone surrogate in a string", at);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        return cp;
    }

    // The length of the UTF-8 character at pos_, checked.
    std::size_t utf8_character() {
        const Utf8Step step = utf8_step(text_.substr(pos_));
        if (!step.valid) {
            // With four or more bytes left the character cannot have been cut, so it is refused at
            // once. A bad byte nearer the end of partial text only asks for more and is refused
            // once enough text is there.
            if (partial_ && text_.size() - pos_ < 4) throw NeedMore{};  // a character cut by the end
            fail("invalid UTF-8 in a string", pos_);
        }
        return step.length;
    }

    // Any JSON value, checked and dropped (the values of keys this reader does not know).
    // A string checked as string() checks it, and passed over without being built: a record's file
    // list, which a summary drops, may hold megabytes of names. Plain ASCII runs are passed eight
    // bytes at a time (a word holding none of '"', '\\', a control character or a byte past ASCII);
    // an escape or a byte past ASCII goes the checked way.
    void skip_string() {
        ++pos_;  // the opening quote
        const char* const data = text_.data();
        const std::size_t size = text_.size();
        // Multiplying this by a byte value repeats that value in all eight bytes of the word, so
        // one operation compares eight characters.
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
        // Nonzero exactly when some byte of v is zero. XOR with a repeated quote turns each quote
        // into zero: 0x22 becomes 0, and 0 - 1 sets the high bit, while 'A' becomes 0x63 and
        // leaves it clear.
        const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
        for (;;) {
            std::size_t i = pos_;
            // Keeps the eight-byte read inside the text; a shorter remainder is left to the byte
            // loop.
            while (i + 8 <= size) {
                std::uint64_t w;
                // memcpy reads the word at any alignment, which a cast pointer could not do within
                // the language rules.
                std::memcpy(&w, data + i, 8);
                // Bytes below 0x20 (w less 0x20 in each byte borrows), '"', '\\', or with the high bit.
                const std::uint64_t special = ((w - kOnes * 0x20) & ~w) | has_zero(w ^ (kOnes * '"')) |
                                              has_zero(w ^ (kOnes * '\\')) | w;
                // Asks only whether some byte is special, not which one, so byte order does not
                // matter; the loop below finds the exact place.
                if ((special & kHighs) != 0) break;
                i += 8;
            }
            while (i < size) {
                const unsigned char c = static_cast<unsigned char>(data[i]);
                if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
                ++i;
            }
            // The cursor must be stored before at_end(), which reads it to decide between the end
            // of the text and a request for more.
            pos_ = i;
            if (at_end()) fail("EOF while parsing a string", pos_);
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return;
            }
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string", pos_);
            // The decoded value is thrown away, but the call still refuses bad escapes and lone
            // surrogates, so a dropped string meets the same rules as a kept one.
            if (c == '\\') {
                (void)escape();
                continue;
            }
            pos_ += utf8_character();
        }
    }

    // Checks one value of any type and leaves the cursor just after it, storing nothing. Objects
    // and arrays share one loop that differs only in the closing character and the key before each
    // value; repeated keys inside a nested object are not looked for.
    void skip_value(int depth) {
        if (depth > kMaxDepth) fail("recursion limit exceeded", pos_);
        skip_ws();
        const char c = peek();
        if (c == '"') {
            skip_string();
        } else if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++pos_;
            skip_ws();
            if (peek() == close) {
                ++pos_;
                return;
            }
            for (;;) {
                skip_ws();
                if (c == '{') {
                    if (peek() != '"') fail("expected a key in double quotes", pos_);
                    skip_string();
                    skip_ws();
                    expect(':', "expected `:`");
                }
                // Only nesting raises the depth: elements of one list all run at the same level,
                // so a long flat list never reaches the limit.
                skip_value(depth + 1);
                skip_ws();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                if (peek() == close) {
                    ++pos_;
                    return;
                }
                fail(at_end() ? "EOF while parsing a value" : "expected `,` or a closing bracket", pos_);
            }
        } else if (c == 't') {
            literal("true");
        } else if (c == 'f') {
            literal("false");
        } else if (c == 'n') {
            literal("null");
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            bool integer = false, negative = false;
            number(integer, negative);
        } else {
            fail(at_end() ? "EOF while parsing a value" : "expected a value", pos_);
        }
    }

    // Line and column (in characters) of a byte offset, both from 1.
    [[noreturn]] void fail(const std::string& message, std::size_t at) const {
        std::size_t line = 1, column = 1;
        std::string_view before = text_.substr(0, std::min(at, text_.size()));
        while (!before.empty()) {
            if (before.front() == '\n') {
                ++line;
                column = 1;
                before.remove_prefix(1);
                continue;
            }
            before.remove_prefix(utf8_step(before).length);
            ++column;
        }
        throw MetadataError(fmt::format("{} at line {} column {}", message, line, column));
    }

    // Not owned: the caller's text must outlive the reader.
    std::string_view text_;
    bool summary_ = false;
    bool partial_ = false;
    // Only moves forward, so a Reader serves for a single read().
    std::size_t pos_ = 0;
};

}  // namespace

// Without the partial flag NeedMore is never thrown, so a cut text ends in a MetadataError.
BackupMetadata metadata_from_json(std::string_view text) { return Reader(text).read(); }

std::optional<BackupMetadata> metadata_summary_from_json(std::string_view text, bool whole) {
    try {
        // Each call parses from the first byte and keeps no state, so after nullopt the caller
        // must pass a longer prefix from the start of the file, not just the next piece. A
        // MetadataError passes through uncaught.
        return Reader(text, true, !whole).read();
    } catch (const NeedMore&) {
        return std::nullopt;
    }
}

}  // namespace karvo::backup
