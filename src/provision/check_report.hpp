// The report of `karvo check`: the hardware snapshot, the verdict per role and, on request, the
// ports; as text for the operator or as one JSON document whose objects list their keys in byte
// order.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "config/config.hpp"
#include "provision/hardware.hpp"
#include "provision/ports.hpp"
#include "provision/requirements.hpp"

namespace karvo::provision {

inline constexpr std::array<config::NodeRole, 3> DEFAULT_CHECK_ROLES = {
    config::NodeRole::Validator, config::NodeRole::Prover, config::NodeRole::Client};

// The roles to judge: the defaults without --role, else each value lower-cased and read as a
// role's configuration name, in the given order, duplicates kept. Throws KarvoError::Other
// "Unknown role '<value>' (expected one of: validator, prover, client, dev, archive, rpc)" for any
// other value.
std::vector<config::NodeRole> select_check_roles(const std::optional<std::vector<std::string>>& given);

struct CheckReport {
    HardwareInfo hardware;
    std::vector<RequirementsResult> roles;
    std::optional<std::vector<PortAvailability>> ports;  // only with --ports
};

CheckReport build_check_report(HardwareInfo hw, const std::vector<config::NodeRole>& roles, bool ports);

// "<area>: <message>" as a success or an error line.
void print_check_item(std::string_view area, const CheckItem& item);

// Banner, system information, role sections, ports, closing rule; on standard output.
void print_check_text(const CheckReport& report);
// {"ports", "role_checks", "system"} with byte counts as plain integers.
SortedJson check_report_json(const CheckReport& report);

}  // namespace karvo::provision
