// The log analysis: level words, the journal line rules, the stream cut into lines, the patterns
// behind their literal pre-check, the log file, and the journal line scanner held against
// nlohmann's reader on a generated corpus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "base/error.hpp"
#include "diagnostics/journal_scan.hpp"
#include "diagnostics/logs.hpp"
#include "scratch_dir.hpp"

namespace karvo::diagnostics {
namespace {

// Checks how log text turns into counted entries, one stage after another. Journal bytes are cut
// into lines by LineStream and read by JournalLineParser, a log file goes through parse_log_file,
// and LogAnalyzer counts levels, patterns and recent errors. The NodeLogs tests join these stages,
// with a shell script standing in for journalctl that has to be written before the analysis is
// called. The last test runs the journal line scanner and nlohmann's reader over the same
// generated lines and demands the same verdict and the same fields.
TEST(LogLevelWords, LowerCasedLookup) {
    // The word has to match as a whole: "warnings" is not "warn" and falls to Info, as do the
    // empty word and others the lookup does not know.
    const std::pair<const char*, LogLevel> cases[] = {
        {"WARNING", LogLevel::Warn},   {"warn", LogLevel::Warn},     {"Err", LogLevel::Error},
        {"ERROR", LogLevel::Error},    {"EMERG", LogLevel::Fatal},   {"crit", LogLevel::Fatal},
        {"Critical", LogLevel::Fatal}, {"fatal", LogLevel::Fatal},   {"notice", LogLevel::Info},
        {"", LogLevel::Info},          {"TRACE", LogLevel::Debug},   {"debug", LogLevel::Debug},
        {"INFO", LogLevel::Info},      {"warnings", LogLevel::Info}, {"\u0130NFO", LogLevel::Info},
    };
    for (const auto& [word, level] : cases) EXPECT_EQ(parse_log_level(word), level) << word;
}

// What one journal line gives: no entry, or its level, message, unit and time (0: the current
// time).
struct LineCase {
    const char* name;
    std::string line;
    // When false, the fields after it are not looked at.
    bool entry;
    LogLevel level;
    std::string message;
    std::optional<std::string> unit;
    std::int64_t nanos;
};

// The defaults describe an entry with nothing usable in it: Info, an empty message, no unit and
// the current time. A case names only what differs.
LineCase entry(const char* name, std::string line, LogLevel level = LogLevel::Info, std::string message = "",
               std::optional<std::string> unit = {}, std::int64_t nanos = 0) {
    return {name, std::move(line), true, level, std::move(message), std::move(unit), nanos};
}
LineCase no_entry(const char* name, std::string line) {
    return {name, std::move(line), false, {}, {}, {}, 0};
}

TEST(JournalLines, KeyRules) {
    using L = LogLevel;
    const LineCase cases[] = {
        entry("priority 7", R"({"PRIORITY":"7","MESSAGE":"m"})", L::Debug, "m"),
        entry("priority 3", R"({"PRIORITY":"3"})", L::Error),
        entry("priority 0", R"({"PRIORITY":"0"})", L::Fatal),
        entry("priority 4", R"({"PRIORITY":"4"})", L::Warn),
        entry("priority 5", R"({"PRIORITY":"5"})", L::Info),
        entry("priority as a number", R"({"PRIORITY":3})", L::Info),
        entry("priority 03", R"({"PRIORITY":"03"})", L::Debug),
        entry("priority empty", R"({"PRIORITY":""})", L::Debug),
        entry("priority escaped", R"({"PRIORITY":"\u0033"})", L::Error),
        entry("no priority", R"({"MESSAGE":"x"})", L::Info, "x"),
        entry("timestamp", R"({"__REALTIME_TIMESTAMP":"1700000000000000"})", L::Info, "", {},
              1'700'000'000'000'000'000),
        entry("timestamp -1", R"({"__REALTIME_TIMESTAMP":"-1"})", L::Info, "", {}, -1000),
        entry("timestamp +1", R"({"__REALTIME_TIMESTAMP":"+1"})", L::Info, "", {}, 1000),
        entry("timestamp abc", R"({"__REALTIME_TIMESTAMP":"abc"})"),
        entry("timestamp as a number", R"({"__REALTIME_TIMESTAMP":1700000000000000})"),
        entry("timestamp beyond 2262", R"({"__REALTIME_TIMESTAMP":"9223372036854776"})"),
        entry("timestamp beyond i64", R"({"__REALTIME_TIMESTAMP":"99999999999999999999"})"),
        entry("unit", R"({"_SYSTEMD_UNIT":"karvo-a.service"})", L::Info, "", "karvo-a.service"),
        entry("unit not a string", R"({"_SYSTEMD_UNIT":null})"),
        entry("byte-array message", R"({"MESSAGE":[104,105],"PRIORITY":"3"})", L::Error, ""),
        entry("escapes", R"({"MESSAGE":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00"})", L::Info,
              "a\"b\\c/d\n\t\u00e9\U0001F600"),
        entry("escaped key", R"({"MESS\u0041GE":"k"})", L::Info, "k"),
        entry("last of duplicate keys wins", R"({"MESSAGE":"one","MESSAGE":"two"})", L::Info, "two"),
        entry("a later non-string wins too", R"({"MESSAGE":"one","MESSAGE":{"x":1}})", L::Info, ""),
        entry("nested keys do not count", R"({"X":{"MESSAGE":"deep"},"Y":["PRIORITY","3"]})"),
        entry("array", "[]"),
        entry("number", " 42 "),
        entry("byte-order mark", "\xEF\xBB\xBF{\"MESSAGE\":\"b\"}", L::Info, "b"),
        no_entry("not json", "not json"),
        no_entry("trailing comma", R"({"MESSAGE":"x",})"),
        no_entry("truncated", R"({"MESSAGE":"x")"),
        no_entry("lone surrogate", R"({"MESSAGE":"\ud800"})"),
        no_entry("control character", "{\"MESSAGE\":\"a\tb\"}"),
        no_entry("two values", "{} {}"),
        no_entry("mark after a blank", " \xEF\xBB\xBF{}"),
    };
    for (const LineCase& c : cases) {
        const auto entries = parse_journal_json(c.line);
        // Fatal on a mismatch, since entries[0] is read below.
        ASSERT_EQ(entries.size(), c.entry ? 1u : 0u) << c.name;
        if (!c.entry) continue;
        const LogEntry& e = entries[0];
        EXPECT_EQ(e.level, c.level) << c.name;
        EXPECT_EQ(e.message, c.message) << c.name;
        EXPECT_EQ(e.unit, c.unit) << c.name;
        // The journal gives microseconds and the entry holds nanoseconds, so "-1" becomes -1000.
        // The factor of 1000 limits the range: 9223372036854776 microseconds would be
        // 9223372036854776000, just above the largest signed 64-bit value, 9223372036854775807.
        // Such a time is replaced by the current one, and the entry stays.
        if (c.nanos != 0) {
            EXPECT_EQ(e.timestamp.time_since_epoch().count(), c.nanos) << c.name;
        } else {
            // The exact moment of parsing is unknown, so an age below a minute in either direction
            // passes.
            const auto age = now_utc() - e.timestamp;
            EXPECT_LT(std::chrono::abs(age), std::chrono::seconds(60)) << c.name;
        }
    }
    // One microsecond before the epoch has to borrow from the second, giving 23:59:59.999999 of
    // the day before, not a negative fraction.
    EXPECT_EQ(rfc3339(*realtime_timestamp("-1")), "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(rfc3339(*realtime_timestamp("1700000000000000")), "2023-11-14T22:13:20Z");
}

TEST(JournalLines, StreamCutAnywhereWithCrlfAndInvalidUtf8) {
    // Six lines, of which the two blank ones and "not json" give no entry. The lone byte FF is not
    // UTF-8 and turns into U+FFFD in the message, without costing the line.
    const std::string stream =
        "{\"MESSAGE\":\"caf\xC3\xA9 \xFF ok\",\"PRIORITY\":\"3\"}\r\n"
        "\r\n"
        "\n"
        "not json\r\n"
        "{\"MESSAGE\":\"two\"}\r\n"
        "{\"MESSAGE\":\"last, without a line feed\"}";
    const std::vector<std::string> want = {"caf\xC3\xA9 \xEF\xBF\xBD ok", "two", "last, without a line feed"};
    auto messages = [](const std::vector<LogEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.message);
        return out;
    };
    EXPECT_EQ(messages(parse_journal_json(stream)), want);

