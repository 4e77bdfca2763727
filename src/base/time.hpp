// UTC time helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace karvo {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SystemTime now_utc();

// The real-time clock as a seam that tests replace; an empty one is the system's.
using ClockFn = std::function<SystemTime()>;
// The reading of `clock`, or now_utc() when it is empty.
SystemTime read_clock(const ClockFn& clock);

enum class UtcSuffix { Z, PlusZero };  // "Z" or "+00:00"

// RFC 3339 in UTC: "2026-12-15T20:14:26Z"; the fraction has 0, 3, 6 or 9 digits, the fewest that
// show the value exactly.
std::string rfc3339(SystemTime t, UtcSuffix suffix = UtcSuffix::Z);

// Reads any RFC 3339 date-time ("2026-12-15T20:14:26.5+02:00", "t" and "z" in lower case too, a
// fraction of any length, digits beyond nanoseconds dropped) and converts it to UTC. A leap second
// (second 60) is read as second 59, its fraction kept. Absent when the text is not one, or names a
// day, hour, minute, second or offset that does not exist.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// strftime-style formatting in UTC ("%Y%m%d_%H%M%S"); "%3f", "%6f", "%9f" give the fraction digits.
std::string format_utc(SystemTime t, const std::string& format);

// The same for whole seconds, whose range (years 1 to 9999 and beyond) a SystemTime cannot hold:
// the validity bounds of a certificate, say.
std::string rfc3339(std::chrono::sys_seconds t, UtcSuffix suffix = UtcSuffix::Z);
std::string format_utc(std::chrono::sys_seconds t, const std::string& format);

// A span of seconds in its two largest units, whole numbers unpadded: 59 -> "59s", 125 -> "2m 5s",
// 3600 -> "1h 0m", 90000 -> "1d 1h". A node's uptime and a sync's remaining time read this way.
std::string format_duration(std::uint64_t secs);

// Whole milliseconds and whole seconds since `start` on the monotonic clock, fractions dropped.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);
std::uint64_t elapsed_secs(std::chrono::steady_clock::time_point start);

}  // namespace karvo
