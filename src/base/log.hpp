// The process-wide logger: one line per event on standard error, in one write.
//   " INFO message key=value"  (level label padded to five characters)
// Events are filtered by level and target; the filter is set once at start-up.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

struct Field {
    std::string name;
    std::string value;  // already rendered
};

// A field recorded as text: its value is written in double quotes.
Field text(std::string name, std::string_view value);
// A field recorded for display: its value is written as it is, but for what printable() escapes.
Field display(std::string name, std::string_view value);

// Installs the filter: the KARVO_LOG directives when they parse, otherwise `fallback` for every
// target. Colour is on unless NO_COLOR is set to a non-empty value.
void init(Level fallback);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// A parsed KARVO_LOG value. A directive with a target applies to that target and to every target
// below it ("a" covers "a::b"); the longest matching target wins; targets no directive names get
// `default_level`.
struct Directive {
    std::string target;
    Level level;
};
struct Filter {
    Level default_level = Level::Off;
    std::vector<Directive> directives;  // targets only; the bare level is default_level

    // The most verbose level shown for the target (Off: nothing).
    Level level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const;
};

// "debug", "warn,karvo::net=trace", ...; absent when the text is empty, not UTF-8, or holds any
// directive that does not parse. Level names are case-insensitive.
std::optional<Filter> parse_filter(std::string_view text);

// One complete log line, line feed included. The message (without the line feeds and carriage
// returns it ends with) and the field values pass printable().
std::string format_line(Level level, std::string_view message, std::span<const Field> fields, bool colour);

inline void trace(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Trace, target, m, f); }
inline void debug(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Debug, target, m, f); }
inline void info(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Info, target, m, f); }
inline void warn(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Warn, target, m, f); }
inline void error(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Error, target, m, f); }

}  // namespace karvo::log
