#include "ha/failover.hpp"

#include <sys/stat.h>

#include <chrono>

#include "base/env.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "ha/child.hpp"
#include "ha/ssh.hpp"

namespace karvo::ha {

namespace {

constexpr std::string_view kTarget = "karvo_ha";

// ConnectTimeout bounds the connection only; a remote shell that never answers must not hold the
// test for ever.
constexpr std::chrono::seconds kSshLimit{30};

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

FailoverCheck ssh_check(const NodeConnectionConfig& peer) {
    FailoverCheck c{"SSH Connectivity", false, ""};
    try {
        const ChildResult r = run_child(ssh_argv(peer, {"-o", "ConnectTimeout=5"}, "echo ok"), kSshLimit);
        c.passed = r.success();
        c.message = c.passed ? "Can connect to " + peer.host + ":" + std::to_string(peer.ssh_port)
                             : "Cannot connect: " + r.err;
    } catch (const HaError& e) {
        c.message = "SSH failed: " + e.text();
    }
    return c;
}

FailoverCheck vip_tools_check(const VipConfig& vip) {
    FailoverCheck c{"VIP Tools", false, ""};
    if (!vip.enabled) {
        c.passed = true;
        c.message = "VIP disabled, no tools required";
        return c;
    }
    try {
        c.passed = run_child({"which", "keepalived"}).success();
        c.message = c.passed ? "Keepalived available" : "Keepalived not installed";
    } catch (const HaError& e) {
        c.message = "Check failed: " + e.text();
    }
    return c;
}

FailoverCheck service_check(const std::string& node_id) {
    FailoverCheck c{"Service Control", false, "Service unit not found"};
    // The id becomes a unit name: an id that is none cannot name an existing unit.
    if (!config::is_valid_node_id(node_id)) return c;
    try {
        const ChildResult r = run_child({"systemctl", "status", config::service_name(node_id)});
        const auto code = r.status.code();
        // 3: the unit exists but is not active.
        if (code && (*code == 0 || *code == 3)) {
            c.passed = true;
            c.message = "Service unit exists";
        }
    } catch (const HaError& e) {
        c.message = "Check failed: " + e.text();
    }
    return c;
}

FailoverCheck data_check(const std::string& node_id) {
    const std::string dir = "/var/lib/karvo/" + node_id;
    FailoverCheck c{"Sync State", false, ""};
    c.passed = config::is_valid_node_id(node_id) && exists(dir);
    c.message = "Data directory " + dir + (c.passed ? " exists" : " not found");
    return c;
}

FailoverCheck fencing_check(const NodeConnectionConfig& peer) {
    const std::string key = expand_tilde(peer.ssh_key);
    FailoverCheck c{"Fencing Capability", exists(key), ""};
    c.message = c.passed ? "SSH key available for fencing" : "SSH key not found: " + key;
    return c;
}

}  // namespace

Json FailoverCheck::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["passed"] = passed;
    j["message"] = message;
    return j;
}

Json FailoverTestReport::to_json() const {
    Json j = Json::object();
    j["passed"] = passed;
    j["checks"] = json_array_of(checks);
    j["estimated_time_secs"] = estimated_time_secs;
    return j;
}

FailoverTestReport FailoverManager::test_failover(HaRole role) const {
    log::info(kTarget, "Testing failover (dry-run)");
    const NodeConnectionConfig& peer = config_.peer_of(role);
    FailoverTestReport report;
    report.checks.push_back(ssh_check(peer));
    report.checks.push_back(vip_tools_check(config_.vip));
    report.checks.push_back(service_check(config_.pair.node_id));
    report.checks.push_back(data_check(config_.pair.node_id));
    report.checks.push_back(fencing_check(peer));
    report.passed = true;
    for (const auto& c : report.checks) report.passed = report.passed && c.passed;
    return report;
}

}  // namespace karvo::ha
