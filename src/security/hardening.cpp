#include "security/hardening.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/log.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace karvo::security {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHardeningLog = "karvo_security::hardening";
constexpr std::size_t kMaxFile = 1 << 20;
constexpr std::size_t kMaxMounts = 16 << 20;
// sshd's own limit on nested Include files.
constexpr int kMaxIncludeDepth = 16;

// A host path below the root; `path` is absolute.
fs::path at(const fs::path& root, std::string_view path) { return root / path.substr(1); }

// What reading one source gave: its text, absent when there is none or it is not UTF-8 (the
// checks' "unreadable"), and, for a source that exists but could not be read (anything but ENOENT,
// ENOTDIR: no permission, a folder or a link loop in its place), the item "<path>: <reason>".
struct Source {
    std::optional<std::string> text;
    std::optional<std::string> not_checked;
};

// "<path>: <reason>" for a failure to read `path` that is no absence; nullopt for an absence.
std::optional<std::string> unread_item(const fs::path& path, const IoError& e) {
    if (e.raw_os_error() && is_not_found_error(*e.raw_os_error())) return std::nullopt;
    return fmt::format("{}: {}", utf8_lossy(path.native()), e.message());
}

Source read_source(const fs::path& path, std::size_t max = kMaxFile) {
    try {
        std::string text = read_regular_file(path, max);
        if (!is_valid_utf8(text)) return {};
        return {std::move(text), std::nullopt};
    } catch (const IoError& e) {
        return {std::nullopt, unread_item(path, e)};
    }
}

// A value under /proc/sys, trimmed; absent when unreadable.
Source kernel_value(const fs::path& root, std::string_view path) {
    Source value = read_source(at(root, path));
    if (value.text) value.text = std::string(trim(*value.text));
    return value;
}

// --- sshd_config ---------------------------------------------------------------------------------

