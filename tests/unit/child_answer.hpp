// A test's step run in a child process of its own (as another user, in a mount namespace of its
// own), whose answer the parent judges: the child ends with _exit, leaving the parent's state and
// its gtest results alone, so the step returns what is to be judged rather than asserting it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace karvo::test_support {

// The text `body` returns in a child; "the child crashed" when the child ends otherwise than by
// _exit(0) after it (a signal, a crash).
inline std::string child_answer(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        const std::string answer = body();
        for (std::size_t at = 0; at < answer.size();) {
            const ssize_t n = ::write(fds[1], answer.data() + at, answer.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : "the child crashed";
}

}  // namespace karvo::test_support
