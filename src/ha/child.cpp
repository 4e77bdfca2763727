#include "ha/child.hpp"

#include <exception>

#include "base/probe.hpp"
#include "ha/error.hpp"
#include "service/status.hpp"

namespace karvo::ha {

ChildResult run_child(std::vector<std::string> argv, std::optional<std::chrono::milliseconds> timeout,
                      int stop_fd) {
    return run_child(Command{.argv = std::move(argv), .timeout = timeout, .stop_fd = stop_fd});
}

ChildResult run_child(const Command& cmd) {
    const Output o = io_as_ha([&] { return run(cmd); });
    if (o.timed_out) throw HaError::io(IoError::custom(stopped_at_limit(cmd)));
    return ChildResult{o.status, utf8_lossy(o.out), utf8_lossy(o.err), o.stopped};
}

bool node_running(const std::string& node_id) {
    try {
        return service::is_service_running(node_id);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace karvo::ha
