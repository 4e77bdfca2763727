/*
 * Converts points in time to UTC text and back, and measures spans. Times of nanosecond and of
 * whole-second precision are both first broken down into one struct, which keeps the raw seconds
 * and the fraction beside the calendar fields, so that one pair of formatters serves both. Parsing
 * goes the other way without the C library: it walks the text once from left to right, gives up at
 * the first mismatch, and does its own calendar arithmetic. Nothing is kept between calls.
 */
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
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder and needs
    // a second borrowed. For -1 ns, 0 s and -1 ns become -1 s and 999'999'999 ns, which reads as
    // 23:59:59.999999999 on 1969-12-31.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
    return split(secs, nanos);
}

Split split(std::chrono::sys_seconds t) { return split(t.time_since_epoch().count(), 0); }

// Cuts the surplus digits off without rounding and pads on the left: 7'000'000 ns in 3 digits is
// "007".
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
    // A return of 0 can only mean a lack of room here, thanks to the blank, so the buffer doubles
    // and the call is repeated. The blank is cut off again by n - 1.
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
        // 500'000'000 ns gives ".500", 1'500'000 gives ".001500" and 1'500 gives ".000001500".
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
            // What was gathered so far goes out first, or the fraction would land ahead of the
            // text before it. In "%S.%3f" the piece "%S." is flushed, then three digits follow.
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
            // Both characters are taken together, so that the second is not read as the start of
            // another conversion: "%%s" reaches strftime whole and gives "%s", not a percent sign
            // and the seconds.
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

SystemTime read_clock(const ClockFn& clock) { return clock ? clock() : now_utc(); }

std::string rfc3339(SystemTime t, UtcSuffix suffix) { return rfc3339_of(split(t), suffix); }
std::string rfc3339(std::chrono::sys_seconds t, UtcSuffix suffix) { return rfc3339_of(split(t), suffix); }
std::string format_utc(SystemTime t, const std::string& format) { return format_of(split(t), format); }
std::string format_utc(std::chrono::sys_seconds t, const std::string& format) {
    return format_of(split(t), format);
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts a leap day at the very end, so January and February
    // belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too: January of year 0 has y = -1 and falls in era -1, as
    // year 399 of it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year from 1 March, where (153 * n + 2) / 5 gives the days before the n-th month:
    // 0 for March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 itself, era 4 gives 584388 and doe is 135080, which add up to 719468 and so
    // to day 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
    // The month must be 1 to 12, as it indexes the table.
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
    std::size_t pos = 0;
    // Reads exactly n digits at pos and moves past them only when all are there.
    auto digits = [&](std::size_t n) -> std::optional<unsigned> {
        if (pos + n > text.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = text[pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        pos += n;
        return v;
    };
    auto expect = [&](std::string_view chars) {
        if (pos < text.size() && chars.find(text[pos]) != std::string_view::npos) {
            ++pos;
            return true;
        }
        return false;
    };
    auto year = digits(4);
    if (!year || !expect("-")) return std::nullopt;
    auto month = digits(2);
    if (!month || !expect("-")) return std::nullopt;
    auto day = digits(2);
    if (!day || !expect("Tt")) return std::nullopt;
    auto hour = digits(2);
    if (!hour || !expect(":")) return std::nullopt;
    auto minute = digits(2);
    if (!minute || !expect(":")) return std::nullopt;
    auto second = digits(2);
    if (!second) return std::nullopt;
    // The month is tested first because days_in_month() is called in the same condition and relies
    // on it.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 ||
        *second > 60)
        return std::nullopt;
    // A leap second has no place of its own in a count of seconds: it is read as the second before it.
    if (*second == 60) *second = 59;
    std::int64_t nanos = 0;
    if (expect(".")) {
        const std::size_t start = pos;
        // The first digit counts 100'000'000 ns, so ".5" is 500'000'000. After the ninth digit the
        // scale is 0, and further digits are passed over without effect.
        std::int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (!expect("Zz")) {
        if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        auto oh = digits(2);
        if (!oh || !expect(":")) return std::nullopt;
        auto om = digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // Local time is ahead of UTC by the offset, so it is subtracted below: 20:14:26+02:00 is
        // 18:14:26 in UTC. The cast to a signed type comes before the sign, so that "-05:30" gives
        // -19800.
        offset = sign * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
    }
    if (pos != text.size()) return std::nullopt;
    const std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
    // Nanoseconds in 64 bits reach from 1677 to 2262.
    if (secs <= -9'223'372'036 || secs >= 9'223'372'036) return std::nullopt;
    // Second 9'223'372'036 is refused because 64 bits end partway through it; one second earlier,
    // even 999'999'999 ns more still fit.
    return SystemTime(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

// Smaller units are dropped, not rounded: 3725 s is "1h 2m", without its 5 seconds.
std::string format_duration(std::uint64_t secs) {
    if (secs < 60) return fmt::format("{}s", secs);
    if (secs < 3600) return fmt::format("{}m {}s", secs / 60, secs % 60);
    if (secs < 86400) return fmt::format("{}h {}m", secs / 3600, (secs % 3600) / 60);
    return fmt::format("{}d {}h", secs / 86400, (secs % 86400) / 3600);
}

namespace {
template <typename Unit>
std::uint64_t elapsed(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    // A start that lies ahead of now counts as 0; cast to unsigned, a negative span would become a
    // huge one.
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(d).count());
}
}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return elapsed<std::chrono::milliseconds>(start);
}
std::uint64_t elapsed_secs(std::chrono::steady_clock::time_point start) {
    return elapsed<std::chrono::seconds>(start);
}

}  // namespace karvo
