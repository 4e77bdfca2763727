/*
 * Turns a run() into an answer or nothing: exceptions and hit limits end here, as a log line at
 * most, and the caller sees only finished output.
 */
#include "base/probe.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "base/log.hpp"

namespace karvo {

std::string limit_text(std::chrono::milliseconds limit) {
    // 2000 gives "2 s", 1500 stays "1500 ms", and 0 reads "0 s".
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

std::string stopped_at_limit(const Command& cmd, bool silent) {
    if (silent)
        return fmt::format("{} printed nothing for {} and was stopped", display_argv(cmd.argv),
                           limit_text(cmd.silence.value_or(std::chrono::milliseconds(0))));
    return fmt::format("{} did not finish within {} and was stopped", display_argv(cmd.argv),
                       limit_text(cmd.timeout.value_or(std::chrono::milliseconds(0))));
}

std::optional<Output> run_probe(const Command& cmd, std::string_view log_target) {
    Output out;
    try {
        out = run(cmd);
    } catch (const IoError& e) {
        // OutputTooLarge is an IoError too, so output past the cap also lands here.
        if (e.raw_os_error() != ENOENT) log::warn(log_target, display_argv(cmd.argv) + ": " + e.message());
        return std::nullopt;
    }
    // Set for the silence limit as well as the timeout; partial output is dropped.
    if (out.timed_out) {
        log::warn(log_target, stopped_at_limit(cmd, out));
        return std::nullopt;
    }
    return out;
}

}  // namespace karvo
