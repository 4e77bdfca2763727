/*
 * Turns a five-field cron line into a systemd calendar expression, writes it with a service
 * command into a timer and service unit, and reads the timer's state back for display. In
 * setup_schedule the cron text goes through CronParser and the backup manager through
 * scheduled_command; both results, and checks of the program, key, sources and destination, must
 * succeed before a unit file is touched. Both units are then staged, committed and handed to
 * systemctl in a fixed order. Removal takes the units down again, and the status path parses what
 * `systemctl show` prints. No state is kept between calls: the unit files and systemd hold it.
 */
#include "backup/schedule.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include "backup/backup.hpp"
#include "backup/encryption.hpp"
#include "backup/sources.hpp"
#include "base/atomic_write.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/printable.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "config/system_files.hpp"

namespace karvo::backup {

namespace {

constexpr std::string_view kScheduleLog = "karvo_backup::schedule";
constexpr const char* kTimerUnit = "karvo-backup.timer";

// ---------------------------------------------------------------------------------------------
// Cron fields

struct FieldSpec {
    const char* name;  // in messages
    int lo;
    int hi;
    const char* step_start;  // where "*/n" begins in systemd's terms
};

// In each spec, hi minus lo is also the largest step that step() accepts: 59 here, 23 for hours,
// 30 for days, 11 for months and 7 for weekdays.
constexpr FieldSpec kMinute{"Minute", 0, 59, "0"};
constexpr FieldSpec kHour{"Hour", 0, 23, "0"};
constexpr FieldSpec kDay{"Day of month", 1, 31, "1"};
constexpr FieldSpec kMonth{"Month", 1, 12, "1"};
// Both 0 and 7 are in range because either may mean Sunday. The step start stays empty since
// weekdays() expands steps into day names and never reads it.
constexpr FieldSpec kWeekday{"Day of week", 0, 7, ""};

// In systemd's order; cron counts Sunday as 0 (and 7).
constexpr std::array<const char*, 7> kDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexes into kDayNames, Monday first and Sunday last, so weekdays() can mark days by cron number
// and still print them in this order.
constexpr std::array<int, 7> kSystemdOrder{1, 2, 3, 4, 5, 6, 0};

// Checks and translates single cron fields. The methods build on one another: translate() and
// weekdays() call items(), which calls item() per list element, which calls number() and step().
// Any fault leaves through invalid(), so a returned value has been checked. The cron text is held
// as a view, so it must outlive the parser.
class CronParser {
public:
    explicit CronParser(std::string_view cron) : cron_(cron) {}

    // Quotes the whole cron line, not just the field at fault. The callers have no code for going
    // on after it, so it must always throw.
    [[noreturn]] void invalid(std::string_view why) const {
        throw KarvoError::backup(fmt::format("Invalid cron expression: {}. {}", cron_, why));
    }

    // Accepts ASCII digits only, which keeps signs and blanks away from std::from_chars; that
    // would take a leading minus. Leading zeros pass, and empty text is no number.
    static bool is_number(std::string_view text) {
        if (text.empty()) return false;
        for (char c : text)
            if (c < '0' || c > '9') return false;
        return true;
    }
    static bool is_plain(std::string_view text) { return text == "*" || is_number(text); }

    int number(std::string_view text, const FieldSpec& f) const {
        if (!is_number(text)) {
            // A letter anywhere gets the message about names, so "MON" is told to use numbers;
            // other text such as "" or "1-2" falls through to the general message.
            for (char c : text) {
                if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
                    invalid(fmt::format("Names such as {} are not supported; use numbers", text));
            }
            invalid(fmt::format("{} field has {} where a number belongs", f.name,
                                text.empty() ? "nothing" : text));
        }
        int value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // A digit string too long for an int sets ec and is reported as out of range, the same as
        // a value outside the field.
        if (ec != std::errc() || end != text.data() + text.size() || value < f.lo || value > f.hi)
            invalid(fmt::format("{} value {} is out of range {}-{}", f.name, text, f.lo, f.hi));
        return value;
    }