    // Pieces of every size: a line split anywhere, a CR separated from its LF.
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        // New vectors, parser and line stream for each piece size, so nothing is carried over from
        // the previous round.
        std::vector<std::string> seen;
        std::vector<LogLevel> levels;
        // The message arrives as a view and is stored as a string, so the result does not depend
        // on how long the viewed bytes last.
        JournalLineParser parser([&](LogLevel level, std::string_view m) {
            levels.push_back(level);
            seen.emplace_back(m);
        });
        LineStream lines([&](std::string_view line) { parser.line(line); }, false);
        for (std::size_t i = 0; i < stream.size(); i += piece)
            lines.feed(std::string_view(stream).substr(i, piece));
        // Hands over the last line, which has no line feed to end it. Without this call the third
        // message would be missing.
        lines.finish();
        ASSERT_EQ(seen, want) << piece;
        // Only the first line carries priority 3, so a level attached to the wrong message would
        // show here.
        EXPECT_EQ(levels.front(), LogLevel::Error);
    }

    // A last line without a line feed keeps its carriage return: here it is white space after JSON.
    EXPECT_EQ(parse_journal_json("{\"MESSAGE\":\"x\"}\r").size(), 1u);
    // Empty input has no last line to hand over, so it gives no entry.
    EXPECT_TRUE(parse_journal_json("").empty());
}

