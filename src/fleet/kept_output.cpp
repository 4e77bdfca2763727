#include "fleet/kept_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/temporary.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace karvo::fleet {

struct KeptStream::Spool {
    UniqueFd fd;
    std::uint64_t size = 0;
};

namespace {

// An unnamed file in `dir` (temp_dir()), 0600, gone with its last descriptor, so that nothing is
// left when karvo is killed. A file system without unnamed files gets a house temporary, unlinked
// at once. Throws IoError.
UniqueFd open_spool(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    TempFile file;
    UniqueFd own(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
    if (!own) throw IoError::last_os_error();
    if (::unlink(file.path().c_str()) != 0) throw IoError::last_os_error();
    file.release();
    return own;
}

}  // namespace

std::uint64_t KeptStream::size() const { return head_.size() + (spool_ ? spool_->size : 0); }

void KeptStream::for_each_piece(const std::function<void(std::string_view)>& fn, std::size_t piece_bytes) const {
    for (std::size_t at = 0; at < head_.size(); at += piece_bytes)
        fn(std::string_view(head_).substr(at, piece_bytes));
    if (!spool_) return;
    std::string piece(piece_bytes, '\0');
    for (std::uint64_t at = 0; at < spool_->size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, spool_->size - at));
        const ssize_t n = ::pread(spool_->fd.get(), piece.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw IoError::last_os_error();
        if (n == 0) throw IoError::custom("the kept output ended early");
        fn(std::string_view(piece.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
}

void KeptStream::for_each_text_piece(const std::function<void(std::string_view)>& fn,
                                     std::size_t piece_bytes) const {
    Utf8LossyDecoder decoder;
    std::string text;
    for_each_piece(
        [&](std::string_view bytes) {
            text.clear();
            decoder.feed(bytes, text);
            if (!text.empty()) fn(text);
        },
        piece_bytes);
    text.clear();
    decoder.finish(text);
    if (!text.empty()) fn(text);
}

std::string KeptStream::text() const {
    std::string all;
    for_each_text_piece([&](std::string_view piece) { all += piece; });
    return all;
}

bool KeptStream::operator==(const KeptStream& other) const {
    if (size() != other.size()) return false;
    std::string mine, theirs;
    for_each_piece([&](std::string_view piece) { mine += piece; });
    other.for_each_piece([&](std::string_view piece) { theirs += piece; });
    return mine == theirs;
}

bool KeptOutput::keep(bool is_stderr, std::string_view piece) {
    if (lost_) return true;  // read on to the end, keeping nothing more
    KeptStream& stream = is_stderr ? err_ : out_;
    // A stream that has begun its spool goes on there, so that its bytes stay in order.
    if (!stream.spool_) {
        const std::size_t here = std::min(piece.size(), memory_left_);
        stream.head_.append(piece.substr(0, here));
        memory_left_ -= here;
        piece.remove_prefix(here);
    }
    if (piece.empty()) return true;
    if (spool_ready(stream))
        spool(stream, piece);
    else if (!keep_within_capture_limit(stream.head_, out_.head_.size() + err_.head_.size(), piece,
                                        memory_limit_))
        drop_all(*no_spool_);
    return true;
}

bool KeptOutput::spool_ready(KeptStream& stream) {
    if (stream.spool_) return true;
    // Asked once: a folder that took no spool is not tried again for every piece.
    if (no_spool_) return false;
    const std::filesystem::path dir = temp_dir();
    try {
        stream.spool_ = std::make_shared<KeptStream::Spool>(KeptStream::Spool{open_spool(dir), 0});
        return true;
    } catch (const IoError& e) {
        no_spool_ = "cannot make a spool file in " + dir.string() + ": " + e.message();
        return false;
    }
}

void KeptOutput::spool(KeptStream& stream, std::string_view piece) {
    try {
        write_fd(stream.spool_->fd.get(), piece);
        stream.spool_->size += piece.size();
    } catch (const IoError& e) {
        drop_all(e.message());
    }
}

void KeptOutput::drop_all(std::string why) {
    lost_ = std::move(why);
    // What was kept is no use any more: the node reports the failure alone.
    out_ = {};
    err_ = {};
}

std::optional<std::string> KeptOutput::failure(const std::string& command) const {
    if (!lost_) return std::nullopt;
    return command + ": output could not be kept: " + *lost_;
}

}  // namespace karvo::fleet
