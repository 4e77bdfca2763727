#include "diagnostics/logs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/safe_dir.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "diagnostics/text_match.hpp"

namespace karvo::diagnostics {

namespace {

// The line pattern of a node's plain log file: a date-time, a level word, the message.
constexpr std::string_view LOG_LINE_PATTERN = R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\s+(\w+)\s+(.+))";

constexpr std::size_t MAX_RECENT_ERRORS = 10;
constexpr std::size_t LOG_FILE_READ_SIZE = 1 << 20;

// ---- the literal pre-check ----------------------------------------------------------------------

bool is_regex_meta(char c) { return std::strchr("\\^$.[]|()?*+{}", c) != nullptr && c != '\0'; }

// The literals of which every match of `pattern` holds at least one, lower-cased: for a pattern
// that is "(?i)" (or nothing) before an alternation whose branches are literals joined by ".*",
// the longest literal of each branch. Absent for any other pattern, which then always goes to its
// expression.
std::optional<std::vector<std::string>> required_literals(std::string_view pattern) {
    if (pattern.starts_with("(?i)")) pattern.remove_prefix(4);
    std::vector<std::string> literals;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = pattern.find('|', start);
        const std::string_view branch =
            pattern.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        std::string_view longest;
        std::size_t piece_start = 0;
        for (;;) {
            const std::size_t wild = branch.find(".*", piece_start);
            const std::string_view piece = branch.substr(
                piece_start, wild == std::string_view::npos ? std::string_view::npos : wild - piece_start);
            for (char c : piece) {
                if (is_regex_meta(c) || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            }
            if (piece.size() > longest.size()) longest = piece;
            if (wild == std::string_view::npos) break;
            piece_start = wild + 2;
        }
        // A branch without a literal of three bytes can match (nearly) anything.
        if (longest.size() < 3) return std::nullopt;
        std::string lower;
        fold_caseless_ascii(longest, lower);
        literals.push_back(std::move(lower));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return literals;
}

constexpr unsigned TRIGRAM_BITS = 12;

// The three bytes at p as one number; p[3] must be readable (the folded text has a NUL after it).
// Byte order is irrelevant: building and searching agree.
std::uint32_t trigram_at(const char* p) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    return word & 0x00FFFFFFu;
}

std::size_t trigram_slot(std::uint32_t key) { return (key * 0x9E3779B1u) >> (32 - TRIGRAM_BITS); }

// How often a byte stands in log text, roughly: the literal is anchored at its rarest trigram so
// that ordinary text seldom sends a message to the comparison.
int byte_weight(char c) {
    static constexpr std::string_view by_frequency = " etaoinshrdlcumwfgypbvkjxqz";
    const std::size_t rank = by_frequency.find(c);
    return rank == std::string_view::npos ? 0 : static_cast<int>(by_frequency.size() - rank);
}

std::size_t rarest_trigram(std::string_view literal) {
    std::size_t best = 0;
    int best_score = INT32_MAX;
    for (std::size_t i = 0; i + 3 <= literal.size(); ++i) {
        const int score = byte_weight(literal[i]) + byte_weight(literal[i + 1]) + byte_weight(literal[i + 2]);
        if (score < best_score) {
            best_score = score;
            best = i;
        }
    }
    return best;
}

// ---- journal fields -----------------------------------------------------------------------------

std::string_view field_text(const JsonStringRef& ref, std::string& scratch) {
    if (!ref.escaped) return ref.raw;
    scratch.clear();
    unescape_json_string(ref.raw, scratch);
    return scratch;
}

LogEntry entry_from_fields(const JournalFields& f) {
    LogEntry e;
    std::string scratch;
    e.level = f.priority ? priority_level(field_text(*f.priority, scratch)) : priority_level(std::nullopt);
    if (f.message) e.message = std::string(field_text(*f.message, scratch));
    if (f.unit) e.unit = std::string(field_text(*f.unit, scratch));
    std::optional<SystemTime> when;
    if (f.realtime) when = realtime_timestamp(field_text(*f.realtime, scratch));
    e.timestamp = when ? *when : now_utc();
    return e;
}

// ---- the log file -------------------------------------------------------------------------------

struct FileLine {
    LogLevel level;
    std::string_view message;
    std::string_view stamp;
};

std::optional<FileLine> match_log_line(const Regex& pattern, std::string_view line) {
    const auto m = pattern.search(line, 0, true);
    if (!m) return std::nullopt;
    return FileLine{parse_log_level(m->str(line, 2)), m->str(line, 3), m->str(line, 1)};
}

Regex log_line_regex() {
    try {
        return Regex(LOG_LINE_PATTERN);
    } catch (const RegexError&) {
        throw std::logic_error("valid regex");
    }
}

KarvoError log_file_error(int err) {
    return KarvoError::other("Failed to read log file: " + os_error_text(err));
}

// In a folder of another user's (the service user's /var/log/karvo), the log is that user's file
// with one name. A second name of a root-only file (a hard link, where fs.protected_hardlinks is 0)
// or a root file put there is that user's pick of what root's report reads, not its log; no unit
// of karvo's writes a file of root's there. Throws IoError naming the file.
void refuse_log_file_of_another(const SafeDir& folder, int fd, std::string_view name) {
    struct stat folder_st {};
    struct stat st {};
    if (::fstat(folder.fd(), &folder_st) != 0 || ::fstat(fd, &st) != 0) throw IoError::last_os_error();
    if (operators_own(folder_st) || (st.st_uid == folder_st.st_uid && st.st_nlink == 1)) return;
    throw IoError::custom(utf8_lossy((folder.path() / name).native()) +
                          " is owned by another user or has more than one link");
}

// Streams the file through `on_line`. Absent when it is not there (or its metadata cannot be
// read); throws when it is there but cannot be opened or read, or is no regular file (a FIFO there
// is refused, never waited on). The folder is the service user's: it is reached by SafeDir's walk,
// a link in it (dangling or not) is a file that cannot be read, and a file in it must be its
// owner's with one name (refuse_log_file_of_another), or root's report would carry whatever the
// service user chose off the host.
bool read_log_file(const std::filesystem::path& path, const LineStream::LineFn& on_line) {
    UniqueFd fd;
    try {
        std::filesystem::path dir = path.parent_path();
        if (dir.empty()) dir = ".";
        std::optional<SafeDir> folder;
        try {
            folder.emplace(SafeDir::open(dir));
        } catch (const IoError& e) {
            // A folder that is not there or cannot be looked into holds no log to read; a link of
            // another user's on the way is said.
            if (e.raw_os_error()) return false;
            throw;
        }
        const std::string name = path.filename().native();
        struct stat st {};
        if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        fd = folder->open_regular(name);
        refuse_log_file_of_another(*folder, fd.get(), name);
    } catch (const IoError& e) {
        throw KarvoError::other("Failed to read log file: " + e.message());
    }
    LineStream lines(on_line);
    const std::unique_ptr<char[]> buf(new char[LOG_FILE_READ_SIZE]);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.get(), LOG_FILE_READ_SIZE);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw log_file_error(errno);
        }
        if (n == 0) break;
        lines.feed(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    }
    lines.finish();
    return true;
}

}  // namespace