// Analyses a single message and returns the patterns it counted toward. A pattern counts a message
// once, even when several of its alternatives occur in it, and a pattern without a match is not
// listed at all.
std::set<std::string> matched(const std::string& message) {
    const LogAnalysis a = LogAnalyzer::analyze({LogEntry{now_utc(), LogLevel::Info, message, {}}});
    std::set<std::string> names;
    for (const auto& [name, count] : a.pattern_counts) {
        EXPECT_EQ(count, 1u);
        names.insert(name);
    }
    return names;
}

TEST(LogPatterns, WhatEachMessageCountsToward) {
    using S = std::set<std::string>;
    // Patterns are independent, so one message may count toward several. The peer count cases
    // follow from "peer count.*0": the 0 of 10 is enough for a match, while 7 has none.
    const std::pair<std::string, S> cases[] = {
        {"Connection timed out (timeout)", {"connection_timeout"}},
        {"OOM killer: out of memory, thread main panicked", {"out_of_memory", "panic"}},
        {"peer count: 10", {"no_peers"}},
        {"peer count: 7", {}},
        {"econnrefused", {"connection_refused"}},
        {"joined the chat room", {"out_of_memory"}},  // "oom" inside a word, as the pattern says
        {"CONNECTION RESET by peer", {"connection_reset"}},
        {"write failed: ENOSPC", {"disk_full"}},
        {"\u017Fync \u017Ftalled", {"sync_stalled"}},  // long s matches s caselessly
        {"peer blac\u212Alisted", {"peer_banned"}},    // so does the Kelvin sign for k
        {"chain reorganization; fork detected", {"fork_detected"}},
        {"consensus error: invalid block", {"consensus_error"}},
        {"signature verification failed", {"signature_invalid"}},
        {"RocksDB compaction", {"database_error"}},
        {"SIGSEGV", {"panic"}},
        {"thread 'a' has panicked", {"panic"}},
        {"block imported", {}},
        {"", {}},
        {"ab", {}},
    };
    for (const auto& [message, want] : cases) EXPECT_EQ(matched(message), want) << message;
}

TEST(LogPatterns, TheBuiltInTableAndAnExpressionThatDoesNotCompile) {
    const auto patterns = default_log_patterns();
    // Fatal, because the checks below index the table.
    ASSERT_EQ(patterns.size(), 13u);
    EXPECT_EQ(patterns.front().name, "connection_refused");
    EXPECT_EQ(patterns.back().name, "panic");
    EXPECT_EQ(patterns.back().level, LogLevel::Fatal);
    EXPECT_EQ(patterns[7].regex.pattern(), "(?i)no peers|peer count.*0|disconnected from all");
    // The interpreter would give the same matches, only slowly, so a missing JIT has to be asked
    // for directly.
    for (const auto& p : patterns) EXPECT_TRUE(p.regex.jit_compiled()) << p.name;
    // An expression is compiled when the pattern is made, so a bad one fails there and not at the
    // first message. Only the start of the error text is compared, which leaves the words after it
    // free to change.
    try {
        LogPattern::make("bad", "(unclosed", LogLevel::Error, "");
        FAIL() << "compiled";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.kind(), KarvoError::Kind::Config);
        EXPECT_TRUE(e.message().starts_with("Configuration error: Invalid regex pattern: ")) << e.message();
    }
}

