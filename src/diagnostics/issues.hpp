// The issue detectors of `diagnostics check` and of the report: six probes (resources, node
// services, name resolution and node ports, the node REST interfaces, the configuration and data
// directories, security basics), each finding an Issue with fixed texts of what is wrong and what
// to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.hpp"
#include "base/json.hpp"
#include "diagnostics/system.hpp"

namespace karvo::diagnostics {

// In increasing order of severity.
enum class IssueSeverity { Info, Warning, Error, Critical };
const char* severity_json(IssueSeverity s);     // "Info", "Warning", "Error", "Critical"
const char* severity_display(IssueSeverity s);  // "INFO", "WARNING", "ERROR", "CRITICAL"

enum class IssueCategory { Resource, Network, Service, Sync, Config, Security, Performance };
// The variant's name, for JSON and for display alike.
const char* category_name(IssueCategory c);

struct Issue {
    std::string id;
    IssueCategory category = IssueCategory::Resource;
    IssueSeverity severity = IssueSeverity::Info;
    std::string title;
    std::string description;
    std::optional<std::string> resolution;
    std::optional<std::string> component;

    Json to_json() const;
    bool operator==(const Issue&) const = default;
};

// The log target of the driver's warnings.
inline constexpr std::string_view ISSUES_LOG_TARGET = "karvo_diagnostics::issues";

// The node ports the network detector finds held, in probe order.
struct NodePort {
    std::uint16_t port;
    std::string_view service;
};
inline constexpr NodePort NODE_PORTS[] = {
    {3030, "LUNOR REST API"}, {4030, "VAREK REST API"}, {4130, "LUNOR P2P"}, {4131, "VAREK P2P"}};

// The limit on each systemctl and lsof run: a stuck one must not hang a check of a host in trouble.
inline constexpr std::chrono::seconds PROBE_PROGRAM_TIMEOUT{10};
// The limit on each request to a node REST interface.
inline constexpr std::chrono::seconds SYNC_REQUEST_TIMEOUT{5};

class IssueDetector {
public:
    virtual ~IssueDetector() = default;
    virtual std::string_view name() const = 0;
    // The issues found, in the detector's own order. Throws KarvoError.
    virtual std::vector<Issue> detect(const std::optional<std::string>& node) const = 0;
};

// The six detectors in their fixed order: resource, service, network, sync, config, security. The
// resource detector takes a snapshot of its own through `setup`, the security detector reads the
// entropy through its reader.
std::vector<std::unique_ptr<IssueDetector>> default_detectors(const SnapshotSetup& setup = {});

// Runs the detectors one after another; a detector that fails is logged ("Check <name> failed:
// <error>", warning level, ISSUES_LOG_TARGET) and skipped. The issues, most severe first, issues
// of equal severity in the order found.
std::vector<Issue> detect_issues(const std::optional<std::string>& node, const SnapshotSetup& setup = {});
std::vector<Issue> run_detectors(const std::vector<std::unique_ptr<IssueDetector>>& detectors,
                                 const std::optional<std::string>& node);

// The resource detector's findings on one snapshot's figures (in its order: CPU, memory, disks).
std::vector<Issue> resource_issues(float cpu_usage_percent, float memory_usage_percent,
                                   const std::vector<DiskInfo>& disks);
// The security detector's findings for an effective user id and an entropy reading.
std::vector<Issue> security_issues(unsigned effective_uid, std::optional<std::uint32_t> entropy_bits);

// An issue as both texts show it, each line without its line feed and not yet escaped: "[ERROR]
// Service - <title>", "    <description>", and "    Resolution: <resolution>" when it has one.
std::vector<std::string> issue_text_lines(const Issue& issue);

// The text of `diagnostics check`, every line ended; the JSON form is an array of Issue objects.
std::string format_issues_text(const std::vector<Issue>& issues);
Json issues_json(const std::vector<Issue>& issues);

}  // namespace karvo::diagnostics
