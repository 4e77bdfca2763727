// Every thread karvo starts, started in one place. A host with no thread to give (a process
// limit, an address-space limit, a full kernel table) must give a smaller pool or a clear error,
// never an internal fault: std::thread throws std::system_error there, and a joinable std::thread
// destroyed on the way out ends the run through std::terminate.
//
// A thread's stack costs its whole size in address space, touched or not (8 MiB by default), which
// a limit on address space counts: a pool of many threads whose work is shallow gives each the
// stack its work needs.
//
// A thread that never calls the allocator never gets an arena of its own either (64 MiB of address
// space each): the block that carries a joined thread's work is released by the thread that joins
// it, so that a pool whose work allocates nothing (the compression workers) costs only its stacks.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace karvo {

class Thread {
public:
    // What a thread runs: the work, then what the work held is let go, on the thread, as with
    // std::thread. The block itself goes to whichever of the thread and its handle lets go last.
    struct Body {
        virtual ~Body() = default;
        virtual void run() = 0;
        std::atomic<int> holders{2};
        // What the starting thread was doing (base/out_of_memory), the thread's own from its start.
        const char* activity = nullptr;
    };

    Thread() = default;
    Thread(Thread&& other) noexcept;
    // A thread still held is joined first.
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Joins a thread still held: a handle dropped on the way out of a failure waits for its work
    // instead of ending the process.
    ~Thread();

    bool joinable() const { return body_ != nullptr; }
    void join();
    // Lets the thread go: it releases its body itself when it ends.
    void detach();

private:
    friend Thread start_thread_body(std::unique_ptr<Body> body, std::size_t stack_size);
    pthread_t id_{};
    Body* body_ = nullptr;
};

namespace thread_detail {

template <class F>
struct BodyOf final : Thread::Body {
    explicit BodyOf(F f) : fn(std::move(f)) {}
    void run() override {
        (*fn)();
        fn.reset();
    }
    std::optional<F> fn;
};

[[noreturn]] void refuse_for_memory();

}  // namespace thread_detail

// Starts `body` on a thread of its own with a stack of at least `stack_size` bytes (0: the
// platform's default). Throws IoError "cannot start a thread: <error>".
Thread start_thread_body(std::unique_ptr<Thread::Body> body, std::size_t stack_size);

// `fn` (a callable that may be move-only) on a thread of its own, as start_thread_body starts it.
template <class F>
Thread start_thread_with_stack(std::size_t stack_size, F&& fn) {
    std::unique_ptr<Thread::Body> body;
    try {
        body = std::make_unique<thread_detail::BodyOf<std::decay_t<F>>>(std::forward<F>(fn));
    } catch (const std::bad_alloc&) {
        thread_detail::refuse_for_memory();
    }
    return start_thread_body(std::move(body), stack_size);
}

// As std::thread(f, args...) starts it (the arguments copied or moved in, handed to `f` as
// rvalues), on the platform's default stack.
template <class F, class... Args>
Thread start_thread(F&& f, Args&&... args) {
    return start_thread_with_stack(
        0, [f = std::decay_t<F>(std::forward<F>(f)),
            args = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() mutable {
            std::apply([&f](auto&... a) { std::invoke(std::move(f), std::move(a)...); }, args);
        });
}

// Up to `count` threads of one kind (and no more than a Linux host can have tasks), the i-th
// running body(i), started in order until the first refusal; the pool goes on with those it got. Where it got fewer than `count`, it logs at DEBUG
// "Started <k> of <count> <name> threads: <error>" and keeps the refusal for a caller that cannot
// do without any. The constructor throws (std::bad_alloc) only before the first thread starts, so
// that no thread is left waiting for work that a failed start will never give it.
class ThreadPool {
public:
    ThreadPool() = default;
    ThreadPool(std::string_view name, unsigned count, std::function<void(unsigned)> body,
               std::size_t stack_size = 0);
    ThreadPool(ThreadPool&&) noexcept = default;
    ThreadPool& operator=(ThreadPool&&) noexcept;
    // Joins the threads.
    ~ThreadPool();

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }
    // The refusal that stopped the starts, when one did and memory was left to keep it.
    const std::optional<IoError>& refusal() const { return refusal_; }
    void join();

private:
    // Held apart from the threads, which call it by pointer: a copy for each would be released on
    // its thread, a call to the allocator there.
    std::unique_ptr<std::function<void(unsigned)>> body_;
    std::vector<Thread> threads_;
    std::optional<IoError> refusal_;
};

// Each thread that allocates gets a malloc arena of its own, 64 MiB of address space reserved at
// once: under a limit on address space the first few arenas take it all, and every allocation of
// the threads after them becomes a mapping of its own (a page for a few bytes) until those fail
// too. Under such a limit (a finite RLIMIT_AS) this makes the threads started from now on share
// the arenas there are; elsewhere it does nothing. For a pool of many threads whose work
// allocates, before it starts.
void share_arenas_under_address_limit();

// The refusal's own words, without "cannot start a thread: " ("Resource temporarily unavailable
// (os error 11)"), for a caller that names what it could not start.
std::string thread_refusal_text(const IoError& refusal);

// Test seam: after `allowed` more starts, every start is refused (EAGAIN), as on a host with no
// thread to give; std::nullopt lifts it.
void limit_thread_starts_for_tests(std::optional<unsigned> allowed);

}  // namespace karvo
