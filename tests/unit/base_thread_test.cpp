// The one way threads start: a refusal is an IoError, a pool goes on with the threads it got and
// says so, and a thread gets the stack it asks for.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "thread_starts.hpp"

namespace karvo {
namespace {

using test_support::kThreadRefused;
using test_support::logged_at;
using test_support::ThreadStartsLimited;

TEST(ThreadPool, GoesOnWithTheThreadsItGotAndSaysWhy) {
    const struct {
        unsigned count;
        std::optional<unsigned> allowed;
        unsigned started;
        std::string logged;
    } cases[] = {
        {4, std::nullopt, 4, ""},
        {4, 2, 2, "DEBUG Started 2 of 4 test threads: " + kThreadRefused + "\n"},
        {4, 0, 0, "DEBUG Started 0 of 4 test threads: " + kThreadRefused + "\n"},
        // KARVO_WORKER_THREADS may ask for more than any host has tasks: the pool is as large as
        // the host gives, not a failure to find room for handles it will never fill.
        {UINT_MAX, 2, 2, "DEBUG Started 2 of 4294967295 test threads: " + kThreadRefused + "\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::atomic<int>> ran(4);
        unsigned size = 0;
        std::optional<IoError> refusal;
        const std::string logged = logged_at(log::Level::Debug, [&] {
            const ThreadStartsLimited limited(c.allowed);
            ThreadPool pool("test", c.count, [&](unsigned i) { ++ran[i]; });
            pool.join();
            size = pool.size();
            refusal = pool.refusal();
        });
        EXPECT_EQ(size, c.started);
        EXPECT_EQ(logged, c.logged);
        for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(ran[i].load(), i < c.started ? 1 : 0) << i;
        EXPECT_EQ(refusal.has_value(), c.started < c.count);
        if (refusal) {
            EXPECT_EQ(refusal->message(), "cannot start a thread: " + kThreadRefused);
            EXPECT_EQ(refusal->raw_os_error(), EAGAIN);
            EXPECT_EQ(thread_refusal_text(*refusal), kThreadRefused);
        }
    }
}

TEST(Thread, ARefusalIsAnIoErrorAndAStartTakesMoveOnlyArguments) {
    {
        const ThreadStartsLimited none(0);
        try {
            start_thread([] {});
            ADD_FAILURE() << "started";
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), "cannot start a thread: " + kThreadRefused);
        }
    }
    int seen = 0;
    Thread t = start_thread([&seen](std::unique_ptr<int> p) { seen = *p; }, std::make_unique<int>(7));
    EXPECT_TRUE(t.joinable());
    t.join();
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(seen, 7);

    // Let go, it still runs to its end.
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    start_thread([&done] { done.set_value(); }).detach();
    ended.wait();
}

TEST(Thread, GetsTheStackItAsksFor) {
    std::size_t size = 0;
    start_thread_with_stack(64 << 10, [&size] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }).join();
    EXPECT_GE(size, std::size_t{64 << 10});
    EXPECT_LT(size, std::size_t{1 << 20});  // not the platform's 8 MiB
}

}  // namespace
}  // namespace karvo