TEST(LogPatterns, PatternsWithoutLiteralsStillSearched) {
    // A pattern the pre-check cannot read goes to its expression for every message.
    std::vector<LogPattern> patterns;
    // Has no literal at all: it can match only through the expression itself.
    patterns.push_back(LogPattern::make("digits", R"((?i)\d{3})", LogLevel::Info, ""));
    // The alternatives are very short, and "ab" has to be found inside "cab" as well.
    patterns.push_back(LogPattern::make("short", "(?i)ab|xyz", LogLevel::Info, ""));
    // Without (?i) the case counts, so only one of the three spellings of "disk full" is a match.
    // A pre-check that ignores case may let the others pass, but the expression must still refuse
    // them.
    patterns.push_back(LogPattern::make("plain", "Disk Full", LogLevel::Info, ""));
    LogAnalyzer analyzer(std::move(patterns));
    for (const char* m : {"port 123", "cab", "xyz", "disk full", "DISK FULL", "Disk Full"})
        analyzer.add(LogLevel::Info, m);
    const LogAnalysis a = analyzer.result();
    using P = std::pair<std::string, std::uint64_t>;
    // The counts come in the order of the table, not by size or name: "short" has the highest
    // count and stands second.
    EXPECT_EQ(a.pattern_counts, (std::vector<P>{{"digits", 1}, {"short", 2}, {"plain", 1}}));
}

TEST(LogPatterns, AHundredKilobyteMessageUnderTheJit) {
    // Without the JIT, one such message of "thread " against "thread.*panicked" takes seconds.
    const std::string threads = [] {
        // Adds 7 bytes at a time until 100,000 are reached, so the text ends at 100,002 bytes.
        std::string s;
        while (s.size() < 100'000) s += "thread ";
        return s;
    }();
    LogAnalyzer analyzer;
    // Holds "thread " thousands of times but never "panicked", so it must not count. Each
    // occurrence is a possible start for the expression, which makes this the costly case.
    analyzer.add(LogLevel::Error, threads);
    analyzer.add(LogLevel::Error, threads + "panicked");
    // Contains "peer count" but no 0 after it, so that expression also has to search a long text
    // in vain.
    analyzer.add(LogLevel::Error, "peer count " + threads);
    const LogAnalysis a = analyzer.result();
    using P = std::pair<std::string, std::uint64_t>;
    EXPECT_EQ(a.pattern_counts, (std::vector<P>{{"panic", 1}}));
    EXPECT_EQ(a.total_entries, 3u);
}

TEST(LogAnalysisCounts, LevelsAndTheTenMostRecentErrors) {
    std::vector<LogEntry> entries;
    // Eleven errors and one fatal entry. Fatal counts as an error too, which gives 12 and puts e12
    // first in the recent list.
    for (int i = 1; i <= 12; ++i)
        entries.push_back(
            {now_utc(), i == 12 ? LogLevel::Fatal : LogLevel::Error, "e" + std::to_string(i), {}});
    entries.push_back({now_utc(), LogLevel::Warn, "w", {}});
    entries.push_back({now_utc(), LogLevel::Debug, "d", {}});
    entries.push_back({now_utc(), LogLevel::Info, "i", {}});
    const LogAnalysis a = LogAnalyzer::analyze(entries);
    EXPECT_EQ(a.total_entries, 15u);
    EXPECT_EQ(a.error_count, 12u);
    EXPECT_EQ(a.warning_count, 1u);
    // Newest first and limited to ten, so the two oldest, e1 and e2, drop out.
    EXPECT_EQ(a.recent_errors,
              (std::vector<std::string>{"e12", "e11", "e10", "e9", "e8", "e7", "e6", "e5", "e4", "e3"}));
    EXPECT_TRUE(a.pattern_counts.empty());
    EXPECT_EQ(a.period_hours, 24u);

    const LogAnalysis empty = LogAnalyzer::analyze({});
    // No entries gives the default value. The node log tests compare with LogAnalysis{} to say
    // that nothing was read.
    EXPECT_EQ(empty, LogAnalysis{});
    EXPECT_EQ(to_pretty_json(empty.to_json()), R"({
  "total_entries": 0,
  "error_count": 0,
  "warning_count": 0,
  "pattern_counts": {},
  "recent_errors": [],
  "period_hours": 24
})");
}