// ---- levels -------------------------------------------------------------------------------------

const char* log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "Debug";
        case LogLevel::Info:
            return "Info";
        case LogLevel::Warn:
            return "Warn";
        case LogLevel::Error:
            return "Error";
        case LogLevel::Fatal:
            return "Fatal";
    }
    return "Info";
}

LogLevel parse_log_level(std::string_view word) {
    // The full lower case of a word equals one of these ASCII words exactly when the folded form
    // does (see fold_case_for_ascii_words).
    const std::string lower = fold_case_for_ascii_words(word);
    if (lower == "debug" || lower == "trace") return LogLevel::Debug;
    if (lower == "info") return LogLevel::Info;
    if (lower == "warn" || lower == "warning") return LogLevel::Warn;
    if (lower == "err" || lower == "error") return LogLevel::Error;
    if (lower == "crit" || lower == "critical" || lower == "fatal" || lower == "emerg")
        return LogLevel::Fatal;
    return LogLevel::Info;
}

LogLevel priority_level(std::optional<std::string_view> priority) {
    if (!priority) return LogLevel::Info;
    if (priority->size() != 1) return LogLevel::Debug;
    switch ((*priority)[0]) {
        case '0':
        case '1':
        case '2':
            return LogLevel::Fatal;
        case '3':
            return LogLevel::Error;
        case '4':
            return LogLevel::Warn;
        case '5':
        case '6':
            return LogLevel::Info;
        default:
            return LogLevel::Debug;
    }
}

