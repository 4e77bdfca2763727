// A call's deadlines against a clock and a count of continues that the test moves: what a stop or
// a continue gives back, the slices of a wait, what overflows to no limit, the last look of a wait
// woken late; the count taken from the pending signal; and the name look-up bounded by a
// deadline. Real stops of a fan-out are the end-to-end suite's (tests/e2e/test_fleet_ops.py).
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

// Time and continues as the test sets them. Every read, of the clock or of the count, is counted,
// so that a stop can fall right after any one of them.
class ScriptedStopClock final : public StopClock {
public:
    explicit ScriptedStopClock(Clock::time_point start = Clock::time_point{} + 1000h) : now_(start) {}
    Clock::time_point now() const override {
        const Clock::time_point seen = now_;
        read();
        return seen;
    }
    std::uint64_t resumes() const override {
        const std::uint64_t seen = resumes_;
        read();
        return seen;
    }

    void pass(Clock::duration d) { now_ += d; }
    // A stop of `d`, then the continue.
    void stop_for(Clock::duration d) {
        now_ += d;
        ++resumes_;
    }
    // A continue that ended no stop (`kill -CONT` of a running process).
    void continue_only() { ++resumes_; }
    // A stop of `d` right after the read `n` reads from now (0: the next one): that read gives
    // what it found before the stop.
    void stop_after_read(int n, Clock::duration d) { stop_ = {reads_ + n, d}; }

private:
    void read() const {
        if (stop_ && stop_->first == reads_) {
            now_ += stop_->second;
            ++resumes_;
            stop_.reset();
        }
        ++reads_;
    }

    mutable Clock::time_point now_;
    mutable std::uint64_t resumes_ = 0;
    mutable std::uint64_t reads_ = 0;
    mutable std::optional<std::pair<std::uint64_t, Clock::duration>> stop_;
};

// The reads of one look: the count, the clock, the count again.
enum LookRead { FirstCount, TheClock, SecondCount, AfterTheLook };

