// karvo: one process, one command. Parse, set up logging, run the one handler, report.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/out_of_memory.hpp"
#include "base/printable.hpp"
#include "base/process.hpp"
#include "cli/dispatch.hpp"
#include "cli/parse.hpp"
#include "cli/runtime.hpp"
#include "ui/style.hpp"

namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed pipe or a full disk: nothing better to do with the text
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

[[noreturn]] void internal_fault(std::string_view message) {
    std::string text = "karvo: internal error: ";
    text += message;
    text += "\n";
    write_all(2, text);
    std::_Exit(101);
}

void on_terminate() {
    std::string what = "terminate called";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc& ex) {
            // Out of memory where nothing could take it (a report that could not be made, a
            // destructor's work): still the host's limit, not a fault.
            karvo::end_run_out_of_memory(ex);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
            what = "unknown exception";
        }
    }
    internal_fault(what);
}

// A standard descriptor that is closed at start (`>&-`, some supervisors) would be the number of
// the first file karvo opens: a node's socket would get what karvo prints, a lock or a temporary
// its log lines. Each closed one is taken by a descriptor that can be neither read nor written
// (O_PATH), so that reads and writes on it still fail with EBADF, as on a closed one; and an open
// one costs a single fcntl.
void take_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int taken = ::open("/dev/null", O_PATH);
        if (taken < 0) taken = ::open("/", O_PATH);
        if (taken < 0) continue;  // nothing to take it with: left as it was
        // The lowest free number is this one, the ones below it being open by now.
        if (taken != fd) {
            ::dup2(taken, fd);
            ::close(taken);
        }
    }
}

std::string program_name(const char* argv0) {
    std::string_view s = argv0 ? argv0 : "karvo";
    if (auto slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
    return s.empty() ? "karvo" : std::string(s);
}

// Error texts carry outside words (a peer's answer, a program's stderr, a name from a file): its
// lines are kept, its control characters escaped.
int report(const karvo::ChainedError& e) {
    // A failure that a signal's cleanup caused (its child ended, its temporary gone) is no failure
    // to report: karvo ends by the signal.
    karvo::wait_if_cleanup_under_way();
    write_all(2, "Error: " + karvo::printable_lines(e.report()) + "\n");
    return 1;
}

// Nothing karvo printed may be lost without a word: a failed write to standard output fails the
// process, after the command's own report if it has one. A reader that went away (`karvo status |
// head -1`) is no failure: karvo then ends by SIGPIPE, silently, like the platform's own tools.
int finish(int status) {
    karvo::wait_if_cleanup_under_way();
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        karvo::ui::record_stdout_failure(errno ? errno : EIO);
    // A signal held over a step that had to reach its end (a promotion's fence and start) ends the
    // run now that it has said what it did.
    karvo::end_run_if_signal_due();
    const auto err = karvo::ui::stdout_failure();
    if (!err) return status;
    if (*err == EPIPE) {
        if (status != 0) return status;
        karvo::end_by_signal(SIGPIPE);
    }
    try {
        karvo::ui::check_stdout();  // quiet when the command has already reported this failure
    } catch (const karvo::ChainedError& e) {
        report(e);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    take_closed_standard_descriptors();
    karvo::handle_out_of_memory();
    std::set_terminate(on_terminate);
    // Writes to a closed pipe fail with EPIPE instead of killing the process.
    ::signal(SIGPIPE, SIG_IGN);

    if (auto refusal = karvo::cli::check_worker_threads()) internal_fault("Failed building the Runtime: " + *refusal);

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = karvo::cli::parse_args(args, program_name(argc > 0 ? argv[0] : nullptr));
    if (auto* exit = std::get_if<karvo::cli::ParseExit>(&parsed)) {
        if (exit->to_stdout()) {
            karvo::ui::write_out(exit->text);
        } else {
            write_all(2, exit->text);
        }
        return finish(exit->status);
    }
    auto& cli = std::get<karvo::cli::Cli>(parsed);

    using karvo::log::Level;
    karvo::log::init(cli.verbose ? Level::Debug : cli.quiet ? Level::Error : Level::Info);

    int status = 0;
    try {
        const karvo::Activity command("running the command");
        karvo::cli::dispatch(cli.command);
    } catch (const karvo::ChainedError& e) {
        status = report(e);
    } catch (const karvo::KarvoError& e) {
        status = report(karvo::ChainedError(e));
    } catch (const karvo::IoError& e) {
        status = report(karvo::ChainedError(e));
    } catch (const std::bad_alloc& e) {
        // The host's limit, not karvo's fault: every scope on the way here has undone its work, as
        // on any failure, and the line needs no memory.
        karvo::wait_if_cleanup_under_way();
        karvo::write_out_of_memory_line(karvo::out_of_memory_activity(e));
        status = 1;
    } catch (const std::exception& e) {
        internal_fault(e.what());
    }
    return finish(status);
}
