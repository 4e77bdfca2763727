#include "base/probe.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "base/log.hpp"

namespace karvo {

std::string stopped_at_limit(const Command& cmd) {
    const auto ms = cmd.timeout.value_or(std::chrono::milliseconds(0)).count();
    const std::string limit = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
    return fmt::format("{} did not finish within {} and was stopped", display_argv(cmd.argv), limit);
}

std::optional<Output> run_probe(const Command& cmd, std::string_view log_target) {
    Output out;
    try {
        out = run(cmd);
    } catch (const IoError& e) {
        if (e.raw_os_error() != ENOENT) log::warn(log_target, display_argv(cmd.argv) + ": " + e.message());
        return std::nullopt;
    }
    if (out.timed_out) {
        log::warn(log_target, stopped_at_limit(cmd));
        return std::nullopt;
    }
    return out;
}

}  // namespace karvo
