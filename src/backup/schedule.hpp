// Scheduled backups: a systemd timer "karvo-backup.timer" and the oneshot service
// "karvo-backup.service" it starts, which runs `karvo backup create` as root.
//
// The units are written atomically with mode 0644 into the systemd unit directory; systemd's refusal
// of a step (daemon-reload, enable, start) is a failure, not a message that scrolls by.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/destinations.hpp"

namespace karvo::backup {

// The cron text (minute hour day-of-month month day-of-week, split at runs of Unicode white space)
// as a systemd calendar expression. Plain schedules keep their short forms: "0 0 * * *" "daily",
// "0 0 1 * *" "monthly", "0 H * * *" "*-*-* H:00:00", "M H * * *" "*-*-* H:M:00", "M H D * *"
// "*-*-D H:M:00". Everything else becomes "[WEEKDAYS ]*-MONTH-DAY HOUR:MINUTE:00": lists stay
// lists, "a-b" is "a..b", "*/n" is "0/n" (minute, hour) or "1/n" (day, month), weekdays are names
// in systemd's order. Throws KarvoError::Backup "Invalid cron expression: {cron}. {what is wrong}":
// not five fields ("Expected 5 fields (min hour day month dow)"), a value out of range, a step
// beyond the field's span (1-59 minutes, 1-23 hours, 1-30 days, 1-11 months, 1-7 weekdays:
// "{Field} step {n} in {item} is out of range 1-{bound}"), a name, a day of month and a day of week
// both restricted (cron means either, systemd both).
std::string cron_to_oncalendar(std::string_view cron);

// A decimal count of microseconds since the epoch ("+" allowed first, 64 bits) as
// "%Y-%m-%d %H:%M:%S UTC", the fraction dropped; nothing for one past the year 9999. Any other text
// is returned unchanged.
std::optional<std::string> format_usec_timestamp(std::string_view value);

struct ScheduleStatus {
    bool enabled = false;
    std::optional<std::string> schedule;
    std::optional<std::string> next_run;
    std::optional<std::string> last_run;

    // "Backup Schedule Status", 22 × U+2500, "Enabled: Yes|No", then "Schedule: ", "Next run: " and
    // "Last run: " lines for what is present; every line ends with a line feed.
    std::string text() const;
    bool operator==(const ScheduleStatus&) const = default;
};

// The output of `systemctl show karvo-backup.timer`: ActiveState, TimersCalendar (between
// "OnCalendar=" and the next ";", trimmed), NextElapseUSecRealtime and LastTriggerUSecRealtime
// ("0" and "n/a" left out); of a key given twice the last wins. Invalid UTF-8 becomes U+FFFD.
ScheduleStatus parse_timer_show(std::string_view output);

// The two unit texts.
std::string timer_unit_text(std::string_view on_calendar);
std::string service_unit_text(std::string_view exec_start);

// What ExecStart runs for the manager: "/usr/local/bin/karvo backup create --backup-type full",
// "--encrypt" when the manager has a key file, "--dest" and the destination's text (a local path made
// absolute), then "--node {id}" or nothing (the line then ends with a blank). A word with blanks,
// quotes, backslashes or ";" is written in systemd's double-quoted form, "%" as "%%" and "$" as
// "$$". Throws KarvoError::Config for an invalid node id or a destination holding a control
// character or bytes that are not UTF-8.
std::string scheduled_command(const BackupManager& manager);

// "/etc/systemd/system/karvo-backup.timer" and ".service".
std::filesystem::path timer_unit_path();
std::filesystem::path service_unit_path();

// `systemctl daemon-reload`, `enable karvo-backup.timer`, `start karvo-backup.timer` on karvo's own
// streams. Throws KarvoError::Io when systemctl cannot be started and KarvoError::Backup
// "systemctl {arguments} failed ({exit status})" when it fails.
void systemctl_daemon_reload();
void systemctl_enable_backup_timer();
void systemctl_start_backup_timer();

// Converts the cron text, builds the command (with a key file, its recipient is read first, so that
// a missing key shows now and not at night), judges what the scheduled full backup of the node
// ("default" without one) would archive, by collect_sources, before any file: Backup "Cannot
// schedule backups: general.data_dir {dir} is relative, and the scheduled run starts in /", "No
// files found to backup for node {id}", "Cannot schedule backups of node {id}: {folder} does not
// exist; each run would back up the configuration folder alone" (a node not in config.toml whose
// folder exists is scheduled), and a local destination inside those sources
// (refuse_destination_inside); then writes the service then the timer unit, and runs
// daemon-reload, enable and start. Logs the calendar expression and the two paths.
void setup_schedule(const BackupManager& manager, std::string_view cron);

// Stops and disables the timer (failures ignored: the unit may not be loaded), deletes the two unit
// files that exist, and reloads systemd (checked).
void remove_schedule();

// Disabled without asking systemd when the timer file does not exist; otherwise
// parse_timer_show of `systemctl show karvo-backup.timer --no-pager`.
ScheduleStatus schedule_status();

}  // namespace karvo::backup
