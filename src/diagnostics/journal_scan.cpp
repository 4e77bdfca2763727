/*
 * Walks a journal line once with a moving pointer, checking it as JSON and noting where the wanted
 * top-level strings lie. The top level is handled by scan_line, which hands each string to
 * scan_string and any other member value to skip_value, so keys inside nested containers are
 * checked but never matched. Each helper takes the pointer by reference and leaves it just past
 * what it accepted. The results are views into the caller's line, which must outlive them, and
 * text with escapes is decoded later by unescape_json_string. The scratch object is overwritten by
 * each scan, so two scans must not share one at the same time.
 */
#include "diagnostics/journal_scan.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/json_escape.hpp"
#include "base/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace karvo::diagnostics {

namespace {

// JSON's four blanks and no others: a form feed or vertical tab, which isspace would take, makes
// the line invalid.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[gnu::always_inline]] inline void skip_ws(const char*& p, const char* end) {
    while (p < end && is_ws(*p)) ++p;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller).
bool read_hex4(const char* p, const char* end, unsigned& value) {
    // `value` is meaningful only on true: after a bad digit it holds the digits read so far.
    if (end - p < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(p[i]);
        if (h < 0) return false;
        value = value * 16 + static_cast<unsigned>(h);
    }
    return true;
}

// A byte that ends the plain ASCII run of a string: the closing quote, a backslash, a control
// character, or the first byte of a multi-byte sequence (which is then checked).
bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The first special byte at or after p, or end.
[[gnu::always_inline]] inline const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // SSE2 compares bytes for order only as signed numbers, which would put 0x80 and above below
    // 0x1F. The unsigned maximum of a byte and 0x1F equals 0x1F exactly when the byte is no
    // larger, which gives the unsigned test.
    const __m128i control_max = _mm_set1_epi8(0x1F);
    // A load reads 16 bytes, so it runs only while that many remain; the byte loop below handles
    // the tail, or the whole string where SSE2 is absent.
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));  // v <= 0x1F, unsigned
        const int mask = _mm_movemask_epi8(hits) | _mm_movemask_epi8(v);  // and every byte above 0x7F
        // Bit n of the mask stands for byte n, so the lowest set bit is the earliest hit: a mask
        // of 0b101000 gives p + 3.
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && !is_string_special(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// BadUtf8 is kept apart from Invalid because such a line may still be JSON once its bad sequences
// are replaced.
enum class StringScan { Ok, Invalid, BadUtf8 };

// p is just past the opening quote; on success just past the closing one.
[[gnu::always_inline]] inline StringScan scan_string(const char*& p, const char* end, JsonStringRef& out) {
    const char* const start = p;
    bool escaped = false;
    for (;;) {
        p = find_string_special(p, end);
        if (p >= end) return StringScan::Invalid;
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            // The view excludes both quotes and points into the scanned text; nothing is copied,
            // and escapes are merely flagged.
            out = {std::string_view(start, static_cast<std::size_t>(p - start)), escaped};
            ++p;
            return StringScan::Ok;
        }
        if (c >= 0x80) {
            const Utf8Step step = utf8_step(std::string_view(p, static_cast<std::size_t>(end - p)));
            if (!step.valid) return StringScan::BadUtf8;
            // The sequence is stepped over whole, so the next search starts at a character
            // boundary and not at a continuation byte.
            p += step.length;
            continue;
        }
        if (c < 0x20) return StringScan::Invalid;
        // The quote, high bytes and control characters are dealt with above, so the byte here is a
        // backslash.
        escaped = true;
        if (++p >= end) return StringScan::Invalid;
        switch (*p) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ++p;
                break;
            case 'u': {
                unsigned cp = 0;
                if (!read_hex4(p + 1, end, cp)) return StringScan::Invalid;
                // Passes the `u` and its four digits, so p stands where the second half of a pair
                // would have to begin.
                p += 5;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return StringScan::Invalid;  // a low surrogate alone
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned low = 0;
                    if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, end, low))
                        return StringScan::Invalid;
                    if (low < 0xDC00 || low > 0xDFFF) return StringScan::Invalid;
                    p += 6;
                }
                break;
            }
            default:
                return StringScan::Invalid;
        }
    }
}