TEST(LogFile, LinesThatMatchThePatternAnywhere) {
    const std::string text =
        "2024-05-01T10:00:00 ERROR disk full\n"
        "boot 2024-05-01T10:00:00 WARN slow\r\n"
        "2024-05-01T10:00:00 NOTICE hello\n"
        "2024-05-01T10:00:00.123Z ERROR x\n"
        "2024-05-01T10:00:00Z ERROR x\n"
        "no date here\n"
        "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-05-01T10:00:00 ERROR arabic digits\n"  // ٢٠٢٤: \d is Unicode
        "2024-05-01T10:00:00   Fatal   spaced  out \xFF\n";
    // Eight lines give five entries. White space has to follow the seconds, so the lines with
    // ".123Z" and "Z" are skipped, as is the one without a date.
    const auto entries = parse_log_file(text, "node-1");
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].level, LogLevel::Error);
    EXPECT_EQ(entries[0].message, "disk full");
    // The time in the file names no zone and is read as UTC.
    EXPECT_EQ(rfc3339(entries[0].timestamp), "2024-05-01T10:00:00Z");
    // The text in front of the date does not matter, and the carriage return before the line feed
    // is not part of the message.
    EXPECT_EQ(entries[1].level, LogLevel::Warn);
    EXPECT_EQ(entries[1].message, "slow");
    EXPECT_EQ(entries[2].level, LogLevel::Info);
    EXPECT_EQ(entries[3].message, "arabic digits");
    // The Arabic digits satisfy the expression but do not convert to a time, so the entry is kept
    // with the current time.
    EXPECT_LT(std::chrono::abs(now_utc() - entries[3].timestamp), std::chrono::seconds(60));
    EXPECT_EQ(entries[4].level, LogLevel::Fatal);
    // Blanks around the level are dropped, but the two inside the message stay.
    EXPECT_EQ(entries[4].message, "spaced  out \xEF\xBF\xBD");
    for (const auto& e : entries) EXPECT_EQ(e.unit, "node-1");
    EXPECT_EQ(LogAnalyzer::analyze(entries).pattern_counts,
              (std::vector<std::pair<std::string, std::uint64_t>>{{"disk_full", 1}}));
}

// ---- the node's logs, with a journalctl of the test's own --------------------------------------

