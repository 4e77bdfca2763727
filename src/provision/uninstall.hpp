// `karvo uninstall`: stops the configured node services, removes the node binaries and the karvo-*
// unit files and, with purge, each node's own data, logs and logrotate file, then the product
// configuration and default data directories and the nodes' runtime files. The node list is one
// HOME's config.toml, the units are the host's: a unit whose node was not stopped is asked about and
// stopped before its file goes, a stop that fails for a unit that does not run is no failure, and a
// node whose unit may still run keeps its files. The files that name the nodes (config.toml, the
// runtime files) go last and stay while a node they name keeps data, so that a purge ended on the
// way is finished by the next. Plain file calls of this process, no sudo: in the system directories
// they succeed only as root.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace karvo::provision {

inline constexpr std::array<std::string_view, 3> UNINSTALL_BINARIES = {"ossinet", "lunoros", "varekos"};
inline constexpr std::array<std::string_view, 2> BINARY_DIRS = {"/usr/local/bin", "/opt/karvo/bin"};
inline constexpr std::string_view UNIT_DIR = "/etc/systemd/system";

struct UninstallOptions {
    bool purge = false;
    bool yes = false;  // ask nothing
};

struct UninstallOutcome {
    bool cancelled = false;
    // What could not be stopped, removed or read: each failed stop and removal, a config.toml that
    // exists but does not load, a unit directory that cannot be listed.
    std::size_t failures = 0;
};

// Whether `name` in /var/log/karvo is the node's log or one of its rotations: "<id>.log",
// "<id>.log.<n>", "<id>.log.<n>.gz".
bool is_node_log_name(std::string_view name, std::string_view id);

// Goes through every step whatever fails, printing each outcome, closing lines included; the
// caller turns failures into the command's error.
UninstallOutcome run_uninstall(const UninstallOptions& options);

}  // namespace karvo::provision
