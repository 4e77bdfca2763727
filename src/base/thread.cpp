#include "base/thread.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <new>
#include <utility>

#include "base/log.hpp"
#include "base/out_of_memory.hpp"

namespace karvo {

namespace {

// -1: no limit.
std::atomic<long> g_thread_starts_allowed{-1};

void thread_body_release(Thread::Body* body) {
    if (body->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete body;
}

extern "C" void* thread_entry(void* arg) {
    auto* body = static_cast<Thread::Body*>(arg);
    // Outside the try, so that a plain std::bad_alloc (one no new handler threw: a library's
    // refusal) still names what the starter was doing.
    const Activity inherited(body->activity);
    try {
        body->run();
    } catch (const std::bad_alloc& e) {
        // A body that lets out-of-memory out has nobody to hand it to: the host's limit all the
        // same, never a fault.
        end_run_out_of_memory(e);
    } catch (...) {
        // As std::thread does: a body that lets an exception out is a fault.
        std::terminate();
    }
    thread_body_release(body);
    return nullptr;
}

bool thread_start_allowed() {
    long left = g_thread_starts_allowed.load();
    while (left >= 0) {
        if (left == 0) return false;
        if (g_thread_starts_allowed.compare_exchange_weak(left, left - 1)) return true;
    }
    return true;
}

IoError thread_refusal(int err) {
    return IoError::in_context("cannot start a thread: ", IoError::from_errno(err));
}

constexpr std::string_view kThreadLog = "karvo::thread";

// No Linux host runs more tasks than this (the kernel's PID_MAX_LIMIT, the most pid_max may be):
// a pool asked for more (KARVO_WORKER_THREADS may say 4294967295) makes room for this many
// handles, which the host's refusal ends long before.
constexpr unsigned kMostTasks = 4U << 20;

}  // namespace

Thread::Thread(Thread&& other) noexcept : id_(other.id_), body_(std::exchange(other.body_, nullptr)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable()) join();
        id_ = other.id_;
        body_ = std::exchange(other.body_, nullptr);
    }
    return *this;
}

Thread::~Thread() {
    if (joinable()) join();
}

void Thread::join() {
    if (!body_) return;
    ::pthread_join(id_, nullptr);
    thread_body_release(std::exchange(body_, nullptr));
}

void Thread::detach() {
    if (!body_) return;
    ::pthread_detach(id_);
    thread_body_release(std::exchange(body_, nullptr));
}

void thread_detail::refuse_for_memory() { throw thread_refusal(ENOMEM); }

Thread start_thread_body(std::unique_ptr<Thread::Body> body, std::size_t stack_size) {
    if (!thread_start_allowed()) throw thread_refusal(EAGAIN);
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) throw thread_refusal(rc);
    int rc = 0;
    if (stack_size > 0) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::size_t size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
        size = (size + page - 1) / page * page;
        rc = ::pthread_attr_setstacksize(&attr, size);
    }
    body->activity = current_activity();
    Thread t;
    if (rc == 0) rc = ::pthread_create(&t.id_, &attr, thread_entry, body.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) throw thread_refusal(rc);
    t.body_ = body.release();
    return t;
}

ThreadPool::ThreadPool(std::string_view name, unsigned count, std::function<void(unsigned)> body,
                       std::size_t stack_size)
    : body_(std::make_unique<std::function<void(unsigned)>>(std::move(body))) {
    const unsigned most = std::min(count, kMostTasks);
    threads_.reserve(most);
    const std::function<void(unsigned)>* shared = body_.get();
    for (unsigned i = 0; i < most; ++i) {
        try {
            // A pointer and an index, let go without a call to the allocator on the thread.
            threads_.push_back(start_thread_with_stack(stack_size, [shared, i] { (*shared)(i); }));
        } catch (const IoError& e) {
            // Never thrown on with threads running that nobody would stop: what cannot be kept or
            // logged for want of memory is left out.
            try {
                refusal_ = e;
                log::debug(kThreadLog, fmt::format("Started {} of {} {} threads: {}", i, count, name,
                                                   thread_refusal_text(e)));
            } catch (const std::bad_alloc&) {
            }
            break;
        } catch (const std::bad_alloc&) {
            break;  // the refusal's own words could not be made
        }
    }
}

ThreadPool& ThreadPool::operator=(ThreadPool&& other) noexcept {
    if (this != &other) {
        join();
        body_ = std::move(other.body_);
        threads_ = std::move(other.threads_);
        refusal_ = std::move(other.refusal_);
    }
    return *this;
}

ThreadPool::~ThreadPool() { join(); }

void ThreadPool::join() {
    for (Thread& t : threads_) t.join();
}

void share_arenas_under_address_limit() {
    struct rlimit limit {};
    // One arena: the main one, which grows by what it needs.
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) ::mallopt(M_ARENA_MAX, 1);
}

std::string thread_refusal_text(const IoError& refusal) {
    if (const std::optional<int> err = refusal.raw_os_error()) return os_error_text(*err);
    return refusal.message();
}

void limit_thread_starts_for_tests(std::optional<unsigned> allowed) {
    g_thread_starts_allowed.store(allowed ? static_cast<long>(*allowed) : -1);
}

}  // namespace karvo
