/*
 * Bytes written on the calling thread reach the sink below on a second one through a fixed set of
 * buffers known by number. Until a failure, a number is in one place at a time: being filled,
 * queued, being written, or free. The mutex guards the queue, the free list and the flags, while a
 * buffer's bytes are touched without it by whichever side holds the number. A failure on the
 * second thread is stored and rethrown to the caller, and a finish drains the queue and joins
 * before the sink itself is finished.
 */
#include "base/threaded_sink.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/thread.hpp"

namespace karvo {

struct ThreadedSink::State {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    ByteSink& out;
    std::size_t buffer_size;
    std::size_t buffer_count;
    // Made before the thread starts, and handed round by number: the stage's thread never calls
    // the allocator.
    std::vector<std::string> buffers;

    std::mutex m;
    std::condition_variable cv;  // any change: a buffer queued or freed, the end, a failure
    std::vector<std::size_t> free_buffers;
    std::vector<std::size_t> queued;  // a ring of buffer_count numbers
    std::size_t queued_head = 0;
    std::size_t queued_count = 0;
    bool ended = false;  // nothing more will be queued
    bool stop = false;   // a failure, or the stage abandoned
    std::exception_ptr error;
    ThreadPool thread;

    std::size_t current = kNone;  // the caller's buffer being filled
    bool finished = false;

    State(ByteSink& o, std::size_t size, std::size_t count)
        : out(o),
          buffer_size(std::max<std::size_t>(size, 1)),
          buffer_count(std::max<std::size_t>(count, 1)) {}

    bool threaded() const { return thread.size() > 0; }

    void run() {
        try {
            for (;;) {
                std::size_t idx;
                {
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] { return stop || queued_count > 0 || ended; });
                    // An end does not discard work: the thread leaves only once the queue is empty
                    // as well. A stop leaves at once, with whatever is still queued unwritten.
                    if (stop || queued_count == 0) return;
                    idx = queued[queued_head];
                    queued_head = (queued_head + 1) % queued.size();
                    --queued_count;
                }
                // Written outside the lock, so that the caller can fill and queue other buffers
                // meanwhile. The number goes back only after the clear, which keeps the string's
                // capacity for the next filling.
                out.write(buffers[idx]);
                buffers[idx].clear();
                std::lock_guard lock(m);
                free_buffers.push_back(idx);
                cv.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(m);
            error = std::current_exception();
            stop = true;
            cv.notify_all();
        }
    }

    // Queues the current buffer and takes a free one.
    void hand_over(bool last) {
        std::unique_lock lock(m);
        if (buffers[current].empty()) {
            free_buffers.push_back(current);
        } else {
            // With 4 buffers, head 3 and count 2, the slot is (3 + 2) % 4 = 1. The ring cannot
            // overrun, since it has a slot for each number there is.
            queued[(queued_head + queued_count) % queued.size()] = current;
            ++queued_count;
        }
        current = kNone;
        if (last) {
            ended = true;
        } else {
            cv.wait(lock, [&] { return stop || !free_buffers.empty(); });
            if (error) std::rethrow_exception(error);
            if (stop) throw std::logic_error("ThreadedSink used after it stopped");
            current = free_buffers.back();
            free_buffers.pop_back();
        }
        cv.notify_all();
    }
};

ThreadedSink::ThreadedSink(ByteSink& out, std::size_t buffer_size, std::size_t buffers)
    : s_(std::make_unique<State>(out, buffer_size, buffers)) {}

void ThreadedSink::start(std::string_view name, std::size_t stack_size) {
    State& s = *s_;
    if (s.threaded() || s.finished) return;
    s.buffers.resize(s.buffer_count);
    for (std::string& b : s.buffers) b.reserve(s.buffer_size);
    s.free_buffers.reserve(s.buffer_count);
    for (std::size_t i = 1; i < s.buffer_count; ++i) s.free_buffers.push_back(i);
    s.queued.resize(s.buffer_count);
    // The caller starts with buffer 0, so only the numbers from 1 up were put on the free list.
    // All of this must stand before the thread starts, because run() reads it at once.
    s.current = 0;
    s.thread = ThreadPool(
        name, 1, [&s](unsigned) { s.run(); }, stack_size);
    if (!s.threaded()) {
        s.current = State::kNone;
        s.free_buffers.clear();
        s.buffers = std::vector<std::string>();
    }
}

ThreadedSink::~ThreadedSink() {
    {
        // Set under the lock, so that a thread between its check and its wait cannot miss the
        // wake-up.
        std::lock_guard lock(s_->m);
        s_->stop = true;
        s_->cv.notify_all();
    }
    s_->thread.join();
}

void ThreadedSink::write(std::string_view data) {
    State& s = *s_;
    if (s.finished) throw std::logic_error("ThreadedSink::write after finish");
    if (!s.threaded()) {
        s.out.write(data);
        return;
    }
    {
        std::lock_guard lock(s.m);
        if (s.error) std::rethrow_exception(s.error);
    }
    // With a buffer size of 4, ten bytes fill and hand over two buffers and leave two bytes in a
    // third, which waits for more data or finish().
    while (!data.empty()) {
        std::string& current = s.buffers[s.current];
        const std::size_t take = std::min(data.size(), s.buffer_size - current.size());
        current.append(data.substr(0, take));
        data.remove_prefix(take);
        if (current.size() == s.buffer_size) s.hand_over(false);
    }
}

void ThreadedSink::finish() {
    State& s = *s_;
    if (s.finished) return;
    // Set before anything can throw, so a second call returns at once.
    s.finished = true;
    if (s.threaded()) {
        s.hand_over(true);
        s.thread.join();
        // The join above makes this read fine without the lock. After a failure the sink below is
        // not finished.
        if (s.error) std::rethrow_exception(s.error);
    }
    s.out.finish();
}

}  // namespace karvo