    int step(std::string_view text, std::string_view item, const FieldSpec& f) const {
        if (!is_number(text))
            invalid(fmt::format("{} field has a step {} in {} that is not a number", f.name, text, item));
        int value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // systemd refuses "lo/n" once lo + n passes the field's highest value: such a timer is
        // enabled and never runs.
        const int most = f.hi - f.lo;
        if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > most)
            invalid(fmt::format("{} step {} in {} is out of range 1-{}", f.name, text, item, most));
        return value;
    }

    // One element of a comma list. A single number has from equal to to and range false; for a
    // star, from and to stay 0 and mean nothing, so readers must test star first.
    struct Item {
        bool star = false;
        int from = 0;
        int to = 0;
        bool range = false;
        int every = 0;  // 0: no step
    };

    // Splits the field at commas. An empty piece, as in "1,,2" or after a trailing comma, still
    // reaches item(), which refuses it, so the result holds at least one item.
    std::vector<Item> items(std::string_view field, const FieldSpec& f) const {
        std::vector<Item> out;
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = field.find(',', start);
            const std::string_view text =
                field.substr(start, comma == std::string_view::npos ? comma : comma - start);
            out.push_back(item(text, field, f));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        if (out.size() > 1) {
            for (const Item& i : out)
                if (i.star) invalid(fmt::format("{} field {} puts * in a list", f.name, field));
        }
        return out;
    }

    Item item(std::string_view text, std::string_view field, const FieldSpec& f) const {
        if (text.empty()) invalid(fmt::format("{} field {} has an empty list item", f.name, field));
        Item i;
        std::string_view base = text;
        // Only the first slash splits. In "1-9/2/3" the step text is "2/3", which step() refuses
        // as not a number.
        if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
            base = text.substr(0, slash);
            i.every = step(text.substr(slash + 1), text, f);
        }
        if (base == "*") {
            i.star = true;
            return i;
        }
        // The first dash splits, so "-5" leaves an empty lower bound and "1-2-3" an upper bound of
        // "2-3"; number() refuses both.
        if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
            i.range = true;
            i.from = number(base.substr(0, dash), f);
            i.to = number(base.substr(dash + 1), f);
            if (i.from > i.to) invalid(fmt::format("{} range {} runs backwards", f.name, base));
            return i;
        }
        i.from = i.to = number(base, f);
        // A step after a single number, as in "5/10", is refused here, once the number itself has
        // passed its range check.
        if (i.every) invalid(fmt::format("{} field {}: a step needs a range or *", f.name, text));
        return i;
    }

    // Minute, hour, day or month in systemd's terms.
    std::string translate(std::string_view field, const FieldSpec& f) const {
        std::string out;
        for (const Item& i : items(field, f)) {
            if (!out.empty()) out += ',';
            if (i.star) {
                out += i.every ? fmt::format("{}/{}", f.step_start, i.every) : "*";
            } else if (i.range) {
                out += fmt::format("{}..{}", i.from, i.to);
                if (i.every) out += fmt::format("/{}", i.every);
            } else {
                out += std::to_string(i.from);
            }
        }
        return out;
    }

    // The weekday names, or nothing for every day.
    std::string weekdays(std::string_view field) const {
        // Indexed by cron's numbering with Sunday at 0. Marking days in a set merges duplicates
        // and overlapping ranges.
        std::array<bool, 7> on{};
        for (const Item& i : items(field, kWeekday)) {
            // A star covers 0 to 6 and not up to 7, which would count Sunday twice and shift
            // nothing else.
            const int from = i.star ? 0 : i.from;
            const int to = i.star ? 6 : i.to;
            for (int d = from; d <= to; d += i.every ? i.every : 1)
                on[static_cast<std::size_t>(d % 7)] = true;
        }
        std::string out;
        bool all = true;
        for (int d : kSystemdOrder) {
            if (!on[static_cast<std::size_t>(d)]) {
                all = false;
                continue;
            }
            if (!out.empty()) out += ',';
            out += kDayNames[static_cast<std::size_t>(d)];
        }
        // A field that names all seven days, such as "0-6" or "1-7", gives the same empty text as
        // "*", and the caller then leaves out the weekday part.
        return all ? std::string() : out;
    }

private:
    std::string_view cron_;
};

