// Byte streams that pass data along without holding it whole: a sink takes bytes in order, a source
// gives them. Stages of a pipeline (compression, encryption, a digest, a file) are sinks or sources
// over one another, so no stage needs a temporary file between itself and the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace karvo {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Takes the bytes; a stage may keep some back until it has enough. Throws IoError (or the
    // stage's own error).
    virtual void write(std::string_view data) = 0;
    // Ends the stream: everything kept back is passed on, then the sink below is finished. Nothing
    // may be written afterwards.
    virtual void finish() = 0;
};

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills up to `size` bytes of `buf` and returns how many; 0 only at the end of the stream.
    // Throws IoError (or the stage's own error).
    virtual std::size_t read(char* buf, std::size_t size) = 0;
};

// Reads until `size` bytes are in `buf` or the source ends; returns the count.
std::size_t read_full(ByteSource& source, char* buf, std::size_t size);
// Copies the whole source into the sink (the sink is not finished); returns the byte count.
std::uint64_t copy_stream(ByteSource& source, ByteSink& sink);

// Writes straight to a file descriptor that stays owned by the caller; finish() writes nothing.
class FdSink : public ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    void write(std::string_view data) override;
    void finish() override {}

private:
    int fd_;
};

// Reads a file descriptor that stays owned by the caller.
class FdSource : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    std::size_t read(char* buf, std::size_t size) override;

private:
    int fd_;
};

// In memory, for tests and small data.
class StringSink : public ByteSink {
public:
    void write(std::string_view data) override { data_.append(data); }
    void finish() override { finished_ = true; }
    const std::string& data() const { return data_; }
    bool finished() const { return finished_; }

private:
    std::string data_;
    bool finished_ = false;
};

class StringSource : public ByteSource {
public:
    // `max_read` caps each read, so that tests can feed a reader in small pieces.
    explicit StringSource(std::string data, std::size_t max_read = static_cast<std::size_t>(-1))
        : data_(std::move(data)), max_read_(max_read) {}
    std::size_t read(char* buf, std::size_t size) override;

private:
    std::string data_;
    std::size_t pos_ = 0;
    std::size_t max_read_;
};

}  // namespace karvo
