// Host hardening: ten read-only checks (SSH daemon, kernel settings, /tmp, home directories, core
// dumps) and the apply step that sets up to three kernel settings with `sysctl -w`.
//
// The checks read the host below `root`: "/" on a real host, a fixture tree in tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "security/findings.hpp"

namespace karvo::security {

struct HardeningCheck {
    std::string name;
    std::string description;
    bool passed = false;
    std::optional<std::string> current_value;
    std::optional<std::string> expected_value;
    Severity severity = Severity::Info;
    std::string remediation;
    bool auto_fixable = false;
    // The sources of this check that exist but could not be read (no permission, a folder or a
    // link loop in a file's place): "<path>: <reason>". An absent source, or one that is not
    // UTF-8, is judged by the check's own rule and is no item. Not in the JSON form.
    std::vector<std::string> not_checked;

    // Whether the verdict rests on a source that could not be read, so that no finding may be
    // drawn from it: any item, but for the home directories, where a home that offends is one
    // whatever else could not be listed.
    bool judged_unread() const;

    Json to_json() const;
};

struct HardeningReport {
    std::size_t total_checks = 0;
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::vector<HardeningCheck> checks;
    // The checks' items, each once, in check order.
    std::vector<std::string> not_checked;

    // `not_checked` is a last member only when it holds items, so that the document of a host
    // read whole stays as it was.
    Json to_json() const;
};

// The ten checks in their fixed order. Never fails: what cannot be read is judged per check, and
// a source that exists but could not be read is also kept as an item of its check.
std::vector<HardeningCheck> run_hardening_checks(const std::filesystem::path& root = "/");
HardeningReport get_hardening_report(const std::filesystem::path& root = "/");

// One kernel setting that the apply step tried to change.
struct HardeningChange {
    std::string key;   // "kernel.randomize_va_space"
    std::string text;  // "Enabled ASLR"
    bool applied = false;
    std::string error;  // why sysctl failed: its standard error, or why it could not start
};

// Sets, in order, kernel.randomize_va_space=2, net.ipv4.tcp_syncookies=1 and
// kernel.dmesg_restrict=1 with `sysctl -w` (never through sudo, so it needs root), each only where
// the current value can be read and differs. Returns what it tried, in that order.
std::vector<HardeningChange> apply_hardening(const std::filesystem::path& root = "/");

// --- the readers behind the checks ---------------------------------------------------------------

// PermitRootLogin and PasswordAuthentication as sshd takes them from /etc/ssh/sshd_config: keywords
// without case, "Keyword=value", quoted values, the first value winning, Include expanded where it
// stands (relative to /etc/ssh), and Match blocks left out (but for "Match all", which sshd applies
// to every connection). Absent when the file or a file it includes cannot be read; in
// `not_checked`, when given, the files and folders of it that exist but could not be read.
struct SshDirectives {
    std::optional<std::string> permit_root_login;
    std::optional<std::string> password_authentication;
};
std::optional<SshDirectives> read_sshd_config(const std::filesystem::path& root = "/",
                                              std::vector<std::string>* not_checked = nullptr);

// Whether the first /proc/mounts line for /tmp has noexec; false when there is none.
bool tmp_mounted_noexec(std::string_view mounts);

// A home directory offends when others may read or change it, the group may write (any of 0026),
// or its permission bits read as an octal number exceed 750.
bool home_mode_offends(mode_t mode);

// Whether limits.conf holds a line "* hard core 0" (or "-" for hard), split at white space, outside
// comments.
bool limits_disable_core_dumps(std::string_view limits_conf);

}  // namespace karvo::security
