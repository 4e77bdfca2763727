// The log analysis: a node service's journal (or, for the report, its log file) read line by line,
// each entry given a level and its message searched for thirteen kinds of trouble.
//
// Everything is streamed: journalctl's output is parsed as it leaves the pipe and only the counts
// and the last ten error messages are kept, so that a busy node's day (millions of entries) costs
// no more memory than a quiet one's.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/line_stream.hpp"
#include "base/regex.hpp"
#include "base/time.hpp"
#include "diagnostics/journal_scan.hpp"

namespace karvo::diagnostics {

enum class LogLevel { Debug, Info, Warn, Error, Fatal };
inline constexpr std::array<LogLevel, 5> LOG_LEVELS{LogLevel::Debug, LogLevel::Info, LogLevel::Warn,
                                                    LogLevel::Error, LogLevel::Fatal};
// "Debug", "Info", "Warn", "Error", "Fatal": shown and used as a JSON key.
const char* log_level_name(LogLevel level);
inline bool is_error_or_worse(LogLevel level) { return level >= LogLevel::Error; }

struct LogEntry {
    SystemTime timestamp;
    LogLevel level = LogLevel::Info;
    std::string message;
    std::optional<std::string> unit;
};

// One built-in kind of trouble. Throws KarvoError::Config "Invalid regex pattern: <cause>" when the
// expression does not compile.
struct LogPattern {
    std::string name;
    Regex regex;
    LogLevel level;
    std::string description;

    static LogPattern make(std::string name, std::string_view regex, LogLevel level, std::string description);
};

// The thirteen built-in patterns, in their order.
std::vector<LogPattern> default_log_patterns();

struct LogAnalysis {
    std::uint64_t total_entries = 0;
    std::uint64_t error_count = 0;    // Error and Fatal
    std::uint64_t warning_count = 0;  // Warn
    // Pattern name and number of messages it matched, in pattern order; only patterns with a match.
    std::vector<std::pair<std::string, std::uint64_t>> pattern_counts;
    std::vector<std::string> recent_errors;  // the last ten error messages, newest first
    std::uint64_t period_hours = 24;

    Json to_json() const;
    bool operator==(const LogAnalysis&) const = default;
};

// The patterns of an analysis with a literal pre-check in front of them: a message passes on to a
// pattern's expression only when it holds, caselessly, one of the literals that every match of the
// expression must hold. The outcome is that of the expressions alone; most messages hold none of
// the literals and cost one pass over their bytes.
class PatternSet {
public:
    explicit PatternSet(std::vector<LogPattern> patterns);
    const std::vector<LogPattern>& patterns() const { return patterns_; }
    // Adds 1 to counts[i] for every pattern i whose expression matches `message` (valid UTF-8).
    void count_matches(std::string_view message, std::vector<std::uint64_t>& counts);

private:
    struct Literal {
        std::string text;        // lower case
        std::size_t anchor;      // offset of the trigram that the table holds for it
        std::uint32_t patterns;  // bit i: pattern i needs this literal (or another of its own)
    };
    std::vector<LogPattern> patterns_;
    std::vector<Literal> literals_;
    std::uint32_t ungated_ = 0;         // patterns whose expressions have no literal to check first
    std::vector<std::uint64_t> table_;  // trigram hash -> bit set of literals anchored there
    std::string folded_;
    MatchBuffer match_;
};

// Entries in, analysis out, one entry at a time.
class LogAnalyzer {
public:
    // The built-in patterns.
    LogAnalyzer();
    explicit LogAnalyzer(std::vector<LogPattern> patterns);

    // One entry; the message must be valid UTF-8 (the patterns search it without checking).
    void add(LogLevel level, std::string_view message);
    LogAnalysis result() const;

