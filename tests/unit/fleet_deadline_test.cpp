// A call's deadlines against a clock and a count of continues that the test moves: what a stop
// gives back, what overflows to no limit, the last look of a wait woken late; the count taken from
// the pending signal; and the name look-up bounded by a deadline. Real stops of a fan-out are the
// end-to-end suite's (tests/e2e/test_fleet_ops.py).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fleet/deadline.hpp"
#include "fleet/resolve.hpp"

namespace karvo::fleet {
namespace {

using namespace std::chrono_literals;
using Clock = StopClock::Clock;

// Time and continues as the test sets them.
class ScriptedStopClock final : public StopClock {
public:
    explicit ScriptedStopClock(Clock::time_point start = Clock::time_point{} + 1000h) : now_(start) {}
    Clock::time_point now() const override { return now_; }
    std::uint64_t resumes() const override {
        const std::uint64_t seen = resumes_;
        if (stop_in_read_) {
            now_ += *stop_in_read_;
            ++resumes_;
            stop_in_read_.reset();
        }
        return seen;
    }

    void pass(Clock::duration d) { now_ += d; }
    // A stop of `d`, then the continue.
    void stop_for(Clock::duration d) {
        now_ += d;
        ++resumes_;
    }
    // A stop of `d` inside the next look at the count: that look reads the count as it was, the
    // stop passes, and the continue is there for the next read.
    void stop_in_next_read(Clock::duration d) { stop_in_read_ = d; }

private:
    mutable Clock::time_point now_;
    mutable std::uint64_t resumes_ = 0;
    mutable std::optional<Clock::duration> stop_in_read_;
};

TEST(CallDeadline, AStopGivesBackTheTimeOfTheWaitItFellInto) {
    struct Case {
        const char* label;
        // Before the wait, during it (the poll), and whether the wait's end saw a continue.
        Clock::duration before, during;
        bool stopped;
        int left_ms;  // poll_ms() after the wait
    };
    const Case cases[] = {
        {"no stop: the wait counts", 2s, 3s, false, 5000},
        {"a stop in the wait: the wait's length is given back", 2s, 7s, true, 8000},
        {"a stop past the deadline: given back all the same", 1s, 30s, true, 9000},
        {"a continue without a stop: nothing to give back", 4s, 0s, true, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedStopClock clock;
        CallDeadline d = CallDeadline::after(10, clock);
        clock.pass(c.before);
        const auto [rc, late] = wait_within(d, [&](int ms) {
            EXPECT_EQ(ms, static_cast<int>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(10s - c.before).count()));
            if (c.stopped)
                clock.stop_for(c.during);
            else
                clock.pass(c.during);
            return 0;
        });
        EXPECT_FALSE(late);
        EXPECT_EQ(d.poll_ms(), c.left_ms);
        EXPECT_FALSE(d.passed());
    }
}

TEST(CallDeadline, AStopBetweenWaitsIsGivenBackAtTheNextLook) {
    ScriptedStopClock clock;
    CallDeadline d = CallDeadline::after(5, clock);
    wait_within(d, [&](int) {
        clock.pass(1s);
        return 0;
    });
    // Work of the caller's between the waits, and a stop in it.
    clock.pass(500ms);
    clock.stop_for(20s);
    const auto [rc, late] = wait_within(d, [&](int ms) {
        EXPECT_EQ(ms, 4000);  // 5 s less the first wait: the work and the stop are both given back
        return 0;
    });
    EXPECT_FALSE(late);
}

// Wherever a stop falls, inside a look at the count included, it is given back: no wait is late,
// the time left is what it would be without the stop, and the deadline still comes when that
// time has passed. Four waits: the first takes 2 s, the second returns at once, the third takes
// all it is given, the fourth finds the deadline passed.
TEST(CallDeadline, AStopAnywhereIsGivenBack) {
    enum class Where { Nowhere, InAfter, BetweenWaits, InLookBeforeWait, InThePoll, InLookAfterWait };
    const std::pair<const char*, Where> cases[] = {
        {"no stop", Where::Nowhere},
        {"in the look of after()", Where::InAfter},
        {"between the waits", Where::BetweenWaits},
        {"in the look before the second wait", Where::InLookBeforeWait},
        {"in the second wait's poll", Where::InThePoll},
        {"in the look after the second wait", Where::InLookAfterWait},
    };
    constexpr auto stop = 30s;  // past the deadline
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const Where where = c.second;  // a plain name: clang 14 lambdas take no structured binding
        ScriptedStopClock clock;
        if (where == Where::InAfter) clock.stop_in_next_read(stop);
        CallDeadline d = CallDeadline::after(10, clock);
        std::vector<bool> late;
        const auto wait = [&](const std::function<void(int)>& poll) {
            late.push_back(wait_within(d, [&](int ms) {
                               poll(ms);
                               return 0;
                           }).second);
        };
        wait([&](int) { clock.pass(2s); });
        if (where == Where::BetweenWaits) clock.stop_for(stop);
        if (where == Where::InLookBeforeWait) clock.stop_in_next_read(stop);
        // Stopped in its looks, this wait is given 0 (the deadline seems passed): the look after it
        // gives the stop back, and the next wait gets its time.
        wait([&](int) {
            if (where == Where::InThePoll) clock.stop_for(stop);
            // The look before the poll has been: the next read is the look after.
            if (where == Where::InLookAfterWait) clock.stop_in_next_read(stop);
        });
        int given = -1;
        wait([&](int ms) {
            given = ms;
            clock.pass(std::chrono::milliseconds(ms));
        });
        EXPECT_EQ(given, 8000);
        wait([&](int ms) { EXPECT_EQ(ms, 0); });
        EXPECT_EQ(late, (std::vector<bool>{false, false, false, true}));
    }
}

TEST(CallDeadline, TimeLeftRoundsUpAndIsBounded) {
    ScriptedStopClock clock;
    CallDeadline d = CallDeadline::after(1, clock);
    clock.pass(1s - 1ns);
    EXPECT_EQ(d.poll_ms(), 1);
    EXPECT_FALSE(d.passed());
    clock.pass(1ns);
    EXPECT_EQ(d.poll_ms(), 0);
    EXPECT_TRUE(d.passed());

    EXPECT_EQ(CallDeadline::after(100'000'000, clock).poll_ms(), INT_MAX);
    EXPECT_TRUE(CallDeadline::after(0, clock).passed());
    const CallDeadline none;
    EXPECT_FALSE(none.limited());
    EXPECT_FALSE(none.passed());
    EXPECT_EQ(none.poll_ms(), -1);
}

TEST(CallDeadline, WhatTheClockCannotReachIsNoLimit) {
    EXPECT_FALSE(CallDeadline::after(UINT64_MAX).limited());
    {
        ScriptedStopClock clock(Clock::time_point::max() - 100s);
        EXPECT_FALSE(CallDeadline::after(100, clock).limited());
        EXPECT_TRUE(CallDeadline::after(99, clock).limited());
    }
    // A stop that would move the deadline past the clock's end leaves none, rather than wrap.
    ScriptedStopClock clock(Clock::time_point::max() - 10s);
    CallDeadline d = CallDeadline::after(5, clock);
    ASSERT_TRUE(d.limited());
    const auto [rc, late] = wait_within(d, [&](int) {
        clock.stop_for(6s);
        return 0;
    });
    EXPECT_FALSE(late);
    EXPECT_FALSE(d.limited());
    EXPECT_EQ(d.poll_ms(), -1);
    // Without a deadline nothing is read any more: a clock at its end does not matter.
    EXPECT_FALSE(d.passed());
}

TEST(WaitWithin, AWaitWokenLateLooksOnceMore) {
    ScriptedStopClock clock;
    CallDeadline d = CallDeadline::after(2, clock);
    std::vector<int> given;
    const auto poll_passing = [&](Clock::duration d_) {
        return [&, d_](int ms) {
            given.push_back(ms);
            clock.pass(d_);
            errno = EINTR;
            return -1;
        };
    };
    // Woken past the deadline: not yet late, the caller waits again...
    auto [rc, late] = wait_within(d, poll_passing(3s));
    EXPECT_EQ((std::pair{rc, late}), (std::pair{-1, false}));
    EXPECT_EQ(errno, EINTR);  // as the poll left it
    // ...and that wait is the last look at what is there: no time to wait, and late.
    std::tie(rc, late) = wait_within(d, poll_passing(0s));
    EXPECT_TRUE(late);
    EXPECT_EQ(given, (std::vector<int>{2000, 0}));

    // Woken past the deadline by a stop: the stop is given back, and the next wait gets what was
    // left before it; only once that has passed too is the wait the last look.
    ScriptedStopClock clock2;
    CallDeadline d2 = CallDeadline::after(2, clock2);
    std::tie(rc, late) = wait_within(d2, [&](int) {
        clock2.stop_for(5s);
        return 0;
    });
    EXPECT_FALSE(late);
    EXPECT_EQ(d2.poll_ms(), 2000);
    std::tie(rc, late) = wait_within(d2, [&](int ms) {
        EXPECT_EQ(ms, 2000);
        clock2.pass(2s);
        return 0;
    });
    EXPECT_FALSE(late);
    std::tie(rc, late) = wait_within(d2, [&](int ms) {
        EXPECT_EQ(ms, 0);
        return 1;
    });
    EXPECT_EQ((std::pair{rc, late}), (std::pair{1, true}));
}

// The count is taken from the pending signal: a continue sent to a thread that holds SIGCONT
// blocked is counted at its next look, once.
TEST(ResumeCount, AContinueHeldPendingIsCountedOnce) {
    const ContinuesHeld held;
    const std::uint64_t before = resume_count();
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGCONT), 0);
    errno = ENOENT;
    EXPECT_EQ(resume_count(), before + 1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(resume_count(), before + 1);
    { const ContinuesHeld nested; }
    // Still blocked after a nested one ended: the next continue is pending again.
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGCONT), 0);
    EXPECT_EQ(resume_count(), before + 2);
}

