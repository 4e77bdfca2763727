// Opening a node's ports in ufw. Only allow rules are added; the firewall is never enabled,
// disabled or reset here.
#include <string>

#include "base/log.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "ui/output.hpp"

namespace karvo::config {

namespace {

constexpr std::string_view LOG_FIREWALL = "karvo_config::firewall";
constexpr std::uint16_t SSH_PORT = 22;
// The peer port of the Radicle node that every node unit is ordered after.
constexpr std::uint16_t RADICLE_PEER_PORT = 8776;

}  // namespace

bool is_ufw_available() {
    const Command cmd{.argv = {"which", "ufw"}, .timeout = QUERY_LIMIT};
    Output out;
    try {
        out = run(cmd);
    } catch (const OutputTooLarge& e) {
        throw KarvoError::io(e);
    } catch (const IoError&) {
        return false;
    }
    // A which that hangs or floods has not said that ufw is missing.
    if (out.timed_out) throw KarvoError::io(IoError::custom(stopped_at_limit(cmd)));
    return out.status.success();
}

void allow_firewall_port(std::uint16_t port) {
    const std::string number = std::to_string(port);
    log::debug(LOG_FIREWALL, "Allowing port " + number + " through firewall");
    const Command cmd{.argv = {"ufw", "allow", number}, .timeout = TOOL_LIMIT};
    const Output out = io_as_karvo([&] { return run_privileged(cmd); });
    if (out.timed_out)
        throw KarvoError::config("Failed to allow port " + number + ": " + stopped_at_limit(as_privileged(cmd)));
    if (!out.status.success()) {
        throw KarvoError::config("Failed to allow port " + number + ": " + utf8_lossy(out.err));
    }
}

void configure_firewall(const Ports& ports) {
    if (!is_ufw_available()) {
        ui::print_list_item("Firewall", "UFW not available, skipping firewall configuration");
        return;
    }
    ui::print_step("Configuring firewall rules...");
    std::vector<std::uint16_t> list = ports.set_ports();
    list.push_back(SSH_PORT);
    list.push_back(RADICLE_PEER_PORT);
    for (const std::uint16_t port : list) allow_firewall_port(port);
    ui::print_success("Firewall rules configured");
}

}  // namespace karvo::config