    // The analysis of a list of entries.
    static LogAnalysis analyze(const std::vector<LogEntry>& entries);

private:
    PatternSet patterns_;
    std::vector<std::uint64_t> counts_;
    std::uint64_t total_ = 0;
    std::uint64_t errors_ = 0;
    std::uint64_t warnings_ = 0;
    std::deque<std::string> recent_;  // oldest first, at most ten
};

// parse_log_level: the word lower-cased, looked up ("warning" Warn, "err" Error, "emerg" Fatal,
// "trace" Debug, anything else Info).
LogLevel parse_log_level(std::string_view word);

// The level of a PRIORITY string: "0" to "2" Fatal, "3" Error, "4" Warn, "5" and "6" Info, any
// other string Debug; absent (missing, or not a string) Info.
LogLevel priority_level(std::optional<std::string_view> priority);

// The time of a __REALTIME_TIMESTAMP string (microseconds since the epoch, an optional sign);
// absent when it does not read as one or lies beyond what SystemTime holds.
std::optional<SystemTime> realtime_timestamp(std::string_view text);

// Journal lines, as they came (any bytes), to their fields: a line that is not valid UTF-8 is read
// as its lossy decoding, as the journal's text would be.
class JournalLineReader {
public:
    // The fields of one line, valid until the next call; null when the line is not JSON.
    const JournalFields* read(std::string_view raw);

private:
    JsonScratch scratch_;
    JournalFields fields_;
    std::string lossy_;
};

// Journal lines to entries. `want_message` false leaves messages empty (the level count of
// `diagnostics logs` needs none).
class JournalLineParser {
public:
    using EntryFn = std::function<void(LogLevel, std::string_view message)>;
    JournalLineParser(EntryFn on_entry, bool want_message = true);
    // One line as it came; a line that is not JSON yields nothing.
    void line(std::string_view raw);

private:
    EntryFn on_entry_;
    bool want_message_;
    JournalLineReader reader_;
    std::string message_;
};

// Every entry of a journalctl JSON output, in order, with every field.
std::vector<LogEntry> parse_journal_json(std::string_view text);
// Every entry of a plain log file ("<YYYY-MM-DDTHH:MM:SS> <level word> <message>" anywhere in a
// line), each with `node` as its unit.
std::vector<LogEntry> parse_log_file(std::string_view text, const std::string& node);

// Where the log analysis reads; the defaults are the real host.
struct LogSources {
    std::string journalctl = "journalctl";
    std::filesystem::path log_dir = "/var/log/karvo";
};

// Why the journal could not be read.
struct JournalFailure {
    // "journalctl could not be run: <cause>", "journalctl failed: <exit status>" or
    // "journalctl failed: <argv> printed nothing for 30 s and was stopped"
    std::string reason;
    // False when journalctl could not be started at all: a host without a journal, whose log file
    // is then the node's source. True when it ran and failed, or was stopped at its limit.
    bool started = true;
};

// Runs `journalctl -u <unit> --since <since> --no-pager -o json` and hands each entry to
// `on_entry` as its line leaves the pipe. On failure (cannot start, non-zero exit, a signal) the
// entries handed on so far are to be dropped.
std::optional<JournalFailure> stream_journal(const std::string& unit, const std::string& since,
                                             const JournalLineParser::EntryFn& on_entry,
                                             bool want_message = true, const LogSources& sources = {});

// The entries of the journal; absent when it is unreadable.
std::optional<std::vector<LogEntry>> read_journal(const std::string& unit, const std::string& since,
                                                  const LogSources& sources = {});

// The analysis of the last 24 hours of one node: its journal, or when that cannot be read, its log
// file (none: no entries). A journalctl that ran and failed is named in a warning first (target
// karvo_diagnostics::logs), so that a stuck journal does not read as a quiet node. Throws
// KarvoError::Other "Failed to read log file: <cause>" when the log file is there but cannot be
// opened or read, and, in a folder owned by neither root nor the running user, when it is not that
// owner's file of one name ("<path> is owned by another user or has more than one link"). `node`
// must be a valid node id.
LogAnalysis analyze_node_logs(const std::string& node, const LogSources& sources = {});

// `diagnostics logs`: the entries per level of the last `hours` hours of one node's journal.
struct LevelCounts {
    std::uint64_t total = 0;
    std::array<std::uint64_t, 5> by_level{};  // indexed by LogLevel
    std::optional<JournalFailure> failure;    // the journal could not be read (counts are 0)
};
LevelCounts count_journal_levels(const std::string& node, std::uint64_t hours,
                                 const LogSources& sources = {});
std::string format_level_counts_text(const std::string& node, std::uint64_t hours, const LevelCounts& counts);
Json level_counts_json(std::uint64_t hours, const LevelCounts& counts);

}  // namespace karvo::diagnostics
