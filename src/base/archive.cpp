#include "base/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "base/dynlib.hpp"

// libarchive, opened at first use. Only its tar reader is used: gzip goes through zlib, which checks
// the trailer that libarchive's own gzip filter lets pass.
#define KARVO_LIBARCHIVE_SYMBOLS(X)    \
    X(archive_read_new)                \
    X(archive_read_support_format_tar) \
    X(archive_read_open)               \
    X(archive_read_next_header)        \
    X(archive_read_data)               \
    X(archive_read_data_block)         \
    X(archive_read_header_position)    \
    X(archive_filter_bytes)            \
    X(archive_read_free)               \
    X(archive_error_string)            \
    X(archive_entry_pathname)          \
    X(archive_entry_pathname_utf8)     \
    X(archive_entry_filetype)          \
    X(archive_entry_size)              \
    X(archive_entry_perm)              \
    X(archive_entry_symlink)           \
    X(archive_entry_hardlink)          \
    X(archive_entry_mtime)             \
    X(archive_entry_mtime_nsec)        \
    X(archive_entry_mtime_is_set)      \
    X(archive_entry_sparse_reset)      \
    X(archive_entry_sparse_next)

namespace karvo::archive {

namespace {

struct LibarchiveApi {
    KARVO_LIBARCHIVE_SYMBOLS(KARVO_DYNLIB_MEMBER)
};

const LibarchiveApi& libarchive() {
    static const dynlib::Table<LibarchiveApi> table(
        "libarchive.so.13",
        [](dynlib::Library& lib, LibarchiveApi& api) { KARVO_LIBARCHIVE_SYMBOLS(KARVO_DYNLIB_BIND) });
    try {
        return table.get();
    } catch (const dynlib::LoadError& e) {
        throw IoError::custom(e.what());
    }
}

constexpr std::size_t kBufferSize = 256 * 1024;

class Gunzip {
public:
    Gunzip(Source in, std::uint64_t max_bytes)
        : in_(std::move(in)), input_(new char[kBufferSize]), max_bytes_(max_bytes) {
        if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
            throw IoError::custom("gzip: cannot start the decoder");
    }
    Gunzip(const Gunzip&) = delete;
    Gunzip& operator=(const Gunzip&) = delete;
    ~Gunzip() { inflateEnd(&z_); }

    // A failure is kept: a read after it throws it again, inflating nothing more (past the bound
    // there is no room left to count from) and leaving `out` as it was.
    std::size_t read(char* out, std::size_t capacity) {
        if (failed_) std::rethrow_exception(failed_);
        try {
            return inflate_into(out, capacity);
        } catch (...) {
            failed_ = std::current_exception();
            throw;
        }
    }

private:
    std::size_t inflate_into(char* out, std::size_t capacity) {
        if (finished_ || capacity == 0) return 0;
        z_.next_out = reinterpret_cast<Bytef*>(out);
        std::uint64_t room = std::min<std::uint64_t>(capacity, 1u << 30);
        // One byte past the bound is all it takes to know the stream holds more: no more is inflated.
        if (max_bytes_ - produced_ < room) room = max_bytes_ - produced_ + 1;
        z_.avail_out = static_cast<uInt>(room);
        const uInt wanted = z_.avail_out;
        while (z_.avail_out == wanted) {
            if (member_done_ && !next_member()) {
                finished_ = true;
                break;
            }
            if (z_.avail_in == 0 && !refill())
                throw IoError::custom("gzip: unexpected end of the compressed data");
            const int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                member_done_ = true;  // the CRC-32 and length of the member matched
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                throw IoError::custom(std::string("gzip: ") + (z_.msg ? z_.msg : "corrupt compressed data"));
            }
        }
        const uInt n = wanted - z_.avail_out;
        produced_ += n;
        if (produced_ > max_bytes_)
            throw IoError::custom(fmt::format("gzip: the archive holds more than {} bytes", max_bytes_));
        return n;
    }

    bool refill() {
        const std::size_t n = in_(input_.get(), kBufferSize);
        z_.next_in = reinterpret_cast<Bytef*>(input_.get());
        z_.avail_in = static_cast<uInt>(n);
        return n > 0;
    }

    // After a member: another member, or the end. Zero bytes of padding are allowed, as gzip allows them.
    bool next_member() {
        for (;;) {
            if (z_.avail_in == 0 && !refill()) return false;
            if (*z_.next_in != 0) break;
            ++z_.next_in;
            --z_.avail_in;
            padded_ = true;
        }
        if (padded_ || *z_.next_in != 0x1f)
            throw IoError::custom("gzip: trailing garbage after the compressed data");
        if (inflateReset(&z_) != Z_OK) throw IoError::custom("gzip: cannot restart the decoder");
        member_done_ = false;
        return true;
    }

