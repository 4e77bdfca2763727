// A gzip writer that compresses on several cores and still makes one ordinary gzip member, which
// gzip, zlib and every tar reader take as they take gzip's own.
//
// The stream is cut into blocks; workers deflate them side by side, each primed with the 32 KiB
// that precede its block (so matches reach back across the cut, as in one long deflate) and ended
// with a sync flush, the last one with the final block. An ordered writer puts the pieces out in
// stream order behind a fixed ten-byte header (no name, no time, operating system 255) and ends
// the member with the CRC-32, joined from the blocks' own, and the length.
//
// Memory is bounded: a fixed set of block buffers goes round between the caller, the workers and
// the writer, so a caller that writes faster than the sink takes waits instead of piling data up.
// The set holds at most 64 MiB whatever the worker count, and everything the workers use is made
// before they start: a host with many processors or a limit on address space gets the same sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/byte_stream.hpp"

namespace karvo {

struct GzipOptions {
    unsigned workers = 1;                 // compression threads (at least 1)
    int level = 6;                        // zlib level
    std::size_t block_size = 256 * 1024;  // input bytes per block (at least 32 KiB)
};

// The ten header bytes: 1f 8b 08 00, mtime 0, XFL (2 for level 9, 4 for levels below 2, else 0),
// OS 255.
std::string gzip_header(int level);

class ParallelGzipSink : public ByteSink {
public:
    // Starts the workers, then the writer. `out` gets nothing before the first write() or
    // finish(); it is written only from the writer thread until finish(), which finishes it from
    // the calling thread. Where fewer workers than asked can start, the sink goes on with those it
    // got; without a writer thread the caller writes (while it waits for a buffer, and in
    // finish()). Throws std::bad_alloc when its buffers cannot be had, and IoError "cannot start a
    // thread: <error>" when no worker can start.
    ParallelGzipSink(ByteSink& out, GzipOptions options = {});
    ParallelGzipSink(const ParallelGzipSink&) = delete;
    ParallelGzipSink& operator=(const ParallelGzipSink&) = delete;
    // Without a finish() the stream is abandoned: the threads stop and what `out` got is partial.
    ~ParallelGzipSink() override;

    // Throws the first failure of a worker or of `out` (IoError, or whatever `out` throws).
    void write(std::string_view data) override;
    // The last block, the trailer, then out.finish(). Throws as write() does.
    void finish() override;

    // Bytes taken so far (the uncompressed length).
    std::uint64_t bytes_in() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace karvo