// A deadline of 10 s, two waits and what comes between the looks around them; the waits take all
// they ask unless the case says otherwise. What is not given back counts against the deadline.
TEST(CallDeadline, AContinueGivesBackOnlyTimeNoWaitAskedFor) {
    using Script = std::function<void(ScriptedStopClock&)>;
    struct Case {
        const char* label;
        Script before_start;  // before after(), whose reads are the count, then the clock
        Script in_first_poll;  // instead of taking the 100 ms asked
        Script between;        // between the first wait's end and the second's start
        Clock::duration counted;
    };
    const auto nothing = [](ScriptedStopClock&) {};
    const auto takes_all = [](ScriptedStopClock& c) { c.pass(100ms); };
    const auto stop_in = [](LookRead read) {
        return [read](ScriptedStopClock& c) { c.stop_after_read(read, 5s); };
    };
    const auto then = [](Script a, Script b) {
        return [a, b](ScriptedStopClock& c) {
            a(c);
            b(c);
        };
    };
    const Case cases[] = {
        {"no stop: the waits and the work between them count", nothing, takes_all,
         [](ScriptedStopClock& c) { c.pass(30ms); }, 230ms},
        {"a continue in a wait that takes all it asked: nothing back", nothing,
         then(takes_all, [](ScriptedStopClock& c) { c.continue_only(); }), nothing, 200ms},
        {"a continue between waits: the moments outside a wait", nothing, takes_all,
         [](ScriptedStopClock& c) {
             c.pass(30ms);
             c.continue_only();
         },
         200ms},
        {"a stop past the wait's end: what the wait overran", nothing,
         [](ScriptedStopClock& c) {
             c.pass(40ms);
             c.stop_for(5s);
         },
         nothing, 200ms},
        {"a stop within the wait's slice: the slice counts", nothing,
         [](ScriptedStopClock& c) {
             c.pass(20ms);
             c.stop_for(50ms);
             c.pass(30ms);
         },
         nothing, 200ms},
        {"a stop between waits: all of it", nothing, takes_all,
         [](ScriptedStopClock& c) {
             c.pass(30ms);
             c.stop_for(5s);
         },
         200ms},
        {"a stop in after()'s count", stop_in(FirstCount), takes_all, nothing, 200ms},
        {"a stop in after()'s clock", stop_in(TheClock), takes_all, nothing, 200ms},
        {"a stop in the first count after a wait", nothing, then(takes_all, stop_in(FirstCount)), nothing, 200ms},
        {"a stop in the clock after a wait", nothing, then(takes_all, stop_in(TheClock)), nothing, 200ms},
        {"a stop in the second count after a wait", nothing, then(takes_all, stop_in(SecondCount)), nothing,
         200ms},
        {"a stop in the first count before a wait", nothing, takes_all, stop_in(FirstCount), 200ms},
        {"a stop in the clock before a wait", nothing, takes_all, stop_in(TheClock), 200ms},
        {"a stop in the second count before a wait", nothing, takes_all, stop_in(SecondCount), 200ms},
        {"a stop between the look and the poll", nothing, takes_all, stop_in(AfterTheLook), 200ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedStopClock clock;
        c.before_start(clock);
        CallDeadline d = CallDeadline::after(10, clock);
        std::vector<int> asked;
        auto [rc, late] = wait_within(d, [&](int ms) {
            asked.push_back(ms);
            c.in_first_poll(clock);
            return 0;
        });
        EXPECT_FALSE(late);
        c.between(clock);
        std::tie(rc, late) = wait_within(d, [&](int ms) {
            asked.push_back(ms);
            clock.pass(std::chrono::milliseconds(ms));
            return 0;
        });
        EXPECT_FALSE(late);
        EXPECT_EQ(asked, (std::vector<int>{100, 100}));
        // One more look, and nothing moves.
        wait_within(d, [](int) { return 0; });
        EXPECT_EQ(d.poll_ms(), std::chrono::duration_cast<std::chrono::milliseconds>(10s - c.counted).count());
    }
}

// karvo stopped for 10 ms in every 100 ms (a CPU throttler), out of step with the waits, while it
// waits on a peer that never answers: each wait takes its slice, or runs on to the end of a stop
// it ends in, and 1 ms of karvo's own work comes between two waits.
struct Throttled {
    static constexpr Clock::duration PERIOD = 100ms, STOPPED = 10ms;
    ScriptedStopClock& clock;
    Clock::time_point at;  // the clock's own time, kept here to find the stops
    Clock::time_point origin;

    Clock::time_point next_stop() const { return at + (PERIOD - (at - origin) % PERIOD) % PERIOD; }
    void stop() {
        clock.stop_for(STOPPED);
        at += STOPPED;
    }
    void advance(Clock::duration d) {
        clock.pass(d);
        at += d;
    }
    // A poll asked `ms`: it ends at its time, or where that falls in a stop, at the stop's end.
    void poll(int ms) {
        const Clock::time_point end = at + std::chrono::milliseconds(ms);
        while (at < end) {
            const Clock::time_point s = next_stop();
            if (s >= end) {
                advance(end - at);
            } else {
                advance(s - at);
                stop();
            }
        }
    }
    // karvo runs for `d` of its own time.
    void work(Clock::duration d) {
        while (d > Clock::duration::zero()) {
            const Clock::duration run = std::min(d, next_stop() - at);
            advance(run);
            d -= run;
            if (d > Clock::duration::zero()) stop();
        }
    }
};

TEST(CallDeadline, SignalsThatKeepComingDoNotHoldTheDeadlineOff) {
    const Clock::time_point start = Clock::time_point{} + 1000h;
    {
        SCOPED_TRACE("a continue at every look: the deadline passes after its hundred slices");
        ScriptedStopClock clock(start);
        CallDeadline d = CallDeadline::after(10, clock);
        int waits = 0;
        for (bool late = false; !late && waits < 1000; ++waits) {
            late = wait_within(d, [&](int ms) {
                       EXPECT_LE(ms, CallDeadline::SLICE_MS);
                       clock.pass(std::chrono::milliseconds(ms));
                       clock.continue_only();
                       return 0;
                   }).second;
            clock.continue_only();
        }
        EXPECT_EQ(waits, 101);
        EXPECT_EQ(clock.now(), start + 10s);
    }
    {
        SCOPED_TRACE("a tenth of the time stopped: passed by the limit / 0.9 at the latest");
        ScriptedStopClock clock(start);
        Throttled throttled{clock, start, start - 37ms};
        CallDeadline d = CallDeadline::after(10, clock);
        int waits = 0;
        for (bool late = false; !late && waits < 1000; ++waits) {
            late = wait_within(d, [&](int ms) {
                       EXPECT_LE(ms, CallDeadline::SLICE_MS);
                       throttled.poll(ms);
                       return 0;
                   }).second;
            throttled.work(1ms);
        }
        EXPECT_LT(waits, 1000);
        EXPECT_GE(clock.now() - start, 10s);
        EXPECT_LE(clock.now() - start, std::chrono::duration_cast<Clock::duration>(10s / 0.9));
    }
}

TEST(CallDeadline, WaitsWithADeadlineAreSlicedAndNoOthers) {
    ScriptedStopClock clock;
    CallDeadline d = CallDeadline::after(1, clock);
    clock.pass(750ms);
    std::vector<int> asked;
    for (bool late = false; !late && asked.size() < 10;) {
        late = wait_within(d, [&](int ms) {
                   asked.push_back(ms);
                   clock.pass(std::chrono::milliseconds(ms));
                   return 0;
               }).second;
    }
    EXPECT_EQ(asked, (std::vector<int>{100, 100, 50, 0}));

    CallDeadline none;
    EXPECT_EQ(none.slice_ms(), -1);
    const auto [rc, late] = wait_within(none, [&](int ms) {
        EXPECT_EQ(ms, -1);
        return 0;
    });
    EXPECT_FALSE(late);
}

TEST(CallDeadline, TimeLeftRoundsUpAndIsBounded) {
    ScriptedStopClock clock;
    CallDeadline d = CallDeadline::after(1, clock);
    clock.pass(1s - 1ns);
    EXPECT_EQ(d.poll_ms(), 1);
    EXPECT_EQ(d.slice_ms(), 1);
    EXPECT_FALSE(d.passed());
    clock.pass(1ns);
    EXPECT_EQ(d.poll_ms(), 0);
    EXPECT_TRUE(d.passed());

    EXPECT_EQ(CallDeadline::after(100'000'000, clock).poll_ms(), INT_MAX);
    EXPECT_EQ(CallDeadline::after(100'000'000, clock).slice_ms(), CallDeadline::SLICE_MS);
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
    clock.pass(1950ms);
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
    EXPECT_EQ(given, (std::vector<int>{50, 0}));

    // Woken past the deadline by a stop: what the stop overran is given back, and the waits go on
    // until the rest has passed too; only then is a wait the last look.
    ScriptedStopClock clock2;
    CallDeadline d2 = CallDeadline::after(2, clock2);
    std::tie(rc, late) = wait_within(d2, [&](int) {
        clock2.stop_for(5s);
        return 0;
    });
    EXPECT_FALSE(late);
    EXPECT_EQ(d2.poll_ms(), 1900);
    clock2.pass(1900ms);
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