    Source in_;
    std::unique_ptr<char[]> input_;
    z_stream z_{};
    std::uint64_t max_bytes_;
    std::uint64_t produced_ = 0;
    bool member_done_ = false;
    bool padded_ = false;
    bool finished_ = false;
    std::exception_ptr failed_;
};

}  // namespace

Source memory_source(std::string_view bytes) {
    return [bytes](char* buffer, std::size_t capacity) mutable {
        const std::size_t n = std::min(capacity, bytes.size());
        // An empty archive's view may hold no pointer at all, which memcpy must not be given.
        if (n != 0) std::memcpy(buffer, bytes.data(), n);
        bytes.remove_prefix(n);
        return n;
    };
}

Source file_source(int fd) {
    return [fd](char* buffer, std::size_t capacity) -> std::size_t {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, capacity);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw IoError::last_os_error();
        }
    };
}

Source gunzip(Source compressed, std::uint64_t max_bytes) {
    auto decoder = std::make_shared<Gunzip>(std::move(compressed), max_bytes);
    return [decoder](char* buffer, std::size_t capacity) { return decoder->read(buffer, capacity); };
}

TarReader::TarReader(Source tar, std::uint64_t max_entry_size)
    : source_(std::move(tar)),
      buffer_(new char[kBufferSize]),
      data_(new char[kBufferSize]),
      max_entry_size_(max_entry_size) {
    const LibarchiveApi& api = libarchive();
    archive_ = api.archive_read_new();
    if (!archive_) throw IoError::custom("cannot create an archive reader");
    if (api.archive_read_support_format_tar(archive_) != ARCHIVE_OK ||
        api.archive_read_open(archive_, this, nullptr, &TarReader::read_callback, nullptr) != ARCHIVE_OK) {
        try {
            fail();
        } catch (...) {
            api.archive_read_free(archive_);
            throw;
        }
    }
}

TarReader::~TarReader() {
    if (archive_) libarchive().archive_read_free(archive_);
}

ssize_t TarReader::read_callback(struct ::archive*, void* self, const void** buffer) {
    auto* reader = static_cast<TarReader*>(self);
    try {
        *buffer = reader->buffer_.get();
        return static_cast<ssize_t>(reader->source_(reader->buffer_.get(), kBufferSize));
    } catch (...) {
        reader->source_error_ = std::current_exception();
        return ARCHIVE_FATAL;
    }
}

void TarReader::fail() {
    if (source_error_) std::rethrow_exception(source_error_);
    const char* text = libarchive().archive_error_string(archive_);
    throw IoError::custom(text && *text ? text : "unreadable archive");
}

std::optional<Entry> TarReader::next() {
    const LibarchiveApi& api = libarchive();
    archive_entry* e = nullptr;
    const int rc = api.archive_read_next_header(archive_, &e);
    if (rc == ARCHIVE_EOF) {
        // The tar reader consumes the zero block(s) it stops at; a stream that simply ran out at a
        // member boundary leaves the position where the next header would have begun.
        end_marker_ =
            api.archive_filter_bytes(archive_, 0) - api.archive_read_header_position(archive_) >= 512;
        return std::nullopt;
    }
    // A warning (a name that does not convert to the locale, say) still gives a usable entry.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) fail();
    current_ = e;

    Entry entry;
    const char* path = api.archive_entry_pathname(e);
    if (!path) path = api.archive_entry_pathname_utf8(e);
    entry.path = path ? path : "";
    entry.size = static_cast<std::uint64_t>(std::max<la_int64_t>(api.archive_entry_size(e), 0));
    if (entry.size > max_entry_size_)
        throw IoError::custom(fmt::format("{} is larger than {} bytes", entry.path, max_entry_size_));
    entry.mode = api.archive_entry_perm(e) & 07777;
    if (api.archive_entry_mtime_is_set(e)) {
        struct timespec t {};
        t.tv_sec = api.archive_entry_mtime(e);
        t.tv_nsec = api.archive_entry_mtime_nsec(e);
        entry.mtime = t;
    }
    if (const char* target = api.archive_entry_hardlink(e)) {
        entry.type = Entry::Type::Hardlink;
        entry.link = target;
        return entry;
    }
    switch (api.archive_entry_filetype(e)) {
        case AE_IFREG:
            entry.type = Entry::Type::File;
            break;
        case AE_IFDIR:
            entry.type = Entry::Type::Directory;
            break;
        case AE_IFLNK:
            entry.type = Entry::Type::Symlink;
            if (const char* target = api.archive_entry_symlink(e)) entry.link = target;
            break;
        case AE_IFCHR:
        case AE_IFBLK:
            entry.type = Entry::Type::Device;
            break;
        case AE_IFIFO:
            entry.type = Entry::Type::Fifo;
            break;
        default:
            entry.type = Entry::Type::Other;
            break;
    }
    return entry;
}

