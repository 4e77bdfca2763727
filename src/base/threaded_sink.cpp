#include "base/threaded_sink.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace karvo {

struct ThreadedSink::State {
    ByteSink& out;
    std::size_t buffer_size;

    std::mutex m;
    std::condition_variable cv;  // any change: a buffer queued or freed, the end, a failure
    std::vector<std::string> free_buffers;
    std::deque<std::string> queued;
    bool ended = false;  // nothing more will be queued
    bool stop = false;   // a failure, or the stage abandoned
    std::exception_ptr error;
    std::thread thread;

    std::string current;  // the caller's buffer being filled
    bool finished = false;

    State(ByteSink& o, std::size_t size, std::size_t count)
        : out(o), buffer_size(std::max<std::size_t>(size, 1)) {
        for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
            free_buffers.emplace_back();
            free_buffers.back().reserve(buffer_size);
        }
    }

    void run() {
        try {
            for (;;) {
                std::string buf;
                {
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] { return stop || !queued.empty() || ended; });
                    if (stop || queued.empty()) return;
                    buf = std::move(queued.front());
                    queued.pop_front();
                }
                out.write(buf);
                buf.clear();
                std::lock_guard lock(m);
                free_buffers.push_back(std::move(buf));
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
        if (!current.empty()) queued.push_back(std::move(current));
        current = std::string();
        if (last) {
            ended = true;
        } else {
            cv.wait(lock, [&] { return stop || !free_buffers.empty(); });
            if (error) std::rethrow_exception(error);
            if (stop) throw std::logic_error("ThreadedSink used after it stopped");
            current = std::move(free_buffers.back());
            free_buffers.pop_back();
        }
        cv.notify_all();
    }
};

ThreadedSink::ThreadedSink(ByteSink& out, std::size_t buffer_size, std::size_t buffers)
    : s_(std::make_unique<State>(out, buffer_size, buffers)) {
    s_->current = std::move(s_->free_buffers.back());
    s_->free_buffers.pop_back();
    s_->thread = std::thread([this] { s_->run(); });
}

ThreadedSink::~ThreadedSink() {
    {
        std::lock_guard lock(s_->m);
        s_->stop = true;
        s_->cv.notify_all();
    }
    if (s_->thread.joinable()) s_->thread.join();
}

void ThreadedSink::write(std::string_view data) {
    State& s = *s_;
    if (s.finished) throw std::logic_error("ThreadedSink::write after finish");
    {
        std::lock_guard lock(s.m);
        if (s.error) std::rethrow_exception(s.error);
    }
    while (!data.empty()) {
        const std::size_t take = std::min(data.size(), s.buffer_size - s.current.size());
        s.current.append(data.substr(0, take));
        data.remove_prefix(take);
        if (s.current.size() == s.buffer_size) s.hand_over(false);
    }
}

void ThreadedSink::finish() {
    State& s = *s_;
    if (s.finished) return;
    s.finished = true;
    s.hand_over(true);
    s.thread.join();
    if (s.error) std::rethrow_exception(s.error);
    s.out.finish();
}

}  // namespace karvo
