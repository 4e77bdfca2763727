#include "base/gzip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace karvo {

namespace {

// Deflate's window: the most a match can reach back, so the most of the previous block that
// helps a worker.
constexpr std::size_t kWindow = 32 * 1024;

std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// One raw deflate stream per worker, reset for each block.
class Deflater {
public:
    explicit Deflater(int level) {
        if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("zlib: cannot start a deflate stream");
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() { deflateEnd(&z_); }

    // Deflates `in` after `dict` into `out` (resized to the output), ending with a sync flush, or
    // with the final block when `last`.
    void run(const unsigned char* dict, std::size_t dict_len, const unsigned char* in, std::size_t in_len,
             bool last, std::vector<unsigned char>& out) {
        if (deflateReset(&z_) != Z_OK) throw std::runtime_error("zlib: deflateReset failed");
        if (dict_len > 0 && deflateSetDictionary(&z_, dict, static_cast<uInt>(dict_len)) != Z_OK)
            throw std::runtime_error("zlib: deflateSetDictionary failed");
        // The bound covers the final block; a sync flush adds an empty stored block (5 bytes).
        std::size_t cap = deflateBound(&z_, static_cast<uLong>(in_len)) + 64;
        if (out.size() < cap) out.resize(cap);
        z_.next_in = const_cast<unsigned char*>(in);
        z_.avail_in = static_cast<uInt>(in_len);
        std::size_t used = 0;
        for (;;) {
            z_.next_out = out.data() + used;
            z_.avail_out = static_cast<uInt>(out.size() - used);
            const int rc = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
            used = out.size() - z_.avail_out;
            if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib: deflate failed");
            const bool done = last ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out > 0;
            if (done) break;
            out.resize(out.size() * 2);
        }
        out_len = used;
    }

    std::size_t out_len = 0;

private:
    z_stream z_{};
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
    std::vector<Slot> slots;

    std::mutex m;
    std::condition_variable cv_free;  // a slot came back to the caller
    std::condition_variable cv_work;  // a block to compress, or the end
    std::condition_variable cv_done;  // a block compressed, or the end
    std::vector<std::size_t> free_slots;
    std::deque<std::size_t> work;   // dispatched, not yet taken by a worker
    std::deque<std::size_t> order;  // dispatched and not yet written, in stream order
    bool no_more = false;           // the last block is dispatched
    bool stop = false;              // a failure, or the sink abandoned
    std::exception_ptr error;

    std::vector<std::thread> workers;
    std::thread writer;

    // The caller's side.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t current = kNone;
    std::array<unsigned char, kWindow> tail{};
    std::size_t tail_len = 0;
    std::uint64_t total_in = 0;
    bool finished = false;

    // The writer's side, read by the caller after the writer has ended.
    std::uint32_t crc = 0;
    std::uint64_t isize = 0;

    State(ByteSink& o, GzipOptions opts) : out(o), opt(opts) {
        opt.workers = std::max(1u, opt.workers);
        opt.block_size = std::max(opt.block_size, kWindow);
        slots.resize(4 * opt.workers + 2);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            slots[i].in.resize(opt.block_size);
            slots[i].dict.resize(kWindow);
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

    void worker_main() {
        try {
            Deflater deflater(opt.level);
            for (;;) {
                std::size_t idx;
                {
                    std::unique_lock lock(m);
                    cv_work.wait(lock, [&] { return stop || !work.empty() || no_more; });
                    if (stop || work.empty()) return;
                    idx = work.front();
                    work.pop_front();
                }
                Slot& s = slots[idx];
                deflater.run(s.dict.data(), s.dict_len, s.in.data(), s.in_len, s.last, s.out);
                s.out_len = deflater.out_len;
                s.crc = static_cast<std::uint32_t>(crc32(0, s.in.data(), static_cast<uInt>(s.in_len)));
                std::lock_guard lock(m);
                s.done = true;
                cv_done.notify_all();
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void writer_main() {
        try {
            out.write(gzip_header(opt.level));
            for (;;) {
                std::size_t idx;
                {
                    std::unique_lock lock(m);
                    cv_done.wait(lock, [&] { return stop || (!order.empty() && slots[order.front()].done); });
                    if (stop) return;
                    idx = order.front();
                    order.pop_front();
                }
                Slot& s = slots[idx];
                out.write(std::string_view(reinterpret_cast<const char*>(s.out.data()), s.out_len));
                crc = static_cast<std::uint32_t>(crc32_combine(crc, s.crc, static_cast<z_off_t>(s.in_len)));
                isize += s.in_len;
                const bool last = s.last;
                std::lock_guard lock(m);
                free_slots.push_back(idx);
                cv_free.notify_one();
                if (last) return;
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }

    std::size_t acquire() {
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
        if (writer.joinable()) writer.join();
        for (std::thread& t : workers)
            if (t.joinable()) t.join();
    }
};

ParallelGzipSink::ParallelGzipSink(ByteSink& out, GzipOptions options)
    : s_(std::make_unique<State>(out, options)) {
    try {
        s_->writer = std::thread([this] { s_->writer_main(); });
        for (unsigned i = 0; i < s_->opt.workers; ++i)
            s_->workers.emplace_back([this] { s_->worker_main(); });
    } catch (...) {
        s_->fail(std::current_exception());
        s_->join();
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
    s.join();
    s.rethrow_if_failed();
    s.out.write(le32(s.crc) + le32(static_cast<std::uint32_t>(s.isize & 0xffffffffu)));
    s.out.finish();
}

std::uint64_t ParallelGzipSink::bytes_in() const { return s_->total_in; }

}  // namespace karvo