std::optional<SystemTime> realtime_timestamp(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    unsigned __int128 magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        if (magnitude > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
    }
    const __int128 micros = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
    if (micros > INT64_MAX || micros < INT64_MIN) return std::nullopt;  // not a signed 64-bit number
    const __int128 nanos = micros * 1000;
    if (nanos > INT64_MAX || nanos < INT64_MIN) return std::nullopt;  // beyond what SystemTime holds
    return SystemTime(std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

// ---- patterns -----------------------------------------------------------------------------------

LogPattern LogPattern::make(std::string name, std::string_view regex, LogLevel level,
                            std::string description) {
    try {
        return LogPattern{std::move(name), Regex(regex), level, std::move(description)};
    } catch (const RegexError& e) {
        throw KarvoError::config("Invalid regex pattern: " + e.message());
    }
}

std::vector<LogPattern> default_log_patterns() {
    std::vector<LogPattern> p;
    p.push_back(LogPattern::make("connection_refused", "(?i)connection refused|ECONNREFUSED", LogLevel::Error,
                                 "Connection was refused by remote host"));
    p.push_back(LogPattern::make("connection_timeout", "(?i)connection timed out|timeout|ETIMEDOUT",
                                 LogLevel::Warn, "Connection timed out"));
    p.push_back(LogPattern::make("connection_reset", "(?i)connection reset|ECONNRESET", LogLevel::Warn,
                                 "Connection was reset by peer"));
    p.push_back(LogPattern::make("out_of_memory", "(?i)out of memory|OOM|cannot allocate", LogLevel::Fatal,
                                 "System ran out of memory"));
    p.push_back(
        LogPattern::make("disk_full", "(?i)no space left|disk full|ENOSPC", LogLevel::Fatal, "Disk is full"));
    p.push_back(LogPattern::make("sync_stalled", "(?i)sync stalled|sync stuck|not syncing", LogLevel::Warn,
                                 "Block synchronization has stalled"));
    p.push_back(LogPattern::make("fork_detected", "(?i)fork detected|chain reorganization|reorg",
                                 LogLevel::Warn, "Chain fork or reorganization detected"));
    p.push_back(LogPattern::make("no_peers", "(?i)no peers|peer count.*0|disconnected from all",
                                 LogLevel::Error, "Node has no connected peers"));
    p.push_back(LogPattern::make("peer_banned", "(?i)peer banned|blacklisted|misbehaving peer",
                                 LogLevel::Warn, "Peer was banned for misbehavior"));
    p.push_back(LogPattern::make("consensus_error", "(?i)consensus error|invalid block|validation failed",
                                 LogLevel::Error, "Consensus validation error"));
    p.push_back(LogPattern::make("signature_invalid", "(?i)invalid signature|signature verification failed",
                                 LogLevel::Error, "Cryptographic signature verification failed"));
    p.push_back(LogPattern::make("database_error", "(?i)database error|rocksdb|db corruption|storage error",
                                 LogLevel::Error, "Database error detected"));
    p.push_back(LogPattern::make("panic", "(?i)panic|thread.*panicked|SIGSEGV|segmentation fault",
                                 LogLevel::Fatal, "Application panic or crash"));
    return p;
}

PatternSet::PatternSet(std::vector<LogPattern> patterns)
    : patterns_(std::move(patterns)), table_(std::size_t{1} << TRIGRAM_BITS, 0) {
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        const std::uint32_t bit = i < 32 ? std::uint32_t{1} << i : 0;
        const auto literals = i < 32 ? required_literals(patterns_[i].regex.pattern()) : std::nullopt;
        if (!literals) {
            ungated_ |= bit;
            continue;
        }
        for (const std::string& text : *literals) {
            auto same = std::find_if(literals_.begin(), literals_.end(),
                                     [&](const Literal& l) { return l.text == text; });
            if (same != literals_.end()) {
                same->patterns |= bit;
            } else if (literals_.size() < 64) {
                literals_.push_back({text, rarest_trigram(text), bit});
            } else {
                ungated_ |= bit;  // no room in the table: this pattern goes to its expression always
            }
        }
    }
    for (std::size_t l = 0; l < literals_.size(); ++l) {
        const Literal& lit = literals_[l];
        // A std::string holds a NUL after its text, so the fourth byte is readable.
        table_[trigram_slot(trigram_at(lit.text.c_str() + lit.anchor))] |= std::uint64_t{1} << l;
    }
}

void PatternSet::count_matches(std::string_view message, std::vector<std::uint64_t>& counts) {
    std::uint32_t candidates = ungated_;
    if (message.size() >= 3 && !literals_.empty()) {
        folded_.clear();
        fold_caseless_ascii(message, folded_);
        const std::size_t n = folded_.size();
        const char* const text = folded_.c_str();
        const std::uint64_t* const table = table_.data();
        for (std::size_t i = 0; i + 3 <= n; ++i) {
            std::uint64_t slot = table[trigram_slot(trigram_at(text + i))];
            while (slot != 0) [[unlikely]] {
                    const unsigned l = static_cast<unsigned>(__builtin_ctzll(slot));
                    slot &= slot - 1;
                    const Literal& lit = literals_[l];
                    if ((candidates & lit.patterns) == lit.patterns || i < lit.anchor) continue;
                    const std::size_t begin = i - lit.anchor;
                    if (begin + lit.text.size() <= n &&
                        std::memcmp(text + begin, lit.text.data(), lit.text.size()) == 0)
                        candidates |= lit.patterns;
                }
        }
    }
    while (candidates != 0) {
        const unsigned i = static_cast<unsigned>(__builtin_ctz(candidates));
        candidates &= candidates - 1;
        // A search stopped by a match limit counts as no match.
        if (patterns_[i].regex.test(message, match_, true) == SearchOutcome::Match) ++counts[i];
    }
}

// ---- the analysis -------------------------------------------------------------------------------

namespace {

std::vector<LogPattern> built_in_patterns() {
    try {
        return default_log_patterns();
    } catch (const KarvoError&) {
        throw std::logic_error("default patterns are valid");
    }
}

}  // namespace

LogAnalyzer::LogAnalyzer() : LogAnalyzer(built_in_patterns()) {}

LogAnalyzer::LogAnalyzer(std::vector<LogPattern> patterns) : patterns_(std::move(patterns)) {
    counts_.assign(patterns_.patterns().size(), 0);
}

void LogAnalyzer::add(LogLevel level, std::string_view message) {
    ++total_;
    if (is_error_or_worse(level)) {
        ++errors_;
        if (recent_.size() == MAX_RECENT_ERRORS) {
            // Reuse the oldest string's buffer for the newest message.
            std::string oldest = std::move(recent_.front());
            recent_.pop_front();
            oldest.assign(message);
            recent_.push_back(std::move(oldest));
        } else {
            recent_.emplace_back(message);
        }
    } else if (level == LogLevel::Warn) {
        ++warnings_;
    }
    patterns_.count_matches(message, counts_);
}

LogAnalysis LogAnalyzer::result() const {
    LogAnalysis a;
    a.total_entries = total_;
    a.error_count = errors_;
    a.warning_count = warnings_;
    const auto& patterns = patterns_.patterns();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (counts_[i] > 0) a.pattern_counts.emplace_back(patterns[i].name, counts_[i]);
    }
    a.recent_errors.assign(recent_.rbegin(), recent_.rend());
    a.period_hours = 24;
    return a;
}

