// A host with no thread to give, for the tests of what goes on without one: thread starts refused
// while a guard stands, and what a run logs meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace karvo::test_support {

// After `allowed` more starts, every thread start is refused (EAGAIN) until the guard goes.
class ThreadStartsLimited {
public:
    explicit ThreadStartsLimited(std::optional<unsigned> allowed) { limit_thread_starts_for_tests(allowed); }
    ~ThreadStartsLimited() { limit_thread_starts_for_tests(std::nullopt); }
    ThreadStartsLimited(const ThreadStartsLimited&) = delete;
    ThreadStartsLimited& operator=(const ThreadStartsLimited&) = delete;
};

inline const std::string kThreadRefused = "Resource temporarily unavailable (os error 11)";

// What `f` logs at `level` and above, without colour.
inline std::string logged_at(log::Level level, const std::function<void()>& f) {
    unsetenv("KARVO_LOG");
    setenv("NO_COLOR", "1", 1);
    log::init(level);
    ::testing::internal::CaptureStderr();
    f();
    std::string logged = ::testing::internal::GetCapturedStderr();
    log::init(log::Level::Off);
    unsetenv("NO_COLOR");
    return logged;
}

}  // namespace karvo::test_support
