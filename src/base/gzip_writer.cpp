#include "base/gzip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/out_of_memory.hpp"
#include "base/thread.hpp"

namespace karvo {

namespace {

// Deflate's window: the most a match can reach back, so the most of the previous block that
// helps a worker.
constexpr std::size_t kWindow = 32 * 1024;

// What the blocks in flight hold together (input, dictionary and output), whatever the worker
// count: a host with many processors holds what one with about thirty does, and a worker count
// far beyond what the blocks can feed starts no idle threads.
constexpr std::size_t kInFlightBytes = 64 << 20;

// A worker's stack: deflate, crc32 and a failure's unwinding ran within 16 KiB.
constexpr std::size_t kWorkerStack = 64 << 10;
// The writer's: it runs the stages below (encryption, a digest, a file's writes), which ran within
// 16 KiB too, and may grow.
constexpr std::size_t kWriterStack = 256 << 10;

std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// One raw deflate stream per worker, reset for each block. Made by the thread that builds the
// sink: its state is the only allocation a worker would make.
class Deflater {
public:
    explicit Deflater(int level) {
        const int rc = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        if (rc == Z_MEM_ERROR) throw_out_of_memory();
        if (rc != Z_OK) throw std::runtime_error("zlib: cannot start a deflate stream");
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() { deflateEnd(&z_); }

    // What a block of `in_len` bytes can take at most: the bound covers the final block, and a
    // sync flush adds an empty stored block (5 bytes).
    std::size_t bound(std::size_t in_len) { return deflateBound(&z_, static_cast<uLong>(in_len)) + 64; }

    // Deflates `in` after `dict` into `out` (at least bound(in_len) bytes), ending with a sync
    // flush, or with the final block when `last`. Returns the output's length.
    std::size_t run(const unsigned char* dict, std::size_t dict_len, const unsigned char* in,
                    std::size_t in_len, bool last, unsigned char* out, std::size_t out_cap) {
        if (deflateReset(&z_) != Z_OK) throw std::runtime_error("zlib: deflateReset failed");
        if (dict_len > 0 && deflateSetDictionary(&z_, dict, static_cast<uInt>(dict_len)) != Z_OK)
            throw std::runtime_error("zlib: deflateSetDictionary failed");
        z_.next_in = const_cast<unsigned char*>(in);
        z_.avail_in = static_cast<uInt>(in_len);
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(out_cap);
        const int rc = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib: deflate failed");
        const bool done = last ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out > 0;
        if (!done) throw std::runtime_error("zlib: a block outgrew its bound");
        return out_cap - z_.avail_out;
    }

private:
    z_stream z_{};
};

// Slot numbers in order, within a capacity fixed at the start: taking and giving back never
// allocates, so that the workers never call the allocator.
class SlotQueue {
public:
    explicit SlotQueue(std::size_t capacity) : ring_(capacity) {}
    bool empty() const { return count_ == 0; }
    std::size_t front() const { return ring_[head_]; }
    void push_back(std::size_t v) {
        ring_[(head_ + count_) % ring_.size()] = v;
        ++count_;
    }
    std::size_t pop_front() {
        const std::size_t v = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --count_;
        return v;
    }

private:
    std::vector<std::size_t> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace

std::string gzip_header(int level) {
    const char xfl = level == 9 ? 2 : level < 2 ? 4 : 0;
    return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) + xfl + '\xff';
}

struct ParallelGzipSink::State {
    struct Slot {
        std::vector<unsigned char> in;
        std::size_t in_len = 0;
        std::vector<unsigned char> dict;
        std::size_t dict_len = 0;
        std::vector<unsigned char> out;
        std::size_t out_len = 0;
        std::uint32_t crc = 0;
        bool last = false;
        bool done = false;
    };

    ByteSink& out;
    GzipOptions opt;
    std::vector<std::unique_ptr<Deflater>> deflaters;  // one per worker
    std::vector<Slot> slots;

    std::mutex m;
    std::condition_variable cv_free;  // a slot came back to the caller
    std::condition_variable cv_work;  // a block to compress, or the end
    std::condition_variable cv_done;  // a block compressed, or the end
    std::vector<std::size_t> free_slots;
    SlotQueue work;        // dispatched, not yet taken by a worker
    SlotQueue order;       // dispatched and not yet written, in stream order
    bool no_more = false;  // the last block is dispatched
    bool stop = false;     // a failure, or the sink abandoned
    std::exception_ptr error;