LogAnalysis LogAnalyzer::analyze(const std::vector<LogEntry>& entries) {
    LogAnalyzer analyzer;
    for (const LogEntry& e : entries) {
        // The patterns search valid UTF-8 only; an entry built by hand may hold anything.
        if (is_valid_utf8(e.message)) {
            analyzer.add(e.level, e.message);
        } else {
            analyzer.add(e.level, utf8_lossy(e.message));
        }
    }
    return analyzer.result();
}

Json LogAnalysis::to_json() const {
    Json counts = Json::object();
    for (const auto& [name, count] : pattern_counts) counts[name] = count;
    Json errors = Json::array();
    for (const std::string& m : recent_errors) errors.push_back(m);
    return Json{{"total_entries", total_entries},     {"error_count", error_count},
                {"warning_count", warning_count},     {"pattern_counts", std::move(counts)},
                {"recent_errors", std::move(errors)}, {"period_hours", period_hours}};
}

// ---- lines --------------------------------------------------------------------------------------

JournalLineParser::JournalLineParser(EntryFn on_entry, bool want_message)
    : on_entry_(std::move(on_entry)), want_message_(want_message) {}

const JournalFields* JournalLineReader::read(std::string_view raw) {
    switch (scan_journal_line(raw, scratch_, fields_)) {
        case ScanStatus::Ok:
            return &fields_;
        case ScanStatus::NotJson:
            return nullptr;
        case ScanStatus::InvalidUtf8:
            break;
    }
    lossy_ = utf8_lossy(raw);
    return scan_journal_line(lossy_, scratch_, fields_) == ScanStatus::Ok ? &fields_ : nullptr;
}

