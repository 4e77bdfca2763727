#include "service/control.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "config/restore_lock.hpp"
#include "ui/output.hpp"

namespace karvo::service {

namespace {

constexpr std::string_view kControlLog = "karvo_service::control";
// systemd reports a unit active as soon as its process is forked; a node that dies on a bad
// configuration needs a moment to be seen as dead.
constexpr std::chrono::milliseconds kSettleTime{500};

// The words of one operation: the verb for systemctl and the texts built around the node name.
struct Action {
    const char* verb;      // start
    const char* progress;  // Starting
    const char* past;      // started
    bool probe;            // wait and check that the unit stayed up
};

constexpr Action kStart{"start", "Starting", "started", true};
constexpr Action kStop{"stop", "Stopping", "stopped", false};
constexpr Action kRestart{"restart", "Restarting", "restarted", true};

}  // namespace

std::optional<FileLock> hold_off_restores(const std::string& name, std::string* cause) {
    try {
        return config::take_node_restore_lock(name);
    } catch (const LockHeldError& e) {
        throw KarvoError::service(
            fmt::format("a restore or start of node {} is under way ({} still held after {}); start it once "
                        "that has ended",
                        name, utf8_lossy(e.lock_file().native()), limit_text(e.waited())));
    } catch (const IoError& e) {
        log::debug(kControlLog, "No lock of the node's restore taken: " + e.message());
        if (cause) *cause = e.message();
        return std::nullopt;
    }
}

namespace {

void change_state(const Action& action, const std::string& name, std::optional<FileLock> held) {
    const std::string unit = validated_unit_name(name);
    ui::print_step(std::string(action.progress) + " " + name + "...");
    // Taken once: a caller that looked for interrupted restores under the lock hands it over.
    const std::optional<FileLock> restores_held =
        held ? std::move(held) : action.probe ? hold_off_restores(name) : std::nullopt;

    const Command cmd{.argv = {"systemctl", action.verb, unit}, .timeout = SYSTEMCTL_LIMIT};
    const Output out = io_as_karvo([&] { return run_privileged(cmd); });
    if (out.timed_out)
        throw KarvoError::service("Failed to " + std::string(action.verb) + " " + name + ": " +
                                  stopped_at_limit(as_privileged(cmd)));
    if (!out.status.success()) {
        // systemd's own text is the useful part; it is kept as it came, line end included.
        throw KarvoError::service("Failed to " + std::string(action.verb) + " " + name + ": " +
                                  utf8_lossy(out.err));
    }

    if (action.probe) {
        std::this_thread::sleep_for(kSettleTime);
        if (!is_service_active(name)) {
            throw KarvoError::service(name + " failed to " + action.verb + " - check logs with: karvo logs " +
                                      name);
        }
        ui::print_success(name + " " + action.past + " successfully");
    } else {
        ui::print_success(name + " " + action.past);
    }
    log::info(kControlLog, "Service " + name + " " + action.past);
}

}  // namespace

std::string validated_unit_name(std::string_view id) {
    config::validate_node_id(id);
    return config::service_name(id) + ".service";
}

void start_service(const std::string& name, std::optional<FileLock> held) {
    change_state(kStart, name, std::move(held));
}
void stop_service(const std::string& name) { change_state(kStop, name, std::nullopt); }
void restart_service(const std::string& name, std::optional<FileLock> held) {
    change_state(kRestart, name, std::move(held));
}

bool is_service_active(const std::string& name) {
    const std::string unit = validated_unit_name(name);
    const Command cmd{.argv = {"systemctl", "is-active", "--quiet", unit}, .timeout = QUERY_LIMIT};
    const Output out = io_as_karvo([&] { return run_inherit_output(cmd); });
    // Not an Io error, which callers take for a host without systemd: a unit that could not be
    // asked about may well be running.
    if (out.timed_out) throw KarvoError::service(stopped_at_limit(cmd));
    return out.status.code() == 0;
}

}  // namespace karvo::service
