// A sink stage on a thread of its own: writes are gathered into buffers that a second thread
// hands to the sink below, so that two costly stages of a pipeline (encrypting, then digesting and
// writing) run side by side. A fixed number of buffers goes round, so memory stays bounded.
//
// The stage gets its thread when asked (start()), so that a pipeline gives its threads first to
// the stages that cannot do without one; without a thread, writes pass straight to the sink below
// on the caller's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/byte_stream.hpp"

namespace karvo {

class ThreadedSink : public ByteSink {
public:
    // `out` is written only from the stage's thread, once it has one, until finish(), which
    // finishes it from the calling thread.
    explicit ThreadedSink(ByteSink& out, std::size_t buffer_size = 1 << 20, std::size_t buffers = 4);
    ThreadedSink(const ThreadedSink&) = delete;
    ThreadedSink& operator=(const ThreadedSink&) = delete;
    // Without a finish() the stream is abandoned: the thread stops, `out` has a part of it.
    ~ThreadedSink() override;

    // Gives the stage its thread (of the pool `name`, with a stack of `stack_size` bytes, 0 for
    // the default), before anything writes to it from a thread other than the caller's. Where no
    // thread can be had, the stage stays inline (a DEBUG line says why). Throws std::bad_alloc when
    // its buffers cannot be had.
    void start(std::string_view name, std::size_t stack_size = 0);

    // Throws the first failure of `out`.
    void write(std::string_view data) override;
    void finish() override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace karvo
