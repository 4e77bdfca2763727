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

ChildResult run_child(const Command& cmd, AtLimit at_limit) {
    const Output o = io_as_ha([&] { return run(cmd); });
    ChildResult r{o.status, utf8_lossy(o.out), utf8_lossy(o.err), o.stopped, false, ""};
    if (o.timed_out) {
        const HaError stopped = HaError::io(IoError::custom(stopped_at_limit(cmd)));
        if (at_limit == AtLimit::Fail) throw stopped;
        r.timed_out = true;
        r.limit_text = stopped.message();
    }
    return r;
}

bool node_running(const std::string& node_id) {
    try {
        return service::is_service_running(node_id);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace karvo::ha
