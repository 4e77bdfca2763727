#include "base/line_stream.hpp"

#include <cstring>

#include "base/utf8.hpp"

namespace karvo {

void LineStream::feed(std::string_view chunk) {
    while (!chunk.empty()) {
        const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
        if (nl == nullptr) {
            take(chunk);
            return;
        }
        const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data());
        if (partial_.empty() && !cut_ && len <= max_line_ + 1) {
            // The whole line is in this chunk: handed on without a copy.
            std::string_view text = chunk.substr(0, len);
            if (text.ends_with('\r')) text.remove_suffix(1);
            line(text.substr(0, max_line_));
        } else {
            take(chunk.substr(0, len));
            end_line();
        }
        chunk.remove_prefix(len + 1);
    }
}

// Keeps what fits of the line under way, one byte past the bound so that a carriage return just
// past it can still be dropped at the line feed.
void LineStream::take(std::string_view piece) {
    if (cut_) return;
    const std::size_t room = max_line_ + 1 - partial_.size();
    if (piece.size() > room) {
        partial_.append(piece.substr(0, room));
        cut_ = true;
        return;
    }
    partial_.append(piece);
}

void LineStream::end_line() {
    if (partial_.ends_with('\r') && partial_.size() <= max_line_ + 1 && !cut_) partial_.pop_back();
    if (partial_.size() > max_line_) partial_.resize(max_line_);
    line(partial_);
    partial_.clear();
    cut_ = false;
}

void LineStream::finish() {
    // The last line, without a line feed, is taken whole: a carriage return stays.
    if (partial_.size() > max_line_) partial_.resize(max_line_);
    if (!partial_.empty()) line(partial_);
    partial_.clear();
    cut_ = false;
}

void LineStream::line(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!decode_ || is_valid_utf8(bytes)) {
        on_line_(bytes);
        return;
    }
    lossy_ = utf8_lossy(bytes);
    on_line_(lossy_);
}

}  // namespace karvo