void TarReader::read_data(const std::function<void(std::string_view)>& sink) {
    // archive_read_data gives no byte for a hole at the end of a sparse member (an all-hole file
    // comes out empty), so the holes are filled here, up to the size the member's map declares.
    static const std::unique_ptr<char[]> zeros(new char[kBufferSize]());
    std::uint64_t at = 0;
    auto fill_to = [&](std::uint64_t offset) {
        while (at < offset) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(offset - at, kBufferSize));
            sink(std::string_view(zeros.get(), n));
            at += n;
        }
    };
    const std::string name = current_path();
    const std::uint64_t size = current_size();
    std::uint64_t end = 0;
    read_pieces(
        [&](std::uint64_t offset, std::string_view block) {
            fill_to(offset);
            sink(block);
            at += block.size();
        },
        end);
    fill_to(std::min(end, size));
    if (at != size) throw IoError::custom(fmt::format("tar: {}: data ends at byte {} of {}", name, at, size));
}

std::string TarReader::current_path() const {
    const char* path = current_ ? libarchive().archive_entry_pathname(current_) : nullptr;
    return path ? path : "";
}

std::uint64_t TarReader::current_size() const {
    return current_ ? static_cast<std::uint64_t>(
                          std::max<la_int64_t>(libarchive().archive_entry_size(current_), 0))
                    : 0;
}

void TarReader::read_blocks(const std::function<void(std::uint64_t, std::string_view)>& sink) {
    std::uint64_t end = 0;
    read_pieces(sink, end);
}

void TarReader::read_pieces(const std::function<void(std::uint64_t, std::string_view)>& sink,
                            std::uint64_t& end) {
    const LibarchiveApi& api = libarchive();
    const std::uint64_t entry_size = current_size();
    auto past_the_size = [&](std::uint64_t at) {
        return IoError::custom(fmt::format("tar: {}: a data block at byte {} ends past the entry's size {}",
                                           current_path(), at, entry_size));
    };
    // The pieces must run through the data blocks of the entry's map in order, each within its
    // block. libarchive keeps in that map only the blocks that lie within the size (adjacent ones
    // merged), but reads every block of the archive's own map, and may hand one over in parts, as
    // its read-ahead ends: the first part of a block that ends past the size can lie within it. Such
    // a block is no block of the kept map, so its first part is refused, before a zero of the holes
    // up to it or a byte of it reaches the sink. An entry with no map is one block of its size.
    const bool sparse = api.archive_entry_sparse_reset(current_) > 0;
    std::uint64_t block_end = sparse ? 0 : entry_size;  // of the kept block the pieces are in
    std::uint64_t at = 0;                               // where the last piece ended
    auto next_kept_block_starts = [&](std::uint64_t offset, std::size_t size) {
        la_int64_t start = 0;
        la_int64_t length = 0;
        do {  // the zero-length block a map ends with at the size holds no piece
            if (!sparse || api.archive_entry_sparse_next(current_, &start, &length) != ARCHIVE_OK)
                return false;
        } while (length == 0);
        block_end = static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(length);
        return static_cast<std::uint64_t>(start) == offset && size <= static_cast<std::uint64_t>(length);
    };
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int rc = api.archive_read_data_block(archive_, &block, &size, &offset);
        if (rc != ARCHIVE_EOF && rc != ARCHIVE_OK && rc != ARCHIVE_WARN) fail();
        if (offset < 0) throw IoError::custom("tar: negative data offset");
        if (rc == ARCHIVE_EOF) {
            end = static_cast<std::uint64_t>(offset);  // the member's whole size, trailing hole included
            return;
        }
        const auto piece_at = static_cast<std::uint64_t>(offset);
        if (piece_at > entry_size || size > entry_size - piece_at) throw past_the_size(piece_at);
        if (size == 0) continue;
        const bool in_block = piece_at == at && size <= block_end - at;
        if (!in_block && !next_kept_block_starts(piece_at, size)) {
            // Left out of the kept map: it ends past the size, or begins inside the block before it.
            if (piece_at < at)
                throw IoError::custom(fmt::format("tar: {}: overlapping data blocks", current_path()));
            throw past_the_size(piece_at);
        }
        at = piece_at + size;
        sink(piece_at, std::string_view(static_cast<const char*>(block), size));
    }
}

void TarReader::finish() {
    while (source_(data_.get(), kBufferSize) > 0) {
    }
}

}  // namespace karvo::archive
