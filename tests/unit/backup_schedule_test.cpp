// Scheduled backups: the two unit texts byte for byte, what ExecStart runs, systemd's timestamps and
// the status read back from `systemctl show`. The calendar translation is checked against
// systemd-analyze in the end-to-end suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "backup/schedule.hpp"
#include "test_helpers.hpp"

namespace karvo::backup {
namespace {

using test_support::error_of;

// Only the destination is always set. Without a node or encryption the fields stay at their
// defaults, so those cases expect neither --node nor --encrypt.
BackupManager manager(BackupDestination::Variant dest, std::optional<std::string> node = std::nullopt,
                      bool encrypt = false) {
    BackupManager m;
    m.destination = BackupDestination(std::move(dest));
    m.node = std::move(node);
    // A set key file is what asks for encryption: the command then carries a bare --encrypt, and
    // this path does not appear in it.
    if (encrypt) m.key_file = "/root/.karvo/backup-keys/backup.pub";
    return m;
}

TEST(Schedule, UnitTextsByteForByte) {
    EXPECT_EQ(timer_unit_text("*-*-* 2:00:00"),
              "[Unit]\nDescription=Karvo Backup Timer\n\n[Timer]\nOnCalendar=*-*-* 2:00:00\nPersistent=true\n"
              "RandomizedDelaySec=300\n\n[Install]\nWantedBy=timers.target\n");
    // The command goes through both functions here. With no node it ends in a space after the
    // destination, and the unit text keeps that space before the newline, so trimming it would
    // break the match.
    EXPECT_EQ(
        service_unit_text(scheduled_command(manager(LocalDestination{"/home/op/.ossinet/backups"}))),
        "[Unit]\nDescription=Karvo Scheduled Backup\nAfter=network-online.target\n\n[Service]\nType=oneshot\n"
        "ExecStart=/usr/local/bin/karvo backup create --backup-type full --dest /home/op/.ossinet/backups \n"
        "User=root\nNice=19\nIOSchedulingClass=idle\n\n[Install]\nWantedBy=multi-user.target\n");
}

// systemd parses ExecStart itself, so a destination must survive its quoting and expansion.
// Blanks, quotes, backslashes and semicolons lead to double quotes, with inner quotes and
// backslashes escaped; % and $ are doubled, or systemd would expand %h and $HOME, and need no
// quotes by themselves.
TEST(Schedule, ExecStartRunsWhatWasTyped) {
    // A relative destination is made absolute, because the service does not start in the directory
    // where the schedule was typed. The path enters the expected text unescaped, so the tests must
    // run from a directory whose name needs no quoting or doubling.
    const std::string cwd = std::filesystem::current_path().string();
    const std::string run = "/usr/local/bin/karvo backup create --backup-type full ";
    const struct {
        BackupManager m;
        std::string expected;
    } cases[] = {
        {manager(LocalDestination{"/srv/b"}, "n1"), run + "--dest /srv/b --node n1"},
        {manager(LocalDestination{"/srv/b"}, "n1", true), run + "--encrypt --dest /srv/b --node n1"},
        {manager(LocalDestination{"rel/b"}), run + "--dest " + cwd + "/rel/b "},
        {manager(S3Destination{"bucket"}), run + "--dest s3://bucket "},
        {manager(SftpDestination{"h", "/p"}), run + "--dest sftp://h:/p "},
        {manager(LocalDestination{"/srv/my backups"}), run + "--dest \"/srv/my backups\" "},
        {manager(LocalDestination{"/srv/a\"b\\c"}), run + "--dest \"/srv/a\\\"b\\\\c\" "},
        {manager(LocalDestination{"/srv/it's;x"}), run + "--dest \"/srv/it's;x\" "},
        {manager(LocalDestination{"/srv/%h/$HOME"}), run + "--dest /srv/%%h/$$HOME "},
        {manager(LocalDestination{"/srv/ä b"}), run + "--dest \"/srv/ä b\" "},
    };
    for (const auto& c : cases) EXPECT_EQ(scheduled_command(c.m), c.expected);

    // A newline would end the ExecStart line early. The others are a tab, DEL, the control
    // character U+0085 in valid UTF-8, and a byte that is not UTF-8; plain non-ASCII such as ä is
    // accepted above.
    for (const char* bad : {"/srv/a\nb", "/srv/a\tb", "/srv/\x7f", "/srv/\xc2\x85", "/srv/\xff"}) {
        EXPECT_NE(error_of([&] {
                      scheduled_command(manager(LocalDestination{bad}));
                  }).find("Configuration error: Backup destination "),
                  std::string::npos)
            << bad;
    }
    // The node name is checked as well as the destination. The 20 characters compared are exactly
    // the prefix, leaving the rest of the message open.
    EXPECT_EQ(error_of([] { scheduled_command(manager(LocalDestination{"/srv"}, "../etc")); }).substr(0, 20),
              "Configuration error:");
}

// There are three outcomes: a number is cut down to whole seconds (1500000 gives second 1), one
// past the year 9999 gives nothing, and text that is not an unsigned 64-bit number comes back
// unchanged. One leading plus is accepted. Zero formats as the epoch here; it is parse_timer_show
// that drops it.
TEST(Schedule, FormatsSystemdMicroseconds) {
    const struct {
        const char* value;
        std::optional<std::string> expected;
    } cases[] = {
        {"1000000", "1970-01-01 00:00:01 UTC"},
        {"1500000", "1970-01-01 00:00:01 UTC"},
        {"+1000000", "1970-01-01 00:00:01 UTC"},
        {"0", "1970-01-01 00:00:00 UTC"},
        {"1797329700123456", "2026-12-15 10:15:00 UTC"},
        {"253402300799999999", "9999-12-31 23:59:59 UTC"},
        {"253402300800000000", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"18446744073709551616", "18446744073709551616"},  // past 64 bits: not a number
        {"Mon 2026-12-14 02:00:00 UTC", "Mon 2026-12-14 02:00:00 UTC"},
        {"", ""},
        {"+", "+"},
        {"++1", "++1"},
        {"-1", "-1"},
        {" 1", " 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_usec_timestamp(c.value), c.expected) << c.value;
}

TEST(Schedule, StatusFromSystemctlShow) {
    // The rule is 22 characters long, not 22 bytes: U+2500 takes three bytes in UTF-8.
    const std::string rule = [] {
        std::string r;
        for (int i = 0; i < 22; ++i) r += "\u2500";
        return r;
    }();
    // Carriage returns must be stripped, or "active\r" would not count as enabled. A later
    // TimersCalendar without an expression does not clear the earlier "daily", whose leading
    // U+3000 is trimmed as white space. Lines without a key are skipped, and n/a leaves the time
    // unset.
    const struct {
        std::string output;
        ScheduleStatus status;
        std::string text;
    } cases[] = {
        {"", {}, "Backup Schedule Status\n" + rule + "\nEnabled: No\n"},
        {"Id=karvo-backup.timer\r\nActiveState=active\r\n"
         "TimersCalendar={ OnCalendar=*-*-* 02:00:00 ; next_elapse=Thu 2026-12-17 02:00:00 UTC }\n"
         "NextElapseUSecRealtime=1797329700123456\nLastTriggerUSecRealtime=n/a\n",
         {true, "*-*-* 02:00:00", "2026-12-15 10:15:00 UTC", std::nullopt},
         "Backup Schedule Status\n" + rule +
             "\nEnabled: Yes\nSchedule: *-*-* 02:00:00\nNext run: 2026-12-15 10:15:00 UTC\n"},
        // The last of a key wins; "0" is left out; a value already formatted stays as it is.
        {"ActiveState=active\nActiveState=inactive\nTimersCalendar={ OnCalendar=\u3000daily ; x }\n"
         "TimersCalendar=no calendar here\nNextElapseUSecRealtime=0\n"
         "LastTriggerUSecRealtime=Wed 2026-12-16 02:03:04 UTC\nnot a key line\n",
         {false, "daily", std::nullopt, "Wed 2026-12-16 02:03:04 UTC"},
         "Backup Schedule Status\n" + rule +
             "\nEnabled: No\nSchedule: daily\nLast run: Wed 2026-12-16 02:03:04 UTC\n"},
        // No ";" after the expression: the schedule is not taken.
        {"TimersCalendar={ OnCalendar=weekly }\nActiveState=\xff\n",
         {},
         "Backup Schedule Status\n" + rule + "\nEnabled: No\n"},
    };
    for (const auto& c : cases) {
        const ScheduleStatus s = parse_timer_show(c.output);
        EXPECT_EQ(s, c.status) << c.output;
        // The text is built from the parsed status, so an unset field loses its whole line.
        EXPECT_EQ(s.text(), c.text);
    }
}

}  // namespace
}  // namespace karvo::backup
