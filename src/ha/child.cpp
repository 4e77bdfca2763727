/*
 * Runs programs through the base runner and turns its outcomes into a ChildResult or an HaError.
 * The argv form wraps its arguments in a Command and hands over to the other, with limits reported
 * as errors.
 */
#include "ha/child.hpp"

#include <signal.h>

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
    Output o;
    try {
        o = run(cmd);
    } catch (const OutputTooLarge& e) {
        if (at_limit == AtLimit::Fail) throw HaError::io(e);
        // Ended by karvo, whatever it would have said.
        return ChildResult{ExitStatus::signaled(SIGKILL), {}, {}, false, true, HaError::io(e).message()};
    } catch (const IoError& e) {
        throw HaError::io(e);
    }
    // Built before the limit check, so a child stopped at its time limit still reports what it
    // printed; past the capture cap both streams are empty.
    ChildResult r{o.status, utf8_lossy(o.out), utf8_lossy(o.err), o.stopped, false, ""};
    if (o.timed_out) {
        const HaError stopped = HaError::io(IoError::custom(stopped_at_limit(cmd)));
        if (at_limit == AtLimit::Fail) throw stopped;
        r.at_limit = true;
        r.limit_text = stopped.message();
    }
    return r;
}

bool node_running(const std::string& node_id) {
    try {
        return service::is_service_running(node_id);
    } catch (const std::exception&) {
        // False therefore covers a state that could not be determined.
        return false;
    }
}

}  // namespace karvo::ha
