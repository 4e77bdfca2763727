#include "service/logs.hpp"

#include <csignal>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/printable.hpp"
#include "base/process.hpp"
#include "service/control.hpp"

namespace karvo::service {

namespace {

constexpr std::string_view kLogsLog = "karvo_service::logs";

// ["-u", "karvo-a.service", "--no-pager"]
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quote(items[i]);
    }
    return out + "]";
}

}  // namespace

std::vector<std::string> journalctl_args(const std::string& name, std::optional<std::uint64_t> lines,
                                         bool follow) {
    std::vector<std::string> args{"-u", validated_unit_name(name)};
    if (lines) {
        args.emplace_back("-n");
        args.push_back(std::to_string(*lines));
    }
    if (follow) args.emplace_back("-f");
    args.emplace_back("--no-pager");
    return args;
}

void show_logs(const std::string& name, std::optional<std::uint64_t> lines, bool follow) {
    std::vector<std::string> args = journalctl_args(name, lines, follow);
    log::debug(kLogsLog, "Running journalctl with args: " + quoted_list(args));

    Command cmd;
    cmd.argv.reserve(args.size() + 1);
    cmd.argv.emplace_back("journalctl");
    for (auto& a : args) cmd.argv.push_back(std::move(a));

    // A journalctl that cannot be started (none on the host, no process left to give) is named,
    // as `start` names the sudo it could not run.
    const InteractiveExit exit = io_as_karvo([&] {
        try {
            return run_interactive(cmd);
        } catch (const IoError& e) {
            throw IoError::in_context("cannot run journalctl: ", e);
        }
    });
    // Ctrl+C at the terminal ends the whole command, as it ended journalctl: karvo leaves the same
    // way instead of reporting the operator's own interruption as a failure. A SIGINT that only
    // journalctl got came from elsewhere and is reported like any other signal.
    if (exit.status.signal() == SIGINT && exit.interrupted) {
        end_by_signal(SIGINT);
    }
    // The reader of the shared output went away (`karvo logs n1 | head`): journalctl ended as
    // karvo ends for its own broken pipe, and so does karvo, quietly.
    if (exit.status.signal() == SIGPIPE) end_by_signal(SIGPIPE);
    if (!exit.status.success()) {
        throw KarvoError::service("journalctl exited with status " + exit.status.to_string());
    }
}

}  // namespace karvo::service
