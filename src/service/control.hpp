// Run-state changes of a node's systemd unit. Every operation takes the node id and names the node,
// never the unit, in what it prints and returns. Failures are thrown as karvo::KarvoError.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/file_lock.hpp"

namespace karvo::service {

// The unit name "karvo-<id>.service", for an id that passes karvo::config::validate_node_id
// (checked here first: systemctl reads a unit argument as a glob, so "*" would reach every karvo
// unit). Throws KarvoError::Config.
std::string validated_unit_name(std::string_view id);

// `sudo -n systemctl start` (base/process.hpp run_privileged), then half a second for the unit to
// settle and an active probe: a unit that dies at once is a failed start. Prints its step and
// success lines. All of it under the lock of the node's restore (hold_off_restores), where it can be
// taken: KarvoError::Service "a restore or start of node {id} is
// under way ({lock} still held after 10 s); start it once that has ended", no systemctl run. `held`:
// that lock, taken by the caller (hold_off_restores, which it looked for interrupted restores
// under), held to the end in its place.
void start_service(const std::string& name, std::optional<FileLock> held = std::nullopt);
// The lock a start holds from before systemctl to the end of its probe: a restore under way
// finishes first (its renames are not to meet a running node), and one begun meanwhile waits and
// then finds the node running. It is the host's (config::take_node_restore_lock), whichever data
// folder the configuration names. Nothing is held where it cannot be taken (for a user other than
// root, where root has not made it since boot): the caller decides, and `karvo start` then hands the
// whole start to root. Throws Service "a
// restore or start of node {id} is under way ({lock} still held after 10 s); start it once that has
// ended". `cause`, where given, receives the reason no lock was taken.
std::optional<FileLock> hold_off_restores(const std::string& name, std::string* cause = nullptr);
// `sudo -n systemctl stop`; no wait and no probe.
void stop_service(const std::string& name);
// As start_service, with `restart` (under the same lock).
void restart_service(const std::string& name, std::optional<FileLock> held = std::nullopt);

// `systemctl is-active --quiet`: true exactly on exit code 0. Throws KarvoError::Io when systemctl
// cannot be started, and KarvoError::Service "<argv> did not finish within 10 s and was stopped"
// when it hangs.
bool is_service_active(const std::string& name);

}  // namespace karvo::service
