/*
 * Filters log events by level and target and writes the accepted ones to standard error. init()
 * builds a State from the environment and publishes it through an atomic pointer, after which it
 * is only read. event() asks enabled(), which compares with the state's lowest level before it
 * searches the directives, then formats the line and writes it under a mutex. Until init() has run
 * the pointer is null and events are dropped, so it must come before the first event that should
 * be seen.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/printable.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace karvo::log {

namespace {

struct State {
    Filter filter;
    Level most_verbose;  // the lowest level any target shows, for the quick refusal
    bool colour;
    const State* previous;  // a replaced state stays alive (and reachable): a reader may still hold it
};

// Both are constant-initialised: nothing runs before main, and before init() nothing is logged.
constinit std::atomic<const State*> g_state{nullptr};
constinit std::mutex g_write_mutex;

// Folds only `a` to lower case, so `b` must be lower case already: ("WARN", "warn") matches,
// ("warn", "WARN") does not. Only ASCII letters are folded, whatever the locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<Level> parse_level(std::string_view s) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
    };
    for (const auto& [name, level] : kNames) {
        if (iequals(s, name)) return level;
    }
    return std::nullopt;
}

// An empty target is refused too, so "=debug" makes the whole filter text fail.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

const char* label(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
        case Level::Off: break;
    }
    return "  OFF";
}

const char* colour_code(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
        case Level::Off: break;
    }
    return "";
}

// The lock is held over the whole loop: write() may take only part of the line, and another
// thread's line could otherwise land in the middle.
void write_line(const std::string& line) {
    std::lock_guard lock(g_write_mutex);
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // a log line that cannot be written is dropped, never an error of the command
        }
        rest.remove_prefix(static_cast<std::size_t>(w));
    }
}

}  // namespace

Field text(std::string name, std::string_view value) { return {std::move(name), debug_quote(std::string(value))}; }
Field display(std::string name, std::string_view value) { return {std::move(name), std::string(value)}; }

// A directive's target counts as a parent only when "::" follows it: "karvo::net" covers
// "karvo::net::tcp" but not "karvo::network".
Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        const bool match = target == d.target ||
                           (target.size() > d.target.size() + 1 && target.starts_with(d.target) &&
                            target.substr(d.target.size(), 2) == "::");
        // The longest match wins in whatever order the directives stand. Equal lengths can only be
        // the same target twice, which parse_filter rules out; in a Filter built by hand the later
        // one wins.
        if (match && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
    }
    return best ? best->level : default_level;
}

bool Filter::enabled(Level level, std::string_view target) const {
    // Off is the highest value and would pass the comparison with every threshold, so it is
    // refused by name. A threshold of Off lets no real level through.
    return level != Level::Off && level >= level_for(target);
}

// Goes from comma to comma and gives up at the first bad directive instead of keeping the good
// ones. "warn,karvo::net=trace" sets the default to Warn and adds one directive;
// "karvo::net=trace" alone leaves the default at Off, which silences the targets outside it.
std::optional<Filter> parse_filter(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    Filter f;
    bool any = false;
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(piece);
                if (!level) return std::nullopt;
                f.default_level = *level;
            } else {
                const std::string_view target = trim(piece.substr(0, eq));
                auto level = parse_level(trim(piece.substr(eq + 1)));
                if (!level || !valid_target(target)) return std::nullopt;
                // A target named twice: the later directive replaces the earlier one.
                std::erase_if(f.directives, [&](const Directive& d) { return d.target == target; });
                f.directives.push_back({std::string(target), *level});
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Empty pieces are skipped, so "info," parses, but a text of nothing except commas holds no
    // directive and counts as absent.
    if (!any) return std::nullopt;
    return f;
}

std::string format_line(Level level, std::string_view message, std::span<const Field> fields, bool colour) {
    std::string line;
    line.reserve(16 + message.size() + fields.size() * 24);
    if (colour) {
        line += colour_code(level);
        line += label(level);
        line += "\x1b[0m";
    } else {
        line += label(level);
    }
    line += ' ';
    // Messages and fields carry outside text (names from files, peers' ids, programs' words): one
    // event stays one line, and nothing in it reaches the terminal as a control sequence. A text
    // field is debug-quoted already, which printable() leaves as it is. The line end that a
    // program's last line brings into a message is the one this line gets anyway.
    while (message.ends_with('\n') || message.ends_with('\r')) message.remove_suffix(1);
    line += printable(message);
    for (const auto& field : fields) {
        line += ' ';
        if (colour) {
            line += "\x1b[3m";
            line += field.name;
            line += "\x1b[0m\x1b[2m=\x1b[0m";
        } else {
            line += field.name;
            line += '=';
        }
        line += printable(field.value);
    }
    line += '\n';
    return line;
}

void init(Level fallback) {
    auto* state = new State{};
    const char* spec = std::getenv("KARVO_LOG");
    std::optional<Filter> parsed = spec ? parse_filter(spec) : std::nullopt;
    state->filter = parsed ? std::move(*parsed) : Filter{fallback, {}};
    state->most_verbose = state->filter.default_level;
    // "warn,karvo::net=trace" ends at Trace here: the quick check in enabled() has to let through
    // whatever at least one target may show.
    for (const auto& d : state->filter.directives) state->most_verbose = std::min(state->most_verbose, d.level);
    const char* no_colour = std::getenv("NO_COLOR");
    state->colour = no_colour == nullptr || *no_colour == '\0';
    state->previous = g_state.load(std::memory_order_acquire);
    // The release store pairs with the acquire loads of the readers: a thread that sees the
    // pointer also sees the finished filter, so every member must be set before this line.
    g_state.store(state, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
    const State* s = g_state.load(std::memory_order_acquire);
    if (s == nullptr || level < s->most_verbose || level == Level::Off) return false;
    return s->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    // Needs no null check: enabled() has just found a state, and init() only replaces one state by
    // another.
    const State* s = g_state.load(std::memory_order_acquire);
    write_line(format_line(level, message, std::span<const Field>(fields.begin(), fields.size()), s->colour));
}

}  // namespace karvo::log