// sshd's word splitting of a directive's arguments: blanks and tabs separate, single or double
// quotes group, a backslash escapes a quote, a backslash or (outside quotes) a blank, and a word
// that begins with "#" ends the line.
std::vector<std::string> split_sshd_args(std::string_view s) {
    std::vector<std::string> args;
    std::size_t i = 0;
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size() || s[i] == '#') break;
        std::string arg;
        char quote = 0;
        for (; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '\\' && i + 1 < s.size() &&
                (s[i + 1] == '\'' || s[i + 1] == '"' || s[i + 1] == '\\' ||
                 (quote == 0 && s[i + 1] == ' '))) {
                arg += s[++i];
            } else if (quote == 0 && (c == ' ' || c == '\t')) {
                break;
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else {
                arg += c;
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// The keyword of a line and the text of its arguments: "Keyword value", "Keyword=value" and
// "Keyword = value" alike. An empty keyword for blank and comment lines.
std::pair<std::string, std::string_view> split_directive(std::string_view line) {
    line = trim(line);
    std::size_t end = 0;
    while (end < line.size() && !is_ascii_space(line[end]) && line[end] != '=') ++end;
    std::string keyword = ascii_lower(line.substr(0, end));
    if (!keyword.empty() && keyword.front() == '#') return {"", {}};
    std::string_view rest = line.substr(end);
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '=') {
        rest.remove_prefix(1);
        while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    }
    return {std::move(keyword), rest};
}

// The folders glob(3) could not read while it matched a pattern, with their errors: glob passes
// them over as holding nothing, and an Include of a folder that cannot be read is no Include of
// nothing.
thread_local std::vector<std::pair<std::string, int>>* g_hardening_glob_errors = nullptr;

int note_hardening_glob_error(const char* path, int err) {
    if (g_hardening_glob_errors != nullptr) g_hardening_glob_errors->emplace_back(path, err);
    return 0;
}

// The files an Include pattern names, sorted as glob(3) sorts them; in `unread`, the folders on
// their way that exist but could not be read.
std::vector<fs::path> include_matches(const fs::path& root, const std::string& pattern,
                                      std::vector<std::string>& unread) {
    const std::string absolute = pattern.front() == '/' ? pattern : "/etc/ssh/" + pattern;
    std::string root_text = root.native();
    while (!root_text.empty() && root_text.back() == '/') root_text.pop_back();
    const std::string full = glob_escape(root_text) + absolute;
    glob_t g{};
    std::vector<std::pair<std::string, int>> errors;
    g_hardening_glob_errors = &errors;
    std::vector<fs::path> out;
    if (::glob(full.c_str(), 0, note_hardening_glob_error, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    g_hardening_glob_errors = nullptr;
    ::globfree(&g);
    for (const auto& [path, err] : errors) {
        if (!is_not_found_error(err)) unread.push_back(fmt::format("{}: {}", utf8_lossy(path), os_error_text(err)));
    }
    return out;
}

class SshdReader {
public:
    explicit SshdReader(fs::path root) : root_(std::move(root)) {}

    // False when the file cannot be read. `never` marks a file included from inside a Match block:
    // nothing in it applies, not even its own "Match all".
    bool read(const fs::path& file, bool active, bool never, int depth) {
        if (depth > kMaxIncludeDepth) return false;
        const Source source = read_source(file);
        if (source.not_checked) not_checked.push_back(*source.not_checked);
        if (!source.text) return false;
        for (std::string_view line : split_lines(*source.text)) {
            auto [keyword, rest] = split_directive(line);
            if (keyword.empty()) continue;
            const std::vector<std::string> args = split_sshd_args(rest);
            if (keyword == "match") {
                active = !never && args.size() == 1 && ascii_lower(args[0]) == "all";
            } else if (keyword == "include") {
                for (const std::string& pattern : args) {
                    if (pattern.empty()) continue;
                    const std::size_t unread = not_checked.size();
                    for (const fs::path& included : include_matches(root_, pattern, not_checked)) {
                        // An included file's Match blocks end with it.
                        if (!read(included, active, never || !active, depth + 1)) return false;
                    }
                    if (not_checked.size() > unread) return false;
                }
            } else if (active) {
                take(keyword, args);
            }
        }
        return true;
    }

    SshDirectives directives;
    // The files and folders of the configuration that exist but could not be read.
    std::vector<std::string> not_checked;

private:
    void take(const std::string& keyword, const std::vector<std::string>& args) {
        std::optional<std::string>* slot = keyword == "permitrootlogin" ? &directives.permit_root_login
                                           : keyword == "passwordauthentication"
                                               ? &directives.password_authentication
                                               : nullptr;
        if (slot != nullptr && !*slot) *slot = args.empty() ? std::string() : args.front();
    }

    fs::path root_;
};

// --- the checks ----------------------------------------------------------------------------------

struct Fixed {
    const char* name;
    const char* description;
    const char* remediation;
    const char* expected;
    Severity severity;
    bool auto_fixable;
};

constexpr Fixed kChecks[10] = {
    {"SSH root login disabled", "Root login via SSH should be disabled or restricted.",
     "Set 'PermitRootLogin no' in /etc/ssh/sshd_config", "no or prohibit-password", Severity::High, false},
    {"SSH password authentication", "Password authentication should be disabled in favor of key-based auth.",
     "Set 'PasswordAuthentication no' in /etc/ssh/sshd_config", "no", Severity::Medium, false},
    {"SSH Protocol version", "SSH should use protocol version 2 only.",
     "Modern OpenSSH only supports protocol 2.", "2", Severity::Info, false},
    {"ASLR enabled", "Address Space Layout Randomization should be fully enabled.",
     "Set 'kernel.randomize_va_space = 2' in /etc/sysctl.conf", "2", Severity::High, true},
    {"dmesg restricted", "Kernel message buffer should be restricted to root.",
     "Set 'kernel.dmesg_restrict = 1' in /etc/sysctl.conf", "1", Severity::Low, true},
    {"/tmp noexec mount", "/tmp should be mounted with noexec to prevent execution of temp files.",
     "Add 'noexec' option to /tmp mount in /etc/fstab", "noexec", Severity::Medium, false},
    {"Home directory permissions", "Home directories should have 750 or stricter permissions.",
     "Fix with: chmod 750 /home/*", "750 or stricter", Severity::Medium, true},
    {"Core dumps disabled", "Core dumps can contain sensitive data and should be disabled.",
     "Add '* hard core 0' to /etc/security/limits.conf", "disabled", Severity::Low, true},
    {"IP forwarding disabled", "IP forwarding should be disabled unless this is a router.",
     "Set 'net.ipv4.ip_forward = 0' in /etc/sysctl.conf", "0", Severity::Low, true},
    {"SYN cookies enabled", "TCP SYN cookies help protect against SYN flood attacks.",
     "Set 'net.ipv4.tcp_syncookies = 1' in /etc/sysctl.conf", "1", Severity::Medium, true},
};

// A check and, where its verdict rests on a source that exists but could not be read, that
// source's items.
HardeningCheck make_check(const Fixed& f, bool passed, std::optional<std::string> current,
                          std::vector<std::string> not_checked = {}) {
    return HardeningCheck{f.name,        f.description,  passed,
                          std::move(current), std::string(f.expected), f.severity,
                          f.remediation, f.auto_fixable, std::move(not_checked)};
}

std::vector<std::string> items_of(const Source& source) {
    if (!source.not_checked) return {};
    return {*source.not_checked};
}

// A kernel value check: the trimmed value against the expected text; `unreadable_passes` decides
// when the file cannot be read.
HardeningCheck kernel_check(const fs::path& root, const Fixed& f, std::string_view path,
                            bool unreadable_passes) {
    Source value = kernel_value(root, path);
    if (!value.text) return make_check(f, unreadable_passes, std::nullopt, items_of(value));
    const bool passed = *value.text == f.expected;
    return make_check(f, passed, std::move(value.text));
}

std::string errno_item(const fs::path& path, int err) {
    return fmt::format("{}: {}", utf8_lossy(path.native()), os_error_text(err));
}

// The offending home directories as "name: mode", in listing order; empty when none or unlisted.
// In `unread`, /home when it exists but cannot be listed, and each home whose status cannot be
// read for another reason than its absence (a dangling link is no home).
std::vector<std::string> offending_homes(const fs::path& root, std::vector<std::string>& unread) {
    std::vector<std::string> out;
    const fs::path home = at(root, "/home");
    DIR* dir = ::opendir(home.c_str());
    if (dir == nullptr) {
        if (!is_not_found_error(errno)) unread.push_back(errno_item(home, errno));
        return out;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) unread.push_back(errno_item(home, errno));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::stat((home / entry->d_name).c_str(), &st) != 0) {
            if (!is_not_found_error(errno)) unread.push_back(errno_item(home / entry->d_name, errno));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        if (home_mode_offends(st.st_mode)) {
            out.push_back(fmt::format("{}: {:o}", utf8_lossy(name), st.st_mode & 0777));
        }
    }
    ::closedir(dir);
    return out;
}

}  // namespace

Json HardeningCheck::to_json() const {
    return Json{{"name", name},
                {"description", description},
                {"passed", passed},
                {"current_value", json_opt(current_value)},
                {"expected_value", json_opt(expected_value)},
                {"severity", severity_json(severity)},
                {"remediation", remediation},
                {"auto_fixable", auto_fixable}};
}

Json HardeningReport::to_json() const {
    Json out{{"total_checks", total_checks},
             {"passed", passed},
             {"failed", failed},
             {"checks", json_array_of(checks)}};
    if (!not_checked.empty()) out["not_checked"] = not_checked;
    return out;
}

bool HardeningCheck::judged_unread() const {
    // A home that offends is a finding whatever else could not be listed; every other verdict with
    // an item rests on what was not read.
    if (name == kChecks[6].name) return !not_checked.empty() && passed;
    return !not_checked.empty();
}

std::optional<SshDirectives> read_sshd_config(const fs::path& root, std::vector<std::string>* not_checked) {
    SshdReader reader(root);
    const bool read = reader.read(at(root, "/etc/ssh/sshd_config"), true, false, 0);
    if (not_checked != nullptr) *not_checked = std::move(reader.not_checked);
    if (!read) return std::nullopt;
    return reader.directives;
}

bool tmp_mounted_noexec(std::string_view mounts) {
    for (std::string_view line : split_lines(mounts)) {
        if (line.find(" /tmp ") != std::string_view::npos)
            return line.find("noexec") != std::string_view::npos;
    }
    return false;
}

bool home_mode_offends(mode_t mode) {
    const mode_t bits = mode & 0777;
    return bits > 0750 || (bits & 0026) != 0;
}

bool limits_disable_core_dumps(std::string_view limits_conf) {
    for (std::string_view line : split_lines(limits_conf)) {
        line = line.substr(0, line.find('#'));
        const std::vector<std::string_view> w = split_words(line);
        if (w.size() == 4 && w[0] == "*" && (w[1] == "hard" || w[1] == "-") && w[2] == "core" &&
            w[3] == "0") {
            return true;
        }
    }
    return false;
}

std::vector<HardeningCheck> run_hardening_checks(const fs::path& root) {
    std::vector<HardeningCheck> checks;
    std::vector<std::string> ssh_unread;
    const std::optional<SshDirectives> ssh = read_sshd_config(root, &ssh_unread);

    // 1: an absent PermitRootLogin is OpenSSH's default, prohibit-password.
    if (!ssh) {
        checks.push_back(make_check(kChecks[0], false, std::nullopt, ssh_unread));
    } else if (!ssh->permit_root_login) {
        checks.push_back(make_check(kChecks[0], true, "prohibit-password (default)"));
    } else {
        const std::string v = ascii_lower(*ssh->permit_root_login);
        const bool passed = v == "no" || v == "prohibit-password" || v == "without-password";
        checks.push_back(make_check(kChecks[0], passed, *ssh->permit_root_login));
    }

    // 2: absent means OpenSSH's default, yes.
    if (ssh && ssh->password_authentication) {
        const bool passed = ascii_lower(*ssh->password_authentication) == "no";
        checks.push_back(make_check(kChecks[1], passed, *ssh->password_authentication));
    } else {
        checks.push_back(make_check(kChecks[1], false, "yes (default)", ssh ? std::vector<std::string>() : ssh_unread));
    }

    // 3: OpenSSH has spoken only protocol 2 since 7.6.
    checks.push_back(make_check(kChecks[2], true, "2"));

    checks.push_back(kernel_check(root, kChecks[3], "/proc/sys/kernel/randomize_va_space", false));
    checks.push_back(kernel_check(root, kChecks[4], "/proc/sys/kernel/dmesg_restrict", false));

    const Source mounts = read_source(at(root, "/proc/mounts"), kMaxMounts);
    const bool noexec = mounts.text && tmp_mounted_noexec(*mounts.text);
    checks.push_back(make_check(kChecks[5], noexec, noexec ? "noexec" : "exec allowed", items_of(mounts)));

    std::vector<std::string> homes_unread;
    const std::vector<std::string> homes = offending_homes(root, homes_unread);
    std::optional<std::string> offenders;
    if (!homes.empty()) offenders = fmt::format("{}", fmt::join(homes, ", "));
    checks.push_back(make_check(kChecks[6], homes.empty(), std::move(offenders), std::move(homes_unread)));

    const Source limits = read_source(at(root, "/etc/security/limits.conf"));
    const bool no_core = limits.text && limits_disable_core_dumps(*limits.text);
    checks.push_back(make_check(kChecks[7], no_core, no_core ? "disabled" : "enabled", items_of(limits)));

    checks.push_back(kernel_check(root, kChecks[8], "/proc/sys/net/ipv4/ip_forward", true));
    checks.push_back(kernel_check(root, kChecks[9], "/proc/sys/net/ipv4/tcp_syncookies", false));
    return checks;
}

HardeningReport get_hardening_report(const fs::path& root) {
    HardeningReport report;
    report.checks = run_hardening_checks(root);
    report.total_checks = report.checks.size();
    for (const HardeningCheck& c : report.checks) {
        (c.passed ? report.passed : report.failed) += 1;
        // Checks 1 and 2 read one configuration: its items once.
        for (const std::string& item : c.not_checked) {
            if (std::find(report.not_checked.begin(), report.not_checked.end(), item) == report.not_checked.end())
                report.not_checked.push_back(item);
        }
    }
    return report;
}

std::vector<HardeningChange> apply_hardening(const fs::path& root) {
    struct Setting {
        const char* path;
        const char* key;
        const char* target;
        const char* text;
    };
    static constexpr Setting kSettings[] = {
        {"/proc/sys/kernel/randomize_va_space", "kernel.randomize_va_space", "2", "Enabled ASLR"},
        {"/proc/sys/net/ipv4/tcp_syncookies", "net.ipv4.tcp_syncookies", "1", "Enabled SYN cookies"},
        {"/proc/sys/kernel/dmesg_restrict", "kernel.dmesg_restrict", "1", "Restricted dmesg"},
    };
    std::vector<HardeningChange> changes;
    std::size_t applied = 0;
    for (const Setting& s : kSettings) {
        const Source value = kernel_value(root, s.path);
        if (!value.text || *value.text == s.target) continue;
        HardeningChange change{s.key, s.text, false, {}};
        try {
            const Command cmd{.argv = {"sysctl", "-w", fmt::format("{}={}", s.key, s.target)},
                              .timeout = TOOL_LIMIT};
            const Output out = run(cmd);
            change.applied = out.status.success() && !out.timed_out;
            if (out.timed_out) {
                // Killed at the limit: "signal: 9" would not say why.
                change.error = stopped_at_limit(cmd);
            } else if (!change.applied) {
                const std::string err(trim(utf8_lossy(out.err)));
                change.error = err.empty() ? "sysctl " + out.status.to_string() : err;
            }
        } catch (const IoError& e) {
            change.error = e.message();
        }
        if (change.applied) ++applied;
        changes.push_back(std::move(change));
    }
    if (applied > 0) {
        log::info(kHardeningLog, fmt::format("Applied {} hardening settings.", applied));
        log::debug(
            kHardeningLog,
            "Recommended sysctl.d additions:\n\n# Karvo Security Hardening\nkernel.randomize_va_space = 2\n"
            "kernel.dmesg_restrict = 1\nnet.ipv4.tcp_syncookies = 1\n");
    }
    return changes;
}

}  // namespace karvo::security