// Needs p < end. It stops at the first character that cannot continue the number and leaves
// judging that character to the caller: for `01` it accepts the `0`, and the `1` left over then
// fails as neither a comma, a closing bracket nor the end of the line.
bool scan_number(const char*& p, const char* end, JsonScratch& scratch) {
    const char* const start = p;
    if (*p == '-') ++p;
    if (p >= end) return false;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (p < end && is_digit(*p)) ++p;
    } else {
        return false;
    }
    if (p < end && *p == '.') {
        ++p;
        if (p >= end || !is_digit(*p)) return false;
        while (p < end && is_digit(*p)) ++p;
    }
    bool exponent = false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        exponent = true;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || !is_digit(*p)) return false;
        while (p < end && is_digit(*p)) ++p;
    }
    // A value beyond the double range is refused (nlohmann: "number overflow"); only an exponent
    // or some 309 digits can get there.
    const std::size_t length = static_cast<std::size_t>(p - start);
    // strtod needs a terminated string, which a view into the line is not, hence the copy. Shorter
    // numbers without an exponent stay below 1e300 and skip that cost. A tiny value such as 1e-999
    // becomes zero, which is finite, and is accepted.
    if (exponent || length > 300) {
        scratch.number.assign(start, length);
        if (!std::isfinite(std::strtod(scratch.number.c_str(), nullptr))) return false;
    }
    return true;
}

bool scan_literal(const char*& p, const char* end, std::string_view word) {
    // The length test comes first so that memcmp never reads past the end. What follows the word
    // is not looked at here: `truex` passes, and the caller then stops at the `x`.
    if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
        return false;
    p += word.size();
    return true;
}

// A string, number or literal at p (not a container).
StringScan scan_scalar(const char*& p, const char* end, JsonScratch& scratch) {
    bool ok = false;
    switch (*p) {
        case '"': {
            JsonStringRef ignored;
            ++p;
            return scan_string(p, end, ignored);
        }
        case 't':
            ok = scan_literal(p, end, "true");
            break;
        case 'f':
            ok = scan_literal(p, end, "false");
            break;
        case 'n':
            ok = scan_literal(p, end, "null");
            break;
        default:
            ok = scan_number(p, end, scratch);
            break;
    }
    return ok ? StringScan::Ok : StringScan::Invalid;
}

// `"key" :` with the blanks around, p at the opening quote.
[[gnu::always_inline]] inline StringScan scan_member_name(const char*& p, const char* end,
                                                          JsonStringRef& key) {
    if (p >= end || *p != '"') return StringScan::Invalid;
    ++p;
    if (const StringScan r = scan_string(p, end, key); r != StringScan::Ok) return r;
    skip_ws(p, end);
    if (p >= end || *p != ':') return StringScan::Invalid;
    ++p;
    skip_ws(p, end);
    return StringScan::Ok;
}

// Any one value at p (blanks before it skipped), containers included, without recursion.
StringScan skip_value(const char*& p, const char* end, JsonScratch& scratch) {
    // Holds the opening bracket of each container still open, innermost last. Clearing it keeps
    // its memory for the next value, and heap use in place of recursion keeps deep nesting from
    // exhausting the call stack.
    std::vector<char>& stack = scratch.stack;
    stack.clear();
    JsonStringRef key;
    for (;;) {
        // A value is expected at p.
        skip_ws(p, end);
        if (p >= end) return StringScan::Invalid;
        if (*p == '{' || *p == '[') {
            const char open = *p++;
            skip_ws(p, end);
            if (p < end && *p == (open == '{' ? '}' : ']')) {
                ++p;  // empty: the value is complete
            } else {
                // For an object the first name and colon are consumed at once, so the outer loop
                // always resumes at a value. In {"a":[1]} the stack grows to `{[` before the 1 is
                // scanned, then `]` and `}` empty it again.
                stack.push_back(open);
                if (open == '{') {
                    if (const StringScan r = scan_member_name(p, end, key); r != StringScan::Ok) return r;
                }
                continue;
            }
        } else if (const StringScan r = scan_scalar(p, end, scratch); r != StringScan::Ok) {
            return r;
        }
        // A value is complete: close containers or go on to the next element.
        for (;;) {
            if (stack.empty()) return StringScan::Ok;
            skip_ws(p, end);
            if (p >= end) return StringScan::Invalid;
            const char top = stack.back();
            if (*p == ',') {
                ++p;
                // An object needs another name before its next value, an array does not. A
                // trailing comma fails either way: the name scan wants a quote, and in an array
                // the `]` is no scalar.
                if (top == '{') {
                    skip_ws(p, end);
                    if (const StringScan r = scan_member_name(p, end, key); r != StringScan::Ok) return r;
                }
                break;  // the next value
            }
            // The closer must match the innermost opener, so `[1}` is refused.
            if (*p != (top == '{' ? '}' : ']')) return StringScan::Invalid;
            ++p;
            stack.pop_back();
        }
    }
}

enum class Wanted { None, Message, Priority, Realtime, Unit };

// Sorting by length first means most keys are dismissed without comparing text, and the others
// need one comparison. A new key needs its exact length as a case here as well as a member in
// field_for.
Wanted wanted_key(std::string_view key) {
    switch (key.size()) {
        case 7:
            return key == "MESSAGE" ? Wanted::Message : Wanted::None;
        case 8:
            return key == "PRIORITY" ? Wanted::Priority : Wanted::None;
        case 13:
            return key == "_SYSTEMD_UNIT" ? Wanted::Unit : Wanted::None;
        case 20:
            return key == "__REALTIME_TIMESTAMP" ? Wanted::Realtime : Wanted::None;
        default:
            return Wanted::None;
    }
}

