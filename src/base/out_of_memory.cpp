#include "base/out_of_memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/cleanup.hpp"

namespace karvo {

namespace {

thread_local const Activity* t_out_of_memory_innermost = nullptr;

// The line is put together here: by the time it is needed there may be no memory to put it in.
char g_out_of_memory_line[512];
std::atomic_flag g_out_of_memory_line_taken = ATOMIC_FLAG_INIT;

void out_of_memory_new_handler() { throw OutOfMemory(current_activity()); }

struct OutOfMemoryLine {
    char* at;
    char* end;

    void put(const char* text) noexcept {
        while (*text != '\0' && at < end) *at++ = *text++;
    }
    void put(unsigned long long n) noexcept {
        char digits[24];
        int k = 0;
        do {
            digits[k++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n > 0);
        while (k > 0 && at < end) *at++ = digits[--k];
    }
};

}  // namespace

Activity::Activity(const char* what) noexcept : what_(what), outer_(t_out_of_memory_innermost) {
    t_out_of_memory_innermost = this;
}

Activity::~Activity() { t_out_of_memory_innermost = outer_; }

const char* current_activity() noexcept {
    return t_out_of_memory_innermost ? t_out_of_memory_innermost->what_ : nullptr;
}

void throw_out_of_memory() { throw OutOfMemory(current_activity()); }

void handle_out_of_memory() noexcept { std::set_new_handler(out_of_memory_new_handler); }

const char* out_of_memory_activity(const std::bad_alloc& e) noexcept {
    if (const auto* oom = dynamic_cast<const OutOfMemory*>(&e); oom && oom->activity())
        return oom->activity();
    if (const char* now = current_activity()) return now;
    return "running the command";
}

unsigned format_out_of_memory_line(char* buf, unsigned size, const char* what,
                                   unsigned long long limit) noexcept {
    if (size == 0) return 0;
    OutOfMemoryLine line{buf, buf + size - 1};  // room for the line feed
    line.put("karvo: out of memory while ");
    line.put(what);
    if (limit > 0) {
        line.put(" (the host gave it ");
        // In MiB where it is a whole number of them, as `prlimit --as=150M` and `ulimit -v` set it.
        if (limit % (1ULL << 20) == 0) {
            line.put(limit >> 20);
            line.put(" MiB");
        } else {
            line.put(limit);
            line.put(" bytes");
        }
        line.put(" of address space)");
    }
    *line.at++ = '\n';
    return static_cast<unsigned>(line.at - buf);
}

void write_out_of_memory_line(const char* what) noexcept {
    // One line, whichever thread comes first: a second failure meanwhile adds nothing.
    if (g_out_of_memory_line_taken.test_and_set()) return;
    struct rlimit as {};
    unsigned long long limit = 0;
    if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) limit = as.rlim_cur;
    const unsigned n =
        format_out_of_memory_line(g_out_of_memory_line, sizeof g_out_of_memory_line, what, limit);
    const char* p = g_out_of_memory_line;
    unsigned left = n;
    while (left > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<unsigned>(w);
    }
}

void end_run_out_of_memory(const std::bad_alloc& e) noexcept {
    write_out_of_memory_line(out_of_memory_activity(e));
    // Nothing unwinds from here: what a signal's cleanup would remove goes now.
    clean_up_where_it_stands();
    std::_Exit(1);
}

}  // namespace karvo
