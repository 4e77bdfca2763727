/*
 * Moves bytes between sources and sinks, over file descriptors or a string in memory. Short reads
 * and writes are normal here: the loops carry on after them, and a read of 0 bytes means the end.
 * The descriptor classes retry calls interrupted by a signal and throw on other errors.
 */
#include "base/byte_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace karvo {

std::size_t read_full(ByteSource& source, char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        std::size_t n = source.read(buf + got, size - got);
        if (n == 0) break;
        got += n;
    }
    return got;
}

std::uint64_t copy_stream(ByteSource& source, ByteSink& sink) {
    // One 64 KiB buffer serves the whole copy, so memory use does not grow with the stream.
    std::vector<char> buf(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t n = source.read(buf.data(), buf.size());
        if (n == 0) return total;
        sink.write(std::string_view(buf.data(), n));
        total += n;
    }
}

void FdSink::write(std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::write(fd_, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        // write(2) may take only part of the data; the rest goes round again.
        data.remove_prefix(static_cast<std::size_t>(w));
    }
}

std::size_t FdSource::read(char* buf, std::size_t size) {
    for (;;) {
        ssize_t r = ::read(fd_, buf, size);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) throw IoError::last_os_error();
    }
}

std::size_t StringSource::read(char* buf, std::size_t size) {
    // At the end data_.size() - pos_ is 0, which gives the 0 that ends the stream.
    std::size_t n = std::min({size, data_.size() - pos_, max_read_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

}  // namespace karvo