// ---------------------------------------------------------------------------------------------
// ExecStart

bool has_control_character(std::string_view text) {
    // Works on bytes, so the two-byte form of a C1 control has to be matched as a pair. That
    // reading holds for valid UTF-8, which destination_word() checks before it calls this.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7f) return true;
        // C1 controls, U+0080..U+009F.
        if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
    }
    return false;
}

// One word of a command line as systemd reads it back unchanged. A plain word stays unquoted, so
// that the usual command line reads as it always has.
std::string unit_word(std::string_view word) {
    if (word.find_first_of(" \"'\\;") != std::string_view::npos) return config::quote_exec_arg(word);
    std::string out;
    for (char c : word) {
        // In a unit file "%" starts a specifier and "$" a variable; doubled, each stands for
        // itself. A path "/b/50%" is written "/b/50%%".
        if (c == '%' || c == '$') out += c;
        out += c;
    }
    return out;
}

// Gives the destination as one word of the command line. The text is checked before quoting,
// because a line feed in it would end the ExecStart line and start another setting.
std::string destination_word(const BackupDestination& destination) {
    std::string text;
    if (const auto* local = std::get_if<LocalDestination>(&destination.value())) {
        // The service runs from "/": a relative path must mean what it meant where setup ran.
        if (local->path.empty()) throw KarvoError::config("The backup destination is an empty path");
        // Resolved against the directory setup runs in: "backups" given in /srv becomes
        // "/srv/backups".
        text = std::filesystem::absolute(local->path).string();
    } else {
        text = destination.to_text();
    }
    if (!is_valid_utf8(text))
        throw KarvoError::config(fmt::format(
            "Backup destination {} cannot be written into a unit file: it is not UTF-8", debug_quote(text)));
    if (has_control_character(text))
        throw KarvoError::config(fmt::format(
            "Backup destination {} cannot be written into a unit file: it holds a control character",
            debug_quote(text)));
    return unit_word(text);
}

void systemctl_step(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Command cmd{.argv = std::move(argv), .timeout = SYSTEMCTL_LIMIT};
    const Output out = io_as_karvo([&] { return run_inherit_output(cmd); });
    // Looked at before the exit status, so that a command stopped at its limit is reported as such
    // and not as an ordinary failure.
    if (out.timed_out) throw KarvoError::backup(stopped_at_limit(cmd));
    const ExitStatus status = out.status;
    if (!status.success()) {
        std::string shown;
        for (const std::string& a : args) shown += (shown.empty() ? "" : " ") + a;
        throw KarvoError::backup(fmt::format("systemctl {} failed ({})", shown, status.to_string()));
    }
}

// Runs systemctl and ignores how it went, a failure to start it included.
void systemctl_ignored(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only an IoError is caught; the result of a run that did start is dropped. The debug line
    // uses the first argument, so args must not be empty.
    try {
        run_inherit({.argv = argv, .timeout = SYSTEMCTL_LIMIT});
    } catch (const IoError& e) {
        log::debug(kScheduleLog,
                   fmt::format("systemctl {} could not be started: {}", args.front(), e.message()));
    }
}

void remove_unit_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    // ENOENT is accepted because the file may disappear between the stat and the unlink; either
    // way it is gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw file_failure("Failed to remove", path, IoError::last_os_error());
}

}  // namespace