    ThreadPool workers;
    ThreadPool writer;  // none: the caller writes, when it waits for a slot and at the end

    // The caller's side.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t current = kNone;
    std::array<unsigned char, kWindow> tail{};
    std::size_t tail_len = 0;
    std::uint64_t total_in = 0;
    bool finished = false;

    // The writer's side, read by the caller after the writer has ended.
    bool header_written = false;
    bool wrote_last = false;
    std::uint32_t crc = 0;
    std::uint64_t isize = 0;

    static std::size_t slot_count(const GzipOptions& opt, std::size_t out_cap) {
        const std::size_t slot_bytes = opt.block_size + kWindow + out_cap;
        const std::size_t wanted = 4 * static_cast<std::size_t>(opt.workers) + 2;
        return std::max<std::size_t>(3, std::min(wanted, kInFlightBytes / slot_bytes));
    }

    State(ByteSink& o, GzipOptions opts) : out(o), opt(opts), work(0), order(0) {
        opt.workers = std::max(1u, opt.workers);
        opt.block_size = std::max(opt.block_size, kWindow);
        deflaters.push_back(std::make_unique<Deflater>(opt.level));
        const std::size_t out_cap = deflaters[0]->bound(opt.block_size);
        slots.resize(slot_count(opt, out_cap));
        // One slot is the caller's to fill and one the writer's: more workers than the rest
        // would only wait.
        opt.workers = static_cast<unsigned>(std::min<std::size_t>(opt.workers, slots.size() - 2));
        while (deflaters.size() < opt.workers) deflaters.push_back(std::make_unique<Deflater>(opt.level));
        work = SlotQueue(slots.size());
        order = SlotQueue(slots.size());
        free_slots.reserve(slots.size());
        for (std::size_t i = 0; i < slots.size(); ++i) {
            slots[i].in.resize(opt.block_size);
            slots[i].dict.resize(kWindow);
            slots[i].out.resize(out_cap);
            free_slots.push_back(i);
        }
    }

    void fail(std::exception_ptr e) {
        std::lock_guard lock(m);
        if (!error) error = e;
        stop = true;
        cv_free.notify_all();
        cv_work.notify_all();
        cv_done.notify_all();
    }

    void rethrow_if_failed() {
        std::lock_guard lock(m);
        if (error) std::rethrow_exception(error);
    }