void JournalLineParser::line(std::string_view raw) {
    const JournalFields* fields = reader_.read(raw);
    if (!fields) return;
    LogLevel level = LogLevel::Info;
    if (fields->priority) {
        level = priority_level(field_text(*fields->priority, message_));
    }
    std::string_view message;
    if (want_message_ && fields->message) message = field_text(*fields->message, message_);
    on_entry_(level, message);
}

std::vector<LogEntry> parse_journal_json(std::string_view text) {
    std::vector<LogEntry> entries;
    JournalLineReader reader;
    LineStream lines(
        [&](std::string_view line) {
            if (const JournalFields* fields = reader.read(line))
                entries.push_back(entry_from_fields(*fields));
        },
        false);
    lines.feed(text);
    lines.finish();
    return entries;
}

std::vector<LogEntry> parse_log_file(std::string_view text, const std::string& node) {
    const Regex pattern = log_line_regex();
    std::vector<LogEntry> entries;
    LineStream lines([&](std::string_view line) {
        const auto m = match_log_line(pattern, line);
        if (!m) return;
        LogEntry e;
        const auto when = parse_rfc3339(std::string(m->stamp) + "Z");
        e.timestamp = when ? *when : now_utc();
        e.level = m->level;
        e.message = std::string(m->message);
        e.unit = node;
        entries.push_back(std::move(e));
    });
    lines.feed(text);
    lines.finish();
    return entries;
}

// ---- the journal --------------------------------------------------------------------------------