// Two paths lead to the result. Fields that are all plain numbers or stars keep their short form
// and are copied as written; anything else goes through the parser's translation. The short form
// must be tried first, since the general one would never give "daily" or "monthly".
std::string cron_to_oncalendar(std::string_view cron) {
    const CronParser p(cron);
    const std::vector<std::string_view> f = split_white_space(cron);
    if (f.size() != 5) p.invalid("Expected 5 fields (min hour day month dow)");
    const std::string_view minute = f[0], hour = f[1], day = f[2], month = f[3], weekday = f[4];

    if (month == "*" && weekday == "*" && CronParser::is_plain(minute) && CronParser::is_plain(hour) &&
        CronParser::is_plain(day)) {
        // Called only for the range check; the result is dropped, and the text below is built from
        // the fields as typed. "05 3 * * *" therefore gives "*-*-* 3:05:00".
        if (minute != "*") p.number(minute, kMinute);
        if (hour != "*") p.number(hour, kHour);
        if (day != "*") p.number(day, kDay);
        // These comparisons are on text, so "00 00 * * *" does not match and becomes "*-*-*
        // 00:00:00" further down.
        if (minute == "0" && hour == "0" && day == "*") return "daily";
        if (minute == "0" && hour == "0" && day == "1") return "monthly";
        if (day == "*") {
            if (minute == "0") return fmt::format("*-*-* {}:00:00", hour);
            return fmt::format("*-*-* {}:{}:00", hour, minute);
        }
        return fmt::format("*-*-{} {}:{}:00", day, hour, minute);
    }

    const std::string m = p.translate(minute, kMinute);
    const std::string h = p.translate(hour, kHour);
    const std::string d = p.translate(day, kDay);
    const std::string mo = p.translate(month, kMonth);
    const std::string days = p.weekdays(weekday);
    // Cron runs on either of two restricted day fields; systemd only on days that match both.
    if (!day.starts_with('*') && !weekday.starts_with('*'))
        p.invalid(
            "Day of month and day of week cannot both be restricted: cron runs on either, systemd only on "
            "both");
    return fmt::format("{}*-{}-{} {}:{}:00", days.empty() ? "" : days + " ", mo, d, h, m);
}

std::optional<std::string> format_usec_timestamp(std::string_view value) {
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t usec = 0;
    // The digit check is needed beside std::from_chars, which stops at the first other character
    // and would accept "12abc" as 12. A count too large for 64 bits fails the conversion and is
    // handled as text.
    const bool number = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
                        std::from_chars(digits.data(), digits.data() + digits.size(), usec).ec == std::errc();
    // Returns the text as it came, with any "+" that was stripped for parsing.
    if (!number) return std::string(value);
    // 9999-12-31 23:59:59 UTC, the last second systemd itself formats.
    constexpr std::uint64_t kLastSecond = 253402300799ULL;
    // Whole division drops the fraction: 1999999 becomes 1 second, shown as 1970-01-01 00:00:01
    // UTC.
    const std::uint64_t seconds = usec / 1000000;
    // The largest 64-bit count still gives 18446744073709 seconds, far past the limit. Stopping
    // here also keeps the cast to a signed count in range.
    if (seconds > kLastSecond) return std::nullopt;
    return format_utc(std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds))),
                      "%Y-%m-%d %H:%M:%S UTC");
}

std::string ScheduleStatus::text() const {
    std::string out = "Backup Schedule Status\n";
    // The rule is as long as the 22 characters of the heading above it.
    for (int i = 0; i < 22; ++i) out += "\u2500";
    out += enabled ? "\nEnabled: Yes\n" : "\nEnabled: No\n";
    // systemd's words for the timer, which a hand-edited unit may fill.
    if (schedule) out += "Schedule: " + printable(*schedule) + "\n";
    if (next_run) out += "Next run: " + *next_run + "\n";
    if (last_run) out += "Last run: " + *last_run + "\n";
    return out;
}

// Reads key=value lines in any order; unknown keys and lines without "=" are passed over, and what
// is not found keeps its default.
ScheduleStatus parse_timer_show(std::string_view output) {
    ScheduleStatus status;
    // The lines, keys and values below are views into this string, so it has to live until the
    // loop ends; what goes into the status is copied.
    const std::string text = utf8_lossy(output);
    for (std::string_view line : split_lines(text)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // Splits at the first "=" only, because a TimersCalendar value holds further ones of its
        // own.
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "ActiveState") {
            // Any state but exactly "active", such as "inactive" or "failed", counts as not
            // enabled.
            status.enabled = value == "active";
        } else if (key == "TimersCalendar") {
            constexpr std::string_view kOn = "OnCalendar=";
            const std::size_t at = value.find(kOn);
            if (at == std::string_view::npos) continue;
            const std::size_t semi = value.find(';', at);
            if (semi == std::string_view::npos) continue;
            // From "{ OnCalendar=*-*-* 02:00:00 ; next_elapse=n/a }" this keeps "*-*-* 02:00:00":
            // what lies between the marker and the next semicolon, trimmed.
            status.schedule =
                std::string(trim_white_space(value.substr(at + kOn.size(), semi - at - kOn.size())));
        } else if (key == "NextElapseUSecRealtime" || key == "LastTriggerUSecRealtime") {
            // Both mean that there is no such time. Skipping them leaves the field unset, so
            // text() prints no line for it.
            if (value == "0" || value == "n/a") continue;
            (key.starts_with("Next") ? status.next_run : status.last_run) = format_usec_timestamp(value);
        }
    }
    return status;
}

