// A byte stream cut into lines as it arrives (a program's output, a log file read in pieces), with
// no line held whole past a bound: an endless line must not take all memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace karvo {

// Each line ends at a line feed, with a carriage return before it dropped; the last, without a line
// feed, is taken whole. Empty lines are skipped. A line longer than `max_line` bytes is handed on
// cut to its first `max_line` bytes, and the rest of it, up to its line feed, is dropped. With
// `decode`, each line is valid UTF-8 (invalid sequences, a sequence cut at the bound among them,
// replaced by U+FFFD) when it reaches `on_line`; without, it is handed on as it came.
class LineStream {
public:
    // Real log and journal lines are some KB; a journal entry holds at most a few hundred.
    static constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;  // 1 MiB

    using LineFn = std::function<void(std::string_view)>;
    explicit LineStream(LineFn on_line, bool decode = true, std::size_t max_line = MAX_LINE_BYTES)
        : on_line_(std::move(on_line)), decode_(decode), max_line_(max_line) {}
    void feed(std::string_view chunk);
    void finish();

private:
    void take(std::string_view piece);
    void end_line();
    void line(std::string_view bytes);

    LineFn on_line_;
    bool decode_;
    std::size_t max_line_;
    std::string partial_;
    bool cut_ = false;  // the line under way is past the bound: its bytes are dropped
    std::string lossy_;
};

}  // namespace karvo