class NodeLogs : public test_support::ScratchFolderTest {
protected:
    // A journalctl that records its arguments and prints `out` with exit status `status`.
    LogSources journal(const std::string& out, int status = 0) {
        // The output goes through a file that the script prints with cat, so quotes and other
        // special bytes need no shell quoting.
        std::ofstream(dir_ / "out", std::ios::binary) << out;
        // Each argument is written on a line of its own, so "24 hours ago" can be seen to arrive
        // as one argument. The temporary stream closes at the end of the statement, and the script
        // is complete before it is run.
        std::ofstream(dir_ / "journalctl")
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir_ / "args").string() << "\"\ncat \""
            << (dir_ / "out").string() << "\"\nexit " << status << "\n";
        // A newly written file is not executable, and without this the script could not be
        // started.
        std::filesystem::permissions(dir_ / "journalctl", std::filesystem::perms::owner_all);
        // Succeeds when the folder is already there, as tests call journal() more than once.
        std::filesystem::create_directories(dir_ / "log");
        return {(dir_ / "journalctl").string(), dir_ / "log"};
    }
    // Returns what the last run recorded, since the script overwrites the file each time.
    std::string args() {
        std::ifstream in(dir_ / "args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The file name is the node id with ".log" added, so it belongs to node n1, the id these tests
    // use.
    void log_file(const std::string& text) {
        std::ofstream(dir_ / "log" / "n1.log", std::ios::binary) << text;
    }
};

TEST_F(NodeLogs, TheJournalWhenItCanBeReadEvenEmpty) {
    const LogSources s = journal("{\"MESSAGE\":\"Connection refused\",\"PRIORITY\":\"3\"}\n");
    // Both sources exist, with different errors. The journal's error alone in the result shows
    // that the two are not merged.
    log_file("2024-05-01T10:00:00 ERROR disk full\n");
    LogAnalysis a = analyze_node_logs("n1", s);
    EXPECT_EQ(args(), "-u\nkarvo-n1\n--since\n24 hours ago\n--no-pager\n-o\njson\n");
    EXPECT_EQ(a.total_entries, 1u);
    EXPECT_EQ(a.recent_errors, (std::vector<std::string>{"Connection refused"}));

    // Rewrites the script to print nothing and exit with 0, while the log file from above is still
    // in place.
    a = analyze_node_logs("n1", journal(""));
    EXPECT_EQ(a, LogAnalysis{});  // present and empty: the file is not read
}

TEST_F(NodeLogs, TheLogFileWhenTheJournalFails) {
    for (int status : {1, 137}) {
        // The script prints a valid entry before it fails, so entries already read have to be
        // thrown away when the exit status turns out to be non-zero.
        const LogSources s = journal("{\"MESSAGE\":\"from the journal\"}\n", status);
        log_file("2024-05-01T10:00:00 ERROR disk full\n");
        const LogAnalysis a = analyze_node_logs("n1", s);
        EXPECT_EQ(a.recent_errors, (std::vector<std::string>{"disk full"})) << status;
        std::filesystem::remove(dir_ / "log" / "n1.log");
        // With the file gone as well, the result is empty and no error is thrown. Only a file that
        // is there but cannot be read is an error, as below.
        EXPECT_EQ(analyze_node_logs("n1", s), LogAnalysis{}) << "no file: no entries";
    }
    // Not there at all.
    const LogSources missing{(dir_ / "no-such-journalctl").string(), dir_ / "log"};
    log_file("2024-05-01T10:00:00 WARN slow\n");
    EXPECT_EQ(analyze_node_logs("n1", missing).warning_count, 1u);

    // There but not readable: a directory in its place.
    std::filesystem::remove(dir_ / "log" / "n1.log");
    // Makes the path exist without being readable as a file, which must not pass for a missing
    // log. The expected message carries the Linux error number.
    std::filesystem::create_directory(dir_ / "log" / "n1.log");
    try {
        analyze_node_logs("n1", missing);
        FAIL() << "read a directory";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.kind(), KarvoError::Kind::Other);
        EXPECT_EQ(e.message(), "Failed to read log file: Is a directory (os error 21)");
    }

    // A link in the service user's folder, to a file or to nothing, is not followed.
    std::filesystem::remove(dir_ / "log" / "n1.log");
    std::ofstream(dir_ / "root-only") << "2024-05-01T10:00:00 ERROR root only\n";
    // One target exists and the other does not, and both have to give the same error. If the link
    // were followed, the first would return the target's lines and the second would look like a
    // missing file with no entries.
    for (const char* target : {"root-only", "gone"}) {
        // Removes the link itself, not its target; on the first round there is nothing to remove,
        // which is no error.
        std::filesystem::remove(dir_ / "log" / "n1.log");
        std::filesystem::create_symlink(dir_ / target, dir_ / "log" / "n1.log");
        try {
            analyze_node_logs("n1", missing);
            FAIL() << "followed a link to " << target;
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.message(), "Failed to read log file: Too many levels of symbolic links (os error 40)")
                << target;
        }
    }
}

TEST_F(NodeLogs, NodeIdsAreCheckedBeforeAnyPathOrArgument) {
    // A working script is in place, so a refused id cannot be explained by a journalctl that is
    // absent.
    const LogSources s = journal("");
    for (const char* id : {"../../root/notes", "*", "", "a/b"}) {
        EXPECT_THROW(analyze_node_logs(id, s), KarvoError) << id;
        EXPECT_THROW(count_journal_levels(id, 24, s), KarvoError) << id;
    }
    // The script writes this file whenever it runs, so its absence proves that none of the ids got
    // as far as a command line.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "args"));
}