// Null means the value is checked but not kept.
std::optional<JsonStringRef>* field_for(JournalFields& f, Wanted w) {
    switch (w) {
        case Wanted::Message:
            return &f.message;
        case Wanted::Priority:
            return &f.priority;
        case Wanted::Realtime:
            return &f.realtime;
        case Wanted::Unit:
            return &f.unit;
        case Wanted::None:
            return nullptr;
    }
    return nullptr;
}

StringScan scan_line(std::string_view line, JsonScratch& scratch, JournalFields& fields) {
    const char* p = line.data();
    const char* const end = p + line.size();
    // A byte-order mark counts only as the very first bytes.
    if (line.starts_with("\xEF\xBB\xBF")) p += 3;
    skip_ws(p, end);
    if (p >= end) return StringScan::Invalid;

    // The caller reuses `fields` from line to line, so old values must go before the first key is
    // read. A line that fails later leaves it partly filled.
    fields = JournalFields{};
    if (*p != '{') {
        if (const StringScan r = skip_value(p, end, scratch); r != StringScan::Ok) return r;
    } else {
        fields.is_object = true;
        ++p;
        skip_ws(p, end);
        if (p < end && *p == '}') {
            ++p;
        } else {
            for (;;) {
                JsonStringRef key;
                if (const StringScan r = scan_member_name(p, end, key); r != StringScan::Ok) return r;
                Wanted wanted;
                if (key.escaped) {
                    scratch.key.clear();
                    unescape_json_string(key.raw, scratch.key);
                    wanted = wanted_key(scratch.key);
                } else {
                    wanted = wanted_key(key.raw);
                }
                // The name scan skips blanks after the colon and may end at the end of the line,
                // so this must precede the read of *p.
                if (p >= end) return StringScan::Invalid;
                std::optional<JsonStringRef>* field = field_for(fields, wanted);
                if (*p == '"') {
                    ++p;
                    JsonStringRef value;
                    if (const StringScan r = scan_string(p, end, value); r != StringScan::Ok) return r;
                    if (field) *field = value;
                } else {
                    if (const StringScan r = skip_value(p, end, scratch); r != StringScan::Ok) return r;
                    if (field) field->reset();  // the last value wins, whatever its type
                }
                skip_ws(p, end);
                if (p >= end) return StringScan::Invalid;
                if (*p == '}') {
                    ++p;
                    break;
                }
                if (*p != ',') return StringScan::Invalid;
                ++p;
                skip_ws(p, end);
            }
        }
    }
    // Anything but blanks after the value, such as a second object on the same line, makes the
    // whole line invalid.
    skip_ws(p, end);
    return p == end ? StringScan::Ok : StringScan::Invalid;
}

}  // namespace

ScanStatus scan_journal_line(std::string_view line, JsonScratch& scratch, JournalFields& fields) {
    switch (scan_line(line, scratch, fields)) {
        case StringScan::Ok:
            return ScanStatus::Ok;
        case StringScan::BadUtf8:
            return ScanStatus::InvalidUtf8;
        case StringScan::Invalid:
            break;
    }
    return ScanStatus::NotJson;
}

// Bad UTF-8 and bad JSON both come back as absent here; a caller that wants to retry after
// decoding needs the overload with the status.
std::optional<JournalFields> scan_journal_line(std::string_view line, JsonScratch& scratch) {
    JournalFields fields;
    if (scan_journal_line(line, scratch, fields) != ScanStatus::Ok) return std::nullopt;
    return fields;
}

// Relies on the scan having checked the escapes: it reports no error and simply stops at a broken
// one, keeping what was appended so far. `out` is not cleared first.
void unescape_json_string(std::string_view raw, std::string& out) {
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t slash = raw.find('\\', i);
        if (slash == std::string_view::npos) {
            out.append(raw.substr(i));
            return;
        }
        out.append(raw.substr(i, slash - i));
        i = slash + 1;
        if (i >= raw.size()) return;  // cannot happen for a scanned string
        const char c = raw[i++];
        if (c != 'u') {
            // Zero means there is no short form, and the character then stands for itself.
            const char plain = json_short_escape(c);
            out += plain ? plain : c;
            continue;
        }
        unsigned cp = 0;
        if (!read_hex4(raw.data() + i, raw.data() + raw.size(), cp)) return;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
            unsigned low = 0;
            if (read_hex4(raw.data() + i + 2, raw.data() + raw.size(), low) && low >= 0xDC00 &&
                low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
        }
        append_utf8(out, static_cast<char32_t>(cp));
    }
}

}  // namespace karvo::diagnostics
