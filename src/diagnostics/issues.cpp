/*
 * Looks for trouble on the host and reports it as a list of issues, gravest first. Independent
 * detectors each gather their own facts, from a system snapshot, helper programs, sockets, HTTP
 * requests or the file system, and return what they found; they share no changing state. The
 * runner calls them in list order, turns the failure of one into a log warning, then sorts the
 * joined list. Resource and security rules are free functions over plain figures, so they can be
 * applied without touching the host. The last functions render the result as escaped text or JSON.
 */
#include "diagnostics/issues.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/printable.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"
#include "diagnostics/system.hpp"
#include "ui/output.hpp"

namespace karvo::diagnostics {

namespace {

// The component comes last and defaults to absent because just the service and sync checks name
// one. The resolution is taken as a plain string, so an issue built here always has one.
Issue make_issue(std::string id, IssueCategory category, IssueSeverity severity, std::string title,
                 std::string description, std::string resolution, std::optional<std::string> component = {}) {
    return Issue{std::move(id),
                 category,
                 severity,
                 std::move(title),
                 std::move(description),
                 std::move(resolution),
                 std::move(component)};
}

// A probe program run to its end within PROBE_PROGRAM_TIMEOUT. Absent when it could not be
// started, or was killed at the limit (then with a warning: a silent skip would read as a clean
// bill of health).
std::optional<std::string> probe_output(const std::vector<std::string>& argv) {
    // The exit status is not looked at, which the callers rely on: systemctl is-active exits
    // non-zero for a stopped unit and lsof when it finds nothing, yet what they printed is the
    // answer.
    const auto out = run_probe(Command{.argv = argv, .timeout = PROBE_PROGRAM_TIMEOUT}, ISSUES_LOG_TARGET);
    if (!out) return std::nullopt;
    // Trimming matters to the callers: "active\n" has to equal "active", and output of nothing but
    // a newline has to count as empty.
    return std::string(trim(utf8_lossy(out->out)));
}

// Makes a mount point usable inside an issue id: "/" gives "_" and "/mnt/data" gives "_mnt_data",
// so the disk issue there becomes "resource-disk-high-_mnt_data".
std::string mount_id(std::string_view mount_point) {
    std::string id(mount_point);
    std::replace(id.begin(), id.end(), '/', '_');
    return id;
}

// Takes one snapshot of the host and hands its figures to resource_issues, which holds the
// thresholds. The node is ignored, as these figures belong to the whole machine.
class ResourceDetector final : public IssueDetector {
public:
    explicit ResourceDetector(const SnapshotSetup& setup) : setup_(setup) {}
    std::string_view name() const override { return "resource"; }
    std::vector<Issue> detect(const std::optional<std::string>&) const override {
        const SystemInfo info = collect_system_info(setup_);
        return resource_issues(info.cpu.usage_percent, info.memory.usage_percent, info.disks);
    }

private:
    // Held by value, so the setup object passed to the constructor need not outlive it.
    SnapshotSetup setup_;
};

// Asks systemd about each unit and reports those not active. This is the one detector that uses
// the node: given one, it looks at that node's unit alone, otherwise at the three standard units.
class ServiceDetector final : public IssueDetector {
public:
    std::string_view name() const override { return "service"; }
    std::vector<Issue> detect(const std::optional<std::string>& node) const override {
        // This must come before the id is joined into a unit name and passed to systemctl; a
        // rejected id ends the check before any program runs.
        if (node) config::validate_node_id(*node);  // it becomes a unit name
        const std::vector<std::string> units =
            node ? std::vector<std::string>{"karvo-" + *node}
                 : std::vector<std::string>{"karvo-validator", "karvo-prover", "karvo-client"};
        std::vector<Issue> issues;
        for (const std::string& unit : units) {
            const auto state = probe_output({"systemctl", "is-active", unit});
            // An absent state means systemctl gave no usable answer, which says nothing about the
            // unit, so no issue is raised. Any other word than "active" is reported as printed:
            // "inactive", "failed" and also "activating" while a unit is still starting.
            if (!state || *state == "active") continue;
            issues.push_back(make_issue("service-not-active-" + unit, IssueCategory::Service,
                                        IssueSeverity::Error, "Service " + unit + " not active",
                                        "Service status is: " + *state,
                                        "Run 'systemctl start " + unit + "' to start the service.", unit));
        }
        return issues;
    }
};

// Asks the system resolver, so /etc/hosts and the configured name services count as well as DNS.
// No address family is set in the hints: an IPv4 or an IPv6 address will do. Nothing connects to
// the address found.
bool name_resolves(const char* host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(host, "80", &hints, &result);
    // The result list belongs to the caller after a successful lookup and is freed here, since
    // just the return code is wanted.
    if (result) ::freeaddrinfo(result);
    return rc == 0;
}

// Whether a server could listen on the port on every IPv4 address, as a node would (address reuse
// on, as for any server socket). The socket is closed at once.
bool port_is_free(std::uint16_t port) {
    // The descriptor closes itself on every return below, so the probe does not keep the port from
    // the node it is checking for.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // False tells that a step failed, not why: the caller asks lsof before it reports anything.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    // With address reuse on, Linux lets two sockets bind the same port while neither listens, so a
    // successful bind does not settle the matter; listen makes the final check.
    return ::listen(fd.get(), SOMAXCONN) == 0;
}

// Checks name resolution first, then each port a node needs. A port held by a process that lsof
// can name is no issue here; what gets reported is a port that is taken with no owner to be seen.
class NetworkDetector final : public IssueDetector {
public:
    std::string_view name() const override { return "network"; }
    std::vector<Issue> detect(const std::optional<std::string>&) const override {
        std::vector<Issue> issues;
        if (!name_resolves(config::settings::DNS_CHECK_HOST)) {
            issues.push_back(make_issue("network-dns-failure", IssueCategory::Network, IssueSeverity::Error,
                                        "DNS resolution failing", "Unable to resolve DNS queries.",
                                        "Check /etc/resolv.conf and network configuration."));
        }
        for (const NodePort& p : NODE_PORTS) {
            if (port_is_free(p.port)) continue;
            const std::string port = std::to_string(p.port);
            // With -t lsof prints bare process ids, so empty output means that it found no
            // process.
            const auto pids = probe_output({"lsof", "-i", ":" + port, "-t"});
            // Three outcomes meet here: lsof gave no answer (skip, nothing is known), it printed
            // ids (skip, the owner can be found), or it ran and printed nothing, which goes on to
            // the warning. Without root, lsof may be unable to see the sockets of other users'
            // processes, so the last case is common for an unprivileged caller.
            if (!pids || !pids->empty()) continue;
            issues.push_back(
                make_issue("network-port-unknown-" + port, IssueCategory::Network, IssueSeverity::Warning,
                           fmt::format("Port {} ({}) in use by unknown process", port, p.service),
                           "Port is in use but process cannot be identified.",
                           fmt::format("Check what's using port {} with 'lsof -i :{}'", port, port)));
        }
        return issues;
    }
};

// Requests the latest height from each chain's REST API on the loopback address. The height itself
// is not read or compared: a successful reply is all that counts.
class SyncDetector final : public IssueDetector {
public:
    std::string_view name() const override { return "sync"; }
    std::vector<Issue> detect(const std::optional<std::string>&) const override {
        struct Api {
            std::uint16_t port;
            const char* chain;
            const char* label;
            const char* component;
        };
        // The chain goes into the issue id, the label into the texts and the component into the
        // field of that name; port 3030, for instance, yields "sync-lunor-api-error" for
        // "lunoros".
        static constexpr Api apis[] = {{3030, "lunor", "LUNOR", "lunoros"},
                                       {4030, "varek", "VAREK", "varekos"}};
        const http::Client client(http::Options{.total_timeout = SYNC_REQUEST_TIMEOUT});
        std::vector<Issue> issues;
        for (const Api& api : apis) {
            // Stays false after a refused connection, a timeout or a reply without a success
            // status, so all of these end in the same warning. The throw below leaves the whole
            // check instead, and run_detectors then logs it as failed.
            bool answered = false;
            try {
                answered =
                    client.get(fmt::format("http://127.0.0.1:{}/testnet/latest/height", api.port)).success();
            } catch (const http::Error& e) {
                // Without the HTTP library nothing was asked: that is this check failing, not the node.
                if (e.kind() == http::Error::Kind::Load) throw e.to_karvo();
            }
            if (answered) continue;
            issues.push_back(make_issue(
                fmt::format("sync-{}-api-error", api.chain), IssueCategory::Sync, IssueSeverity::Warning,
                fmt::format("{} node API not responding", api.label),
                fmt::format("Cannot connect to {} node REST API.", api.label),
                "Check if the node is running and the API port is accessible.", std::string(api.component)));
        }
        return issues;
    }
};

// Follows symbolic links, so a dangling link counts as missing, as does a path that may not be
// searched. The kind of file is not checked.
bool path_present(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Checks that the configuration and data directories are there; their contents are not examined.
// Each absence is reported on its own, so a fresh host can get both warnings.
class ConfigDetector final : public IssueDetector {
public:
    std::string_view name() const override { return "config"; }
    std::vector<Issue> detect(const std::optional<std::string>&) const override {
        std::vector<Issue> issues;
        const auto user_dir = user_config_dir();
        // The per-user folder wins whenever one is known, even if just /etc/karvo exists; the
        // system folder is looked at when there is no per-user one.
        const std::string config_dir = user_dir ? *user_dir + "/karvo" : "/etc/karvo";
        if (!path_present(config_dir)) {
            issues.push_back(
                make_issue("config-dir-missing", IssueCategory::Config, IssueSeverity::Warning,
                           "Configuration directory missing",
                           "Configuration directory " + utf8_lossy(config_dir) + " does not exist.",
                           "Run 'karvo setup' to create configuration."));
        }
        if (!path_present("/var/lib/karvo")) {
            issues.push_back(make_issue("data-dir-missing", IssueCategory::Config, IssueSeverity::Warning,
                                        "Data directory missing",
                                        "Data directory /var/lib/karvo does not exist.",
                                        "Run 'karvo setup' to create data directory."));
        }
        return issues;
    }
};

// Collects the effective user id and the kernel's entropy figure, and leaves the judgement to
// security_issues.
class SecurityDetector final : public IssueDetector {
public:
    explicit SecurityDetector(const SnapshotSetup& setup) : setup_(setup) {}
    std::string_view name() const override { return "security"; }
    std::vector<Issue> detect(const std::optional<std::string>&) const override {
        // Declared before the reference that may bind to it, so that it lives as long as the
        // reference. A reader given in the setup takes its place.
        const host::Reader real;
        const host::Reader& reader = setup_.reader ? *setup_.reader : real;
        // The effective id is what grants the privileges, so a run through sudo counts as root.
        return security_issues(::geteuid(), reader.entropy_avail());
    }

private:
    SnapshotSetup setup_;
};

// Appends at most one issue for a disk. It is called from resource_issues for each disk in turn.
void disk_issues(const DiskInfo& d, std::vector<Issue>& issues) {
    // Looks at the root file system and at mounts with "data" anywhere in their path: "/mnt/data"
    // and "/database" are examined, "/home" is passed over however full it is.
    if (d.mount_point != "/" && d.mount_point.find("data") == std::string::npos) return;
    const std::string id = mount_id(d.mount_point);
    // The higher limit has to be tested first, or 96% would stop at the warning. The limit applies
    // to the unrounded figure while the text shows one decimal: 94.96 is a warning that reads
    // "95.0%".
    if (d.usage_percent >= 95.0f) {
        issues.push_back(make_issue("resource-disk-critical-" + id, IssueCategory::Resource,
                                    IssueSeverity::Critical, "Critical disk usage on " + d.mount_point,
                                    fmt::format("Disk usage is at {:.1f}%, only {} available.",
                                                d.usage_percent, ui::format_size(d.available_bytes)),
                                    "Free up disk space immediately. Consider expanding storage."));
    } else if (d.usage_percent >= 90.0f) {
        issues.push_back(make_issue("resource-disk-high-" + id, IssueCategory::Resource,
                                    IssueSeverity::Warning, "High disk usage on " + d.mount_point,
                                    fmt::format("Disk usage is at {:.1f}%.", d.usage_percent),
                                    "Plan for disk space expansion or cleanup."));
    }
}

}  // namespace

// The spelling used in JSON output; the text output has its own in severity_display. The switch
// has no default, so compilers can warn when a new severity is left out.
const char* severity_json(IssueSeverity s) {
    switch (s) {
        case IssueSeverity::Info:
            return "Info";
        case IssueSeverity::Warning:
            return "Warning";
        case IssueSeverity::Error:
            return "Error";
        case IssueSeverity::Critical:
            return "Critical";
    }
    // Reached just for a value outside the enumeration, such as one made by a cast.
    return "Info";
}

// The upper-case label that stands in brackets at the head of an issue in the text output.
const char* severity_display(IssueSeverity s) {
    switch (s) {
        case IssueSeverity::Info:
            return "INFO";
        case IssueSeverity::Warning:
            return "WARNING";
        case IssueSeverity::Error:
            return "ERROR";
        case IssueSeverity::Critical:
            return "CRITICAL";
    }
    return "INFO";
}

// Shared by the JSON and text outputs, so a changed word here shows in both.
const char* category_name(IssueCategory c) {
    switch (c) {
        case IssueCategory::Resource:
            return "Resource";
        case IssueCategory::Network:
            return "Network";
        case IssueCategory::Service:
            return "Service";
        case IssueCategory::Sync:
            return "Sync";
        case IssueCategory::Config:
            return "Config";
        case IssueCategory::Security:
            return "Security";
        case IssueCategory::Performance:
            return "Performance";
    }
    return "Resource";
}

// The severity goes out as "Warning", not as the "WARNING" of the text output. Resolution and
// component are optional and go through json_opt.
Json Issue::to_json() const {
    return Json{{"id", id},
                {"category", category_name(category)},
                {"severity", severity_json(severity)},
                {"title", title},
                {"description", description},
                {"resolution", json_opt(resolution)},
                {"component", json_opt(component)}};
}

std::vector<Issue> resource_issues(float cpu, float memory, const std::vector<DiskInfo>& disks) {
    std::vector<Issue> issues;
    // Comparisons with NaN are false: a figure that is not a number raises nothing.
    if (cpu >= 95.0f) {
        issues.push_back(make_issue(
            "resource-cpu-critical", IssueCategory::Resource, IssueSeverity::Critical, "Critical CPU usage",
            fmt::format("CPU usage is at {:.1f}%, which may cause performance issues.", cpu),
            "Consider upgrading CPU or reducing workload. Check for runaway processes."));
    } else if (cpu >= 80.0f) {
        issues.push_back(make_issue("resource-cpu-high", IssueCategory::Resource, IssueSeverity::Warning,
                                    "High CPU usage", fmt::format("CPU usage is at {:.1f}%.", cpu),
                                    "Monitor for sustained high usage. Consider scaling if this persists."));
    }
    // Memory shares the critical limit of 95 with the CPU but warns later, from 85: at 82% each,
    // the CPU raises a warning and memory does not.
    if (memory >= 95.0f) {
        issues.push_back(make_issue("resource-memory-critical", IssueCategory::Resource,
                                    IssueSeverity::Critical, "Critical memory usage",
                                    fmt::format("Memory usage is at {:.1f}%, risk of OOM.", memory),
                                    "Free up memory or add more RAM. Check for memory leaks."));
    } else if (memory >= 85.0f) {
        issues.push_back(make_issue("resource-memory-high", IssueCategory::Resource, IssueSeverity::Warning,
                                    "High memory usage", fmt::format("Memory usage is at {:.1f}%.", memory),
                                    "Monitor memory usage. Consider adding more RAM if this persists."));
    }
    for (const DiskInfo& d : disks) disk_issues(d, issues);
    return issues;
}

// Judges values passed in, so it can be tried with any user id and entropy figure without being
// root.
std::vector<Issue> security_issues(unsigned effective_uid, std::optional<std::uint32_t> entropy_bits) {
    std::vector<Issue> issues;
    if (effective_uid == 0) {
        issues.push_back(make_issue("security-running-as-root", IssueCategory::Security,
                                    IssueSeverity::Warning, "Running as root",
                                    "Karvo is running with root privileges.",
                                    "Consider running as a dedicated service user for security."));
    }
    // An absent figure means that it could not be had and raises nothing. The limit is exclusive:
    // 255 bits give the warning, 256 do not.
    if (entropy_bits && *entropy_bits < 256) {
        issues.push_back(make_issue("security-low-entropy", IssueCategory::Security, IssueSeverity::Warning,
                                    "Low system entropy",
                                    fmt::format("System entropy is low ({} bits).", *entropy_bits),
                                    "Consider installing haveged or rng-tools."));
    }
    return issues;
}

// The order of this list shows in the output: run_detectors sorts stably, so issues of equal
// severity stay in the order of their detectors. The two detectors that read host figures get the
// setup; the others probe the host directly.
std::vector<std::unique_ptr<IssueDetector>> default_detectors(const SnapshotSetup& setup) {
    std::vector<std::unique_ptr<IssueDetector>> list;
    list.push_back(std::make_unique<ResourceDetector>(setup));
    list.push_back(std::make_unique<ServiceDetector>());
    list.push_back(std::make_unique<NetworkDetector>());
    list.push_back(std::make_unique<SyncDetector>());
    list.push_back(std::make_unique<ConfigDetector>());
    list.push_back(std::make_unique<SecurityDetector>(setup));
    return list;
}

std::vector<Issue> run_detectors(const std::vector<std::unique_ptr<IssueDetector>>& detectors,
                                 const std::optional<std::string>& node) {
    std::vector<Issue> all;
    for (const auto& detector : detectors) {
        // The try block sits inside the loop so that one failing check does not cost the results
        // of the rest. Just KarvoError is handled; any other exception leaves the function and the
        // issues gathered so far are lost.
        try {
            // Nothing is added to the joined list until the detector has returned, so one that
            // throws halfway contributes no partial results.
            std::vector<Issue> found = detector->detect(node);
            all.insert(all.end(), std::make_move_iterator(found.begin()),
                       std::make_move_iterator(found.end()));
        } catch (const KarvoError& e) {
            log::warn(ISSUES_LOG_TARGET, fmt::format("Check {} failed: {}", detector->name(), e.message()));
        }
    }
    // Gravest first, which relies on the values of IssueSeverity rising with gravity. Stability
    // keeps detector order among equals: a resource warning, a service error and a network warning
    // come out as the service error, the resource warning, the network warning.
    std::stable_sort(all.begin(), all.end(),
                     [](const Issue& a, const Issue& b) { return a.severity > b.severity; });
    return all;
}

// The usual entry point: builds the standard detectors afresh for each call and runs them. A
// caller with its own set of detectors uses run_detectors.
std::vector<Issue> detect_issues(const std::optional<std::string>& node, const SnapshotSetup& setup) {
    return run_detectors(default_detectors(setup), node);
}

// Gives the lines without newlines and without escaping, both of which format_issues_text adds.
// The first reads like "[WARNING] Resource - High CPU usage"; the ones after it are indented by
// four spaces.
std::vector<std::string> issue_text_lines(const Issue& issue) {
    std::vector<std::string> lines{fmt::format("[{}] {} - {}", severity_display(issue.severity),
                                               category_name(issue.category), issue.title),
                                   "    " + issue.description};
    // An issue without a resolution has two lines instead of three.
    if (issue.resolution) lines.push_back("    Resolution: " + *issue.resolution);
    return lines;
}

std::string format_issues_text(const std::vector<Issue>& issues) {
    if (issues.empty()) return "No issues detected.\n";
    std::string out = fmt::format("Issues Detected ({}):\n\n", issues.size());
    for (const Issue& i : issues) {
        for (const std::string& line : issue_text_lines(i)) out += line + "\n";
        // The blank line separates the issues and also follows the last one.
        out += "\n";
    }
    // What systemctl said of a unit, a node's id: outside text, escaped as one.
    return printable_lines(out);
}

Json issues_json(const std::vector<Issue>& issues) { return json_array_of(issues); }

}  // namespace karvo::diagnostics