// The calendar goes in as given and must be a single line. Persistent makes systemd catch up on a
// run missed while the machine was off, and the random delay can start a run up to 300 seconds
// after the calendar time.
std::string timer_unit_text(std::string_view on_calendar) {
    return fmt::format(
        "[Unit]\nDescription=Karvo Backup "
        "Timer\n\n[Timer]\nOnCalendar={}\nPersistent=true\nRandomizedDelaySec=300\n\n"
        "[Install]\nWantedBy=timers.target\n",
        on_calendar);
}

// The command is inserted without further escaping, so it must already be in unit-file form, as
// scheduled_command() returns it. The nice value and idle I/O class let other work go ahead of the
// backup.
std::string service_unit_text(std::string_view exec_start) {
    return fmt::format(
        "[Unit]\nDescription=Karvo Scheduled Backup\nAfter=network-online.target\n\n[Service]\nType=oneshot\n"
        "ExecStart={}\nUser=root\nNice=19\nIOSchedulingClass=idle\n\n[Install]\nWantedBy=multi-user.target\n",
        exec_start);
}

std::string scheduled_command(const BackupManager& manager) {
    std::string node;
    if (manager.node) {
        // The id is put into the command without unit_word(), so it has to pass validation first.
        config::validate_node_id(*manager.node);
        node = "--node " + *manager.node;
    }
    const std::string karvo = (config::Paths::make().bin_dir / "karvo").string();
    // Of the key file only the "--encrypt" flag reaches the unit; its path is not written there.
    return fmt::format("{} backup create --backup-type full {}--dest {} {}", unit_word(karvo),
                       manager.key_file ? "--encrypt " : "", destination_word(manager.destination), node);
}

std::filesystem::path timer_unit_path() { return config::Paths::make().systemd_dir / kTimerUnit; }
std::filesystem::path service_unit_path() {
    return config::Paths::make().systemd_dir / "karvo-backup.service";
}

void systemctl_daemon_reload() { systemctl_step({"daemon-reload"}); }
void systemctl_enable_backup_timer() { systemctl_step({"enable", kTimerUnit}); }
void systemctl_start_backup_timer() { systemctl_step({"start", kTimerUnit}); }

namespace {

// A unit whose ExecStart names no program fails every night, and setup would have said it works.
void refuse_missing_program() {
    const std::filesystem::path karvo = config::Paths::make().bin_dir / "karvo";
    struct stat st {};
    std::string cause;
    // The second call runs only if the first succeeded, so errno belongs to whichever failed. A
    // directory can pass the execute test too, hence the separate check for a regular file.
    if (::stat(karvo.c_str(), &st) != 0 || ::access(karvo.c_str(), X_OK) != 0)
        cause = os_error_text(errno);
    else if (!S_ISREG(st.st_mode))
        cause = "not a regular file";
    if (cause.empty()) return;
    throw KarvoError::backup(fmt::format(
        "Cannot schedule backups: {} is not an executable file: {}; install karvo there first",
        utf8_lossy(karvo.string()), cause));
}

// What each scheduled run of node `node` backs up, judged now by the collection the run makes: one
// that archives no node data would say success every night. A relative data directory is judged
// where the run starts, "/", not where setup runs.
std::vector<std::filesystem::path> scheduled_sources(const std::string& node) {
    const config::Config cfg = config::Config::load();
    if (cfg.general.data_dir && !std::filesystem::path(*cfg.general.data_dir).is_absolute())
        throw KarvoError::backup(fmt::format(
            "Cannot schedule backups: general.data_dir {} is relative, and the scheduled run starts in /",
            utf8_lossy(*cfg.general.data_dir)));
    const std::filesystem::path folder = cfg.data_dir() / node;
    const std::vector<std::filesystem::path> sources = backup_sources(cfg, node, BackupType::Full).paths();
    // A full backup lists the node's folder first when it exists. Any other first entry, a
    // separate keys folder or the configuration folder, therefore means that the node's folder is
    // missing. front() needs a list that is not empty.
    if (sources.front() != folder)
        throw KarvoError::backup(fmt::format(
            "Cannot schedule backups of node {}: {} does not exist; each run would back up the configuration "
            "folder alone",
            node, utf8_lossy(folder.string())));
    return sources;
}

}  // namespace