TEST_F(NodeLogs, LevelCountsAndWhyTheJournalWasUnreadable) {
    // Zero hours is passed on as it is. Of the four lines the one that is no JSON is not counted,
    // which leaves a total of 3.
    LevelCounts c = count_journal_levels(
        "n1", 0, journal("{\"PRIORITY\":\"6\"}\n{\"PRIORITY\":\"6\"}\n{\"PRIORITY\":\"3\"}\nnot json\n"));
    EXPECT_EQ(args(), "-u\nkarvo-n1\n--since\n0 hours ago\n--no-pager\n-o\njson\n");
    EXPECT_FALSE(c.failure);
    // Levels without a line are left out of the list instead of being shown with 0.
    EXPECT_EQ(format_level_counts_text("n1", 0, c),
              "Log Analysis for n1 (last 0 hours)\n================================\n\nTotal log lines: 3\n\n"
              "By level:\n  Info: 2\n  Error: 1\n");
    EXPECT_EQ(to_pretty_json(level_counts_json(0, c)),
              "{\n  \"total_lines\": 3,\n  \"level_counts\": {\n    \"Info\": 2,\n    \"Error\": 1\n  },\n"
              "  \"period_hours\": 0\n}");

    // The script prints one entry and then exits with 1, so a total of 0 shows that lines counted
    // before the failure are dropped.
    c = count_journal_levels("n1", 24, journal("{\"PRIORITY\":\"6\"}\n", 1));
    EXPECT_EQ(c.failure->reason, "journalctl failed: exit status: 1");
    EXPECT_EQ(c.total, 0u);
    // The JSON holds the counts alone; the reason stays in c.failure for the caller.
    EXPECT_EQ(to_pretty_json(level_counts_json(24, c)),
              "{\n  \"total_lines\": 0,\n  \"level_counts\": {},\n  \"period_hours\": 24\n}");
    // A program that cannot be started gives another reason than one that ran and failed, so the
    // two can be told apart.
    c = count_journal_levels("n1", 24, {(dir_ / "none").string(), dir_});
    EXPECT_EQ(c.failure->reason, "journalctl could not be run: No such file or directory (os error 2)");
    EXPECT_EQ(
        format_level_counts_text("n1", 24, c),
        "Log Analysis for n1 (last 24 hours)\n================================\n\nTotal log lines: 0\n\n"
        "By level:\n");
}

// ---- the scanner against nlohmann's reader ------------------------------------------------------

// journald-shaped lines, then damaged in the ways a stream can be: cut, bytes changed, escapes,
// surrogates, duplicate keys, nesting, numbers of every form.
std::vector<std::string> corpus() {
    // The seed is fixed and the standard defines the sequence of mt19937, so a failing line comes
    // back on the next run. Taking remainders avoids the library's distributions, whose results
    // differ between implementations.
    std::mt19937 rng(7);
    auto pick = [&](std::initializer_list<const char*> list) {
        return std::string(*(list.begin() + static_cast<std::ptrdiff_t>(rng() % list.size())));
    };
    // Valid and invalid values are mixed on purpose. The large numbers test the range as well as
    // the grammar: 1e308 fits a double, but 2e308 and the 400 nines do not, and nlohmann refuses
    // those although they are well formed. -1e-400 merely becomes zero and is accepted.
    const std::vector<std::string> values = {R"("plain")",
                                             R"("")",
                                             "0",
                                             "-0",
                                             "12",
                                             "-3.5e+2",
                                             "1E400",
                                             "-1e-400",
                                             "01",
                                             "1.",
                                             ".5",
                                             "-",
                                             "1e",
                                             "true",
                                             "false",
                                             "null",
                                             "nul",
                                             "[]",
                                             "{}",
                                             "[1,[2,[3]]]",
                                             R"({"a":{"b":[]}})",
                                             R"("\ud83d\ude00")",
                                             R"("\ud800")",
                                             R"("\udc00x")",
                                             R"("\ud800\u0041")",
                                             R"("\u00E9\/\b\f\n\r\t")",
                                             R"("\x")",
                                             R"("tab	in")",
                                             "[1,]",
                                             "{\"k\":1,}",
                                             R"("é€𝄞")",
                                             std::string(400, '9'),
                                             "1e308",
                                             "2e308"};
    std::vector<std::string> out;
    // Each round adds three lines, the built one and two damaged copies, so the loop gives 12,000.
    for (int n = 0; n < 4000; ++n) {
        std::string line = "{";
        const int fields = 1 + static_cast<int>(rng() % 6);
        for (int f = 0; f < fields; ++f) {
            if (f) line += pick({",", " ,", ", ", ",\n"});
            // Three of the seven entries spell MESSAGE, one of them with an escape, so repeated
            // keys are frequent and the rule that the last one wins is tested often.
            line += pick({R"("MESSAGE")", R"("PRIORITY")", R"("__REALTIME_TIMESTAMP")", R"("_SYSTEMD_UNIT")",
                          R"("MESS\u0041GE")", R"("_PID")", R"("MESSAGE")"});
            line += pick({":", " : ", "\t:"});
            line += values[rng() % values.size()];
        }
        // The first three endings close the object properly, the carriage return being white
        // space. The other two leave text after it or leave it open.
        line += pick({"}", " }", "}\r", "} x", ""});
        out.push_back(line);
        // Damaged copies.
        std::string cut = line.substr(0, rng() % (line.size() + 1));
        // The length runs from 0 to the full size, so the copy may be empty or undamaged.
        out.push_back(cut);
        std::string flipped = line;
        // The line starts with a brace and so is not empty, which keeps the remainder defined. A
        // replaced byte may fall inside a multi-byte character and leave invalid UTF-8 behind.
        flipped[rng() % flipped.size()] =
            static_cast<char>(pick({"\"", "\\", "{", "]", ",", ":", "x", "\x01"})[0]);
        out.push_back(flipped);
    }
    // Nesting of 5000 levels shows that depth alone is no reason to refuse a line. It comes
    // balanced, as the value of a key, and one closing bracket short, which must be refused.
    std::string deep(5000, '[');
    out.push_back(deep + std::string(5000, ']'));
    out.push_back("{\"MESSAGE\":" + deep + std::string(5000, ']') + "}");
    out.push_back(deep + std::string(4999, ']'));
    for (const char* s :
         {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF", "\xEF\xBB{}", " \xEF\xBB\xBF[]", "\"x\"", "  ", "[1 2]",
          "{\"a\" 1}", "{,}", "[,1]", "{\"a\":1 \"b\":2}", "{\"a\":}", "{\"a\"}", "[\"a\":1]"})
        out.emplace_back(s);
    return out;
}