    void worker_main(unsigned i) {
        try {
            Deflater& deflater = *deflaters[i];
            for (;;) {
                std::size_t idx;
                {
                    std::unique_lock lock(m);
                    cv_work.wait(lock, [&] { return stop || !work.empty() || no_more; });
                    if (stop || work.empty()) return;
                    idx = work.pop_front();
                }
                Slot& s = slots[idx];
                s.out_len = deflater.run(s.dict.data(), s.dict_len, s.in.data(), s.in_len, s.last,
                                         s.out.data(), s.out.size());
                s.crc = static_cast<std::uint32_t>(crc32(0, s.in.data(), static_cast<uInt>(s.in_len)));
                std::lock_guard lock(m);
                s.done = true;
                cv_done.notify_all();
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // Writes the oldest block once it is compressed and gives its slot back. False once the last
    // block is out, or on a stop (the caller's side rethrows a failure). Throws what `out` throws.
    bool write_next() {
        std::size_t idx;
        {
            std::unique_lock lock(m);
            cv_done.wait(lock, [&] { return stop || (!order.empty() && slots[order.front()].done); });
            if (stop) return false;
            idx = order.pop_front();
        }
        // Behind the first block, so that `out` gets nothing before the caller's first write.
        if (!header_written) {
            out.write(gzip_header(opt.level));
            header_written = true;
        }
        Slot& s = slots[idx];
        out.write(std::string_view(reinterpret_cast<const char*>(s.out.data()), s.out_len));
        crc = static_cast<std::uint32_t>(crc32_combine(crc, s.crc, static_cast<z_off_t>(s.in_len)));
        isize += s.in_len;
        wrote_last = s.last;
        std::lock_guard lock(m);
        free_slots.push_back(idx);
        cv_free.notify_one();
        return !wrote_last;
    }

    void writer_main() {
        try {
            while (write_next()) {
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // The writer's work on the caller's thread, where the sink has no writer of its own.
    void write_inline(bool to_the_end) {
        try {
            for (;;) {
                {
                    std::lock_guard lock(m);
                    if (!to_the_end && !free_slots.empty()) return;
                }
                if (!write_next()) return;
            }
        } catch (...) {
            fail(std::current_exception());
            throw;
        }
    }

    std::size_t acquire() {
        if (writer.size() == 0) write_inline(false);
        std::size_t idx;
        {
            std::unique_lock lock(m);
            cv_free.wait(lock, [&] { return stop || !free_slots.empty(); });
            if (error) std::rethrow_exception(error);
            if (stop) throw std::logic_error("ParallelGzipSink used after it stopped");
            idx = free_slots.back();
            free_slots.pop_back();
        }
        Slot& s = slots[idx];
        std::memcpy(s.dict.data(), tail.data(), tail_len);
        s.dict_len = tail_len;
        s.in_len = 0;
        s.done = false;
        s.last = false;
        return idx;
    }

    void dispatch(std::size_t idx, bool last) {
        Slot& s = slots[idx];
        s.last = last;
        // Blocks but the last are full, and a full block is at least a window long.
        if (!last) {
            tail_len = kWindow;
            std::memcpy(tail.data(), s.in.data() + s.in_len - kWindow, kWindow);
        }
        std::lock_guard lock(m);
        work.push_back(idx);
        order.push_back(idx);
        if (last) {
            no_more = true;
            cv_work.notify_all();
        } else {
            cv_work.notify_one();
        }
    }

    void join() {
        writer.join();
        workers.join();
    }
};

ParallelGzipSink::ParallelGzipSink(ByteSink& out, GzipOptions options)
    : s_(std::make_unique<State>(out, options)) {
    State& s = *s_;
    // The workers first: without them nothing is compressed, where the writer's work can be done
    // by the caller.
    s.workers = ThreadPool(
        "compression", s.opt.workers, [&s](unsigned i) { s.worker_main(i); }, kWorkerStack);
    if (s.workers.size() == 0) {
        if (s.workers.refusal()) throw *s.workers.refusal();
        throw_out_of_memory();
    }
    try {
        s.writer = ThreadPool(
            "compressed stream writer", 1, [&s](unsigned) { s.writer_main(); }, kWriterStack);
    } catch (...) {
        s.fail(std::current_exception());
        s.join();
        throw;
    }
}

ParallelGzipSink::~ParallelGzipSink() {
    {
        std::lock_guard lock(s_->m);
        s_->stop = true;
        s_->cv_free.notify_all();
        s_->cv_work.notify_all();
        s_->cv_done.notify_all();
    }
    s_->join();
}

void ParallelGzipSink::write(std::string_view data) {
    State& s = *s_;
    if (s.finished) throw std::logic_error("ParallelGzipSink::write after finish");
    s.rethrow_if_failed();
    while (!data.empty()) {
        if (s.current == State::kNone) s.current = s.acquire();
        State::Slot& slot = s.slots[s.current];
        const std::size_t take = std::min(data.size(), s.opt.block_size - slot.in_len);
        std::memcpy(slot.in.data() + slot.in_len, data.data(), take);
        slot.in_len += take;
        s.total_in += take;
        data.remove_prefix(take);
        if (slot.in_len == s.opt.block_size) {
            s.dispatch(s.current, false);
            s.current = State::kNone;
        }
    }
}

void ParallelGzipSink::finish() {
    State& s = *s_;
    if (s.finished) return;
    s.rethrow_if_failed();
    if (s.current == State::kNone) s.current = s.acquire();
    s.dispatch(s.current, true);
    s.current = State::kNone;
    s.finished = true;
    if (s.writer.size() == 0) s.write_inline(true);
    s.join();
    s.rethrow_if_failed();
    s.out.write(le32(s.crc) + le32(static_cast<std::uint32_t>(s.isize & 0xffffffffu)));
    s.out.finish();
}

std::uint64_t ParallelGzipSink::bytes_in() const { return s_->total_in; }

}  // namespace karvo