namespace {

// How long journalctl may stay silent before it counts as hung: a day of a busy node's journal
// streams for long, but never pauses that long.
constexpr std::chrono::seconds JOURNAL_SILENCE_LIMIT{30};

// Runs journalctl for the unit and period and hands its output on line by line. The lines of a
// run that fails are not to be used.
std::optional<JournalFailure> run_journal(const std::string& unit, const std::string& since,
                                          const LineStream::LineFn& on_line, const LogSources& sources) {
    LineStream lines(on_line, false);
    const Command cmd{.argv = {sources.journalctl, "-u", unit, "--since", since, "--no-pager", "-o", "json"},
                      .silence = JOURNAL_SILENCE_LIMIT};
    Output out;
    try {
        out = run_streaming(cmd, [&lines](std::string_view chunk) { lines.feed(chunk); });
    } catch (const IoError& e) {
        return JournalFailure{"journalctl could not be run: " + e.message(), false};
    }
    if (out.timed_out) return JournalFailure{"journalctl failed: " + stopped_at_limit(cmd, out)};
    if (!out.status.success()) return JournalFailure{"journalctl failed: " + out.status.to_string()};
    lines.finish();
    return std::nullopt;
}

}  // namespace

std::optional<JournalFailure> stream_journal(const std::string& unit, const std::string& since,
                                             const JournalLineParser::EntryFn& on_entry, bool want_message,
                                             const LogSources& sources) {
    JournalLineParser parser(on_entry, want_message);
    return run_journal(
        unit, since, [&parser](std::string_view line) { parser.line(line); }, sources);
}

std::optional<std::vector<LogEntry>> read_journal(const std::string& unit, const std::string& since,
                                                  const LogSources& sources) {
    JournalLineReader reader;
    std::vector<LogEntry> entries;
    const auto failure = run_journal(
        unit, since,
        [&](std::string_view line) {
            if (const JournalFields* fields = reader.read(line))
                entries.push_back(entry_from_fields(*fields));
        },
        sources);
    if (failure) return std::nullopt;
    return entries;
}

LogAnalysis analyze_node_logs(const std::string& node, const LogSources& sources) {
    config::validate_node_id(node);
    {
        LogAnalyzer journal;
        const auto failure = stream_journal(
            "karvo-" + node, "24 hours ago",
            [&journal](LogLevel level, std::string_view m) { journal.add(level, m); }, true, sources);
        if (!failure) return journal.result();
        if (failure->started) log::warn("karvo_diagnostics::logs", failure->reason);
    }
    LogAnalyzer file;
    const Regex pattern = log_line_regex();
    read_log_file(sources.log_dir / (node + ".log"), [&](std::string_view line) {
        if (const auto m = match_log_line(pattern, line)) file.add(m->level, m->message);
    });
    return file.result();
}

LevelCounts count_journal_levels(const std::string& node, std::uint64_t hours, const LogSources& sources) {
    config::validate_node_id(node);
    LevelCounts counts;
    counts.failure = stream_journal(
        "karvo-" + node, std::to_string(hours) + " hours ago",
        [&counts](LogLevel level, std::string_view) {
            ++counts.total;
            ++counts.by_level[static_cast<std::size_t>(level)];
        },
        false, sources);
    if (counts.failure) {
        counts.total = 0;
        counts.by_level = {};
    }
    return counts;
}

std::string format_level_counts_text(const std::string& node, std::uint64_t hours,
                                     const LevelCounts& counts) {
    std::string out = fmt::format("Log Analysis for {} (last {} hours)\n", node, hours);
    out += "================================\n\nTotal log lines: " + std::to_string(counts.total) +
           "\n\nBy level:\n";
    for (LogLevel level : LOG_LEVELS) {
        const std::uint64_t n = counts.by_level[static_cast<std::size_t>(level)];
        if (n > 0) out += fmt::format("  {}: {}\n", log_level_name(level), n);
    }
    return out;
}

Json level_counts_json(std::uint64_t hours, const LevelCounts& counts) {
    Json levels = Json::object();
    for (LogLevel level : LOG_LEVELS) {
        const std::uint64_t n = counts.by_level[static_cast<std::size_t>(level)];
        if (n > 0) levels[log_level_name(level)] = n;
    }
    return Json{{"total_lines", counts.total}, {"level_counts", std::move(levels)}, {"period_hours", hours}};
}

}  // namespace karvo::diagnostics