// Gives nothing both for a missing key and for a value that is no string, the same rule the
// scanner follows for its fields.
std::optional<std::string> string_member(const nlohmann::json& doc, const char* key) {
    if (!doc.is_object()) return std::nullopt;
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The scanner returns the string as it stands in the line, escapes included, so it has to be
// decoded before it can be compared with nlohmann's value.
std::optional<std::string> decoded(const std::optional<JsonStringRef>& ref) {
    if (!ref) return std::nullopt;
    std::string out;
    unescape_json_string(ref->raw, out);
    return out;
}

TEST(JournalScanner, AcceptsWhatNlohmannAcceptsAndReadsTheSameFields) {
    // One scratch object serves all lines, as it would in a stream, so anything left over from one
    // line would show as a wrong answer on a later one.
    JsonScratch scratch;
    std::size_t accepted = 0, rejected = 0;
    for (const std::string& line : corpus()) {
        // Only tells whether the line is valid, without an exception for the many that are not.
        const bool reference = nlohmann::json::accept(line);
        const auto fields = scan_journal_line(line, scratch);
        // Fatal with the line in the message, since the fields are read below whenever the
        // reference accepts.
        ASSERT_EQ(fields.has_value(), reference) << line;
        if (!reference) {
            ++rejected;
            continue;
        }
        ++accepted;
        // Cannot fail after accept() said yes. For repeated keys the parsed object keeps the last
        // value, which is what the scanner has to return.
        const nlohmann::json doc = nlohmann::json::parse(line);
        EXPECT_EQ(fields->is_object, doc.is_object()) << line;
        EXPECT_EQ(decoded(fields->message), string_member(doc, "MESSAGE")) << line;
        EXPECT_EQ(decoded(fields->priority), string_member(doc, "PRIORITY")) << line;
        EXPECT_EQ(decoded(fields->realtime), string_member(doc, "__REALTIME_TIMESTAMP")) << line;
        EXPECT_EQ(decoded(fields->unit), string_member(doc, "_SYSTEMD_UNIT")) << line;
    }
    // The corpus holds both kinds in numbers.
    EXPECT_GT(accepted, 500u);
    // If a change to the generator made nearly all lines valid or nearly all invalid, the
    // comparison above would still pass but prove little; these bounds catch that.
    EXPECT_GT(rejected, 500u);

    // Bytes that are not UTF-8 inside a string ask for the lossy decoding; outside, they are no JSON.
    JournalFields f;
    // This form reports a status, which separates a line worth repairing from one that is no JSON.
    // The form used above gives no value in either case.
    EXPECT_EQ(scan_journal_line("{\"MESSAGE\":\"a\xFF\"}", scratch, f), ScanStatus::InvalidUtf8);
    EXPECT_EQ(scan_journal_line("{\"MESSAGE\":\"a\"}\xFF", scratch, f), ScanStatus::NotJson);
    // The two bytes are a proper UTF-8 character, so bytes above 7F alone must not trigger the
    // lossy path.
    EXPECT_EQ(scan_journal_line("{\"MESSAGE\":\"\xC3\xA9\"}", scratch, f), ScanStatus::Ok);
}

}  // namespace
}  // namespace karvo::diagnostics