// Everything that can refuse the request without writing comes first, so a refusal leaves
// installed units as they were. Keep new checks above the staging.
void setup_schedule(const BackupManager& manager, std::string_view cron) {
    const std::string calendar = cron_to_oncalendar(cron);
    const std::string command = scheduled_command(manager);
    // Creation stores only into a folder: a unit for any other destination would fail every run
    // after setup said it was configured. Its words, before any file.
    manager.destination.local_dir();
    refuse_missing_program();
    // The recipient is dropped; reading it only brings a missing or unreadable key to light now.
    if (manager.key_file) read_recipient_file(*manager.key_file);
    // The refusals the scheduled run would meet, or the success it would report without the node's
    // data, now rather than every night.
    const std::vector<std::filesystem::path> sources = scheduled_sources(manager.node.value_or("default"));
    refuse_destination_inside(manager.destination.local_dir(), sources);

    const std::filesystem::path service = service_unit_path();
    const std::filesystem::path timer = timer_unit_path();
    // A unit that runs as root must not be writable by anyone else, whatever the umask.
    // Both written in full before either is replaced: a disk that fills up at the second leaves the
    // old pair, not a new service under the old timer. A failure names the unit it met.
    std::optional<StagedFile> staged_service;
    // Optionals, because each file is built inside the callback that ties a failure to its path,
    // yet must live on until its commit below.
    std::optional<StagedFile> staged_timer;
    writing_file(service, [&] { staged_service.emplace(service, service_unit_text(command), mode_t{0644}); });
    writing_file(timer, [&] { staged_timer.emplace(timer, timer_unit_text(calendar), mode_t{0644}); });
    writing_file(service, [&] { staged_service->commit(); });
    writing_file(timer, [&] { staged_timer->commit(); });

    // systemd has to reread the unit files before the next two steps, or it would act on the old
    // definitions or find none. Enabling covers later boots, starting covers the current one. A
    // failure here throws with the new files already in place.
    systemctl_daemon_reload();
    systemctl_enable_backup_timer();
    systemctl_start_backup_timer();

    log::info(kScheduleLog, "Scheduled backup configured: " + calendar);
    log::info(kScheduleLog, "Timer: " + timer.string());
    log::info(kScheduleLog, "Service: " + service.string());
}

void remove_schedule() {
    // The timer is stopped and disabled while its unit file still exists, since systemctl disable
    // needs the unit to find the links to remove.
    systemctl_ignored({"stop", kTimerUnit});
    systemctl_ignored({"disable", kTimerUnit});
    remove_unit_file(service_unit_path());
    remove_unit_file(timer_unit_path());
    // Makes systemd forget the deleted units. A failure throws after the files are gone, and the
    // log line below is then not written.
    systemctl_daemon_reload();
    log::info(kScheduleLog, "Scheduled backup removed");
}

ScheduleStatus schedule_status() {
    struct stat st {};
    // The default status has enabled false and no times, so a machine without the timer is
    // answered without starting systemctl.
    if (::stat(timer_unit_path().c_str(), &st) != 0) return {};
    const Command cmd{.argv = {"systemctl", "show", kTimerUnit, "--no-pager"}, .timeout = QUERY_LIMIT};
    const Output out = io_as_karvo([&] { return run(cmd); });
    // Output cut short by the limit is not parsed, as it could pass for a timer that is off.
    if (out.timed_out) throw KarvoError::io(IoError::custom(stopped_at_limit(cmd)));
    return parse_timer_show(out.out);
}

}  // namespace karvo::backup
