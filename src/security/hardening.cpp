#include "security/hardening.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glob.h>
#include <sys/stat.h>

#include "base/error.hpp"
#include "base/fs.hpp"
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

// The content of a text file, absent when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path, std::size_t max = kMaxFile) {
    try {
        return read_config_file(path, max);
    } catch (const IoError&) {
        return std::nullopt;
    }
}

// A value under /proc/sys, trimmed; absent when unreadable.
std::optional<std::string> kernel_value(const fs::path& root, std::string_view path) {
    auto text = read_text(at(root, path));
    if (!text) return std::nullopt;
    return std::string(trim(*text));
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

// The files an Include pattern names, sorted as glob(3) sorts them.
std::vector<fs::path> include_matches(const fs::path& root, const std::string& pattern) {
    const std::string absolute = pattern.front() == '/' ? pattern : "/etc/ssh/" + pattern;
    std::string root_text = root.native();
    while (!root_text.empty() && root_text.back() == '/') root_text.pop_back();
    const std::string full = glob_escape(root_text) + absolute;
    glob_t g{};
    std::vector<fs::path> out;
    if (::glob(full.c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    return out;
}

class SshdReader {
public:
    explicit SshdReader(fs::path root) : root_(std::move(root)) {}

    // False when the file cannot be read. `never` marks a file included from inside a Match block:
    // nothing in it applies, not even its own "Match all".
    bool read(const fs::path& file, bool active, bool never, int depth) {
        if (depth > kMaxIncludeDepth) return false;
        const auto text = read_text(file);
        if (!text) return false;
        for (std::string_view line : split_lines(*text)) {
            auto [keyword, rest] = split_directive(line);
            if (keyword.empty()) continue;
            const std::vector<std::string> args = split_sshd_args(rest);
            if (keyword == "match") {
                active = !never && args.size() == 1 && ascii_lower(args[0]) == "all";
            } else if (keyword == "include") {
                for (const std::string& pattern : args) {
                    if (pattern.empty()) continue;
                    for (const fs::path& included : include_matches(root_, pattern)) {
                        // An included file's Match blocks end with it.
                        if (!read(included, active, never || !active, depth + 1)) return false;
                    }
                }
            } else if (active) {
                take(keyword, args);
            }
        }
        return true;
    }

    SshDirectives directives;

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

HardeningCheck make_check(const Fixed& f, bool passed, std::optional<std::string> current) {
    return HardeningCheck{
        f.name,     f.description, passed,        std::move(current), std::string(f.expected),
        f.severity, f.remediation, f.auto_fixable};
}

// A kernel value check: the trimmed value against the expected text; `unreadable_passes` decides
// when the file cannot be read.
HardeningCheck kernel_check(const fs::path& root, const Fixed& f, std::string_view path,
                            bool unreadable_passes) {
    auto value = kernel_value(root, path);
    if (!value) return make_check(f, unreadable_passes, std::nullopt);
    const bool passed = *value == f.expected;
    return make_check(f, passed, std::move(value));
}

// The offending home directories as "name: mode", in listing order; empty when none or unlisted.
std::vector<std::string> offending_homes(const fs::path& root) {
    std::vector<std::string> out;
    const fs::path home = at(root, "/home");
    DIR* dir = ::opendir(home.c_str());
    if (dir == nullptr) return out;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::stat((home / entry->d_name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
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
    return Json{{"total_checks", total_checks},
                {"passed", passed},
                {"failed", failed},
                {"checks", json_array_of(checks)}};
}

std::optional<SshDirectives> read_sshd_config(const fs::path& root) {
    SshdReader reader(root);
    if (!reader.read(at(root, "/etc/ssh/sshd_config"), true, false, 0)) return std::nullopt;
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
    const std::optional<SshDirectives> ssh = read_sshd_config(root);

    // 1: an absent PermitRootLogin is OpenSSH's default, prohibit-password.
    if (!ssh) {
        checks.push_back(make_check(kChecks[0], false, std::nullopt));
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
        checks.push_back(make_check(kChecks[1], false, "yes (default)"));
    }

    // 3: OpenSSH has spoken only protocol 2 since 7.6.
    checks.push_back(make_check(kChecks[2], true, "2"));

    checks.push_back(kernel_check(root, kChecks[3], "/proc/sys/kernel/randomize_va_space", false));
    checks.push_back(kernel_check(root, kChecks[4], "/proc/sys/kernel/dmesg_restrict", false));

    const auto mounts = read_text(at(root, "/proc/mounts"), kMaxMounts);
    const bool noexec = mounts && tmp_mounted_noexec(*mounts);
    checks.push_back(make_check(kChecks[5], noexec, noexec ? "noexec" : "exec allowed"));

    const std::vector<std::string> homes = offending_homes(root);
    std::optional<std::string> offenders;
    if (!homes.empty()) offenders = fmt::format("{}", fmt::join(homes, ", "));
    checks.push_back(make_check(kChecks[6], homes.empty(), std::move(offenders)));

    const auto limits = read_text(at(root, "/etc/security/limits.conf"));
    const bool no_core = limits && limits_disable_core_dumps(*limits);
    checks.push_back(make_check(kChecks[7], no_core, no_core ? "disabled" : "enabled"));

    checks.push_back(kernel_check(root, kChecks[8], "/proc/sys/net/ipv4/ip_forward", true));
    checks.push_back(kernel_check(root, kChecks[9], "/proc/sys/net/ipv4/tcp_syncookies", false));
    return checks;
}

HardeningReport get_hardening_report(const fs::path& root) {
    HardeningReport report;
    report.checks = run_hardening_checks(root);
    report.total_checks = report.checks.size();
    for (const HardeningCheck& c : report.checks) (c.passed ? report.passed : report.failed) += 1;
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
        const auto value = kernel_value(root, s.path);
        if (!value || *value == s.target) continue;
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
