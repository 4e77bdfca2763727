#include "base/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace karvo {

namespace {

struct Split {
    std::tm tm{};
    std::int64_t secs = 0;
    std::int64_t nanos = 0;  // 0 .. 999'999'999, also before 1970
};

Split split(std::int64_t secs, std::int64_t nanos) {
    Split s;
    s.secs = secs;
    s.nanos = nanos;
    const std::time_t tt = static_cast<std::time_t>(s.secs);
    gmtime_r(&tt, &s.tm);
    return s;
}

Split split(SystemTime t) {
    const std::int64_t ns = t.time_since_epoch().count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t nanos = ns % 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
    return split(secs, nanos);
}

Split split(std::chrono::sys_seconds t) { return split(t.time_since_epoch().count(), 0); }

std::string fraction(std::int64_t nanos, int digits) {
    switch (digits) {
        case 3: return fmt::format("{:03}", nanos / 1'000'000);
        case 6: return fmt::format("{:06}", nanos / 1'000);
        default: return fmt::format("{:09}", nanos);
    }
}

// strftime of one piece of the format that holds none of our own conversions.
void append_strftime(std::string& out, const std::string& piece, const std::tm& tm) {
    if (piece.empty()) return;
    // The extra blank tells an empty result apart from a buffer that was too small.
    const std::string f = piece + " ";
    std::string buf(f.size() * 4 + 64, '\0');
    for (;;) {
        std::size_t n = std::strftime(buf.data(), buf.size(), f.c_str(), &tm);
        if (n > 0) {
            out.append(buf.data(), n - 1);
            return;
        }
        if (buf.size() > (1u << 20)) return;
        buf.resize(buf.size() * 2);
    }
}

std::string rfc3339_of(const Split& s, UtcSuffix suffix) {
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                                  s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
    if (s.nanos != 0) {
        const int digits = s.nanos % 1'000'000 == 0 ? 3 : s.nanos % 1'000 == 0 ? 6 : 9;
        out += '.';
        out += fraction(s.nanos, digits);
    }
    out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
    return out;
}

std::string format_of(const Split& s, const std::string& format) {
    std::string out;
    std::string piece;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            piece += format[i];
            continue;
        }
        const char next = format[i + 1];
        if ((next == '3' || next == '6' || next == '9') && i + 2 < format.size() && format[i + 2] == 'f') {
            append_strftime(out, piece, s.tm);
            piece.clear();
            out += fraction(s.nanos, next - '0');
            i += 2;
        } else if (next == 's' || next == 'Z') {
            // strftime would read the broken-down UTC time as local time for %s and name the zone "GMT".
            append_strftime(out, piece, s.tm);
            piece.clear();
            out += next == 's' ? std::to_string(s.secs) : "UTC";
            i += 1;
        } else {
            piece += '%';
            piece += next;
            i += 1;
        }
    }
    append_strftime(out, piece, s.tm);
    return out;
}

}  // namespace

SystemTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string rfc3339(SystemTime t, UtcSuffix suffix) { return rfc3339_of(split(t), suffix); }
std::string rfc3339(std::chrono::sys_seconds t, UtcSuffix suffix) { return rfc3339_of(split(t), suffix); }
std::string format_utc(SystemTime t, const std::string& format) { return format_of(split(t), format); }
std::string format_utc(std::chrono::sys_seconds t, const std::string& format) {
    return format_of(split(t), format);
}

}  // namespace karvo