// --- the name look-up ------------------------------------------------------------------------------

// A resolver that answers every name with 127.0.0.1 (the real one's answer for the address), once
// the test lets it, and notes what it was asked.
struct HeldResolver {
    std::mutex mutex;
    std::condition_variable cv;
    bool go = true;
    int rc = 0;
    int error = 0;
    std::vector<std::string> asked;

    void release() {
        const std::lock_guard lock(mutex);
        go = true;
        cv.notify_all();
    }
};

Resolver resolver_of(const std::shared_ptr<HeldResolver>& r) {
    return [r](const char* host, const char* service, const addrinfo* hints, addrinfo** found) {
        std::unique_lock lock(r->mutex);
        r->asked.push_back(std::string(host) + " " + service + " " + std::to_string(hints->ai_socktype));
        r->cv.wait(lock, [&] { return r->go; });
        if (r->rc != 0) {
            errno = r->error;
            return r->rc;
        }
        return ::getaddrinfo("127.0.0.1", service, hints, found);
    };
}

std::string first_address(const std::variant<AddressList, ConnectionError>& got) {
    if (const auto* e = std::get_if<ConnectionError>(&got)) return e->display();
    const addrinfo* a = std::get<AddressList>(got).get();
    char text[INET6_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

TEST(ResolveWithin, AddressesAndNames) {
    auto r = std::make_shared<HeldResolver>();
    ScriptedStopClock clock;
    CallDeadline d = CallDeadline::after(10, clock);
    // An address is taken as it is: the resolver is not asked.
    EXPECT_EQ(first_address(resolve_within("127.0.0.1", 2222, d, resolver_of(r))), "127.0.0.1:2222");
    EXPECT_EQ(r->asked, std::vector<std::string>{});
    const auto v6 = resolve_within("::1", 22, d, resolver_of(r));
    ASSERT_TRUE(std::holds_alternative<AddressList>(v6));
    EXPECT_EQ(std::get<AddressList>(v6)->ai_family, AF_INET6);

    EXPECT_EQ(first_address(resolve_within("node.example", 2222, d, resolver_of(r))), "127.0.0.1:2222");
    EXPECT_EQ(r->asked, std::vector<std::string>{"node.example 2222 " + std::to_string(SOCK_STREAM)});

    struct Case {
        int rc, error;
        const char* text;
    };
    for (const Case& c :
         {Case{EAI_NONAME, 0, "Name or service not known"}, Case{EAI_SYSTEM, EIO, "Input/output error"}}) {
        r->rc = c.rc;
        r->error = c.error;
        EXPECT_EQ(first_address(resolve_within("gone.example", 22, d, resolver_of(r))),
                  std::string("Connection failed: Failed to resolve hostname gone.example (") + c.text + ")");
    }
}

TEST(ResolveWithin, AResolverThatDoesNotAnswerEndsAtTheDeadline) {
    auto r = std::make_shared<HeldResolver>();
    r->go = false;
    ScriptedStopClock clock;
    CallDeadline d = CallDeadline::after(2, clock);
    clock.pass(3s);
    EXPECT_EQ(first_address(resolve_within("slow.example", 22, d, resolver_of(r))), "Timeout");
    // The answer that comes later is dropped with the look-up, on the resolver's thread.
    r->release();

    // Stopped while the resolver was asked: the stop is given back, and the answer awaited.
    auto r2 = std::make_shared<HeldResolver>();
    r2->go = false;
    ScriptedStopClock clock2;
    CallDeadline d2 = CallDeadline::after(2, clock2);
    clock2.stop_for(3s);
    std::thread answer_soon([&] {
        for (;;) {
            {
                const std::lock_guard lock(r2->mutex);
                if (!r2->asked.empty()) break;
            }
            std::this_thread::yield();
        }
        r2->release();
    });
    EXPECT_EQ(first_address(resolve_within("slow.example", 22, d2, resolver_of(r2))), "127.0.0.1:22");
    answer_soon.join();
}

}  // namespace
}  // namespace karvo::fleet
