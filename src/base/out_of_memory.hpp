// A host that gives karvo less memory than a step needs (`ulimit -v`, a limit on data, strict
// overcommit) is no fault of karvo's: the run ends with exit 1 and one line, "karvo: out of memory
// while <what>", and " (the host gave it <limit> of address space)" where the address space is
// limited.
//
// What the run was doing is named by the Activity in force where the allocation failed: a failed
// operator new calls the new handler set up here, which throws OutOfMemory carrying the innermost
// Activity of the calling thread, before any scope has unwound. Everything on the way out runs as on
// any failure (a staged restore removed, an update's `.new` taken away), and main prints the line;
// where nothing can unwind (a destructor that allocates, a thread's body), end_run_out_of_memory.
// Nothing here allocates: the texts are static, and the line is put together in a buffer kept from
// the start.
#pragma once

#include <new>

namespace karvo {

// Names what the calling thread does for as long as it lives; the innermost one wins. `what` is a
// static text that reads after "out of memory while " ("creating the backup").
class Activity {
public:
    explicit Activity(const char* what) noexcept;
    ~Activity();
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

private:
    friend const char* current_activity() noexcept;
    const char* what_;
    const Activity* outer_;
};

// The calling thread's innermost activity; nullptr when none is in force. A thread karvo starts
// begins with the activity of the thread that started it.
const char* current_activity() noexcept;

// What a failed allocation throws once handle_out_of_memory() is set up: a std::bad_alloc that
// carries the activity it failed in.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(const char* activity) noexcept : activity_(activity) {}
    // nullptr when no activity was in force.
    const char* activity() const noexcept { return activity_; }

private:
    const char* activity_;
};

// Throws OutOfMemory with the calling thread's activity: for memory that a library could not get
// (its own allocator reported it), which no new handler sees.
[[noreturn]] void throw_out_of_memory();

// Sets the new handler and keeps the line's buffer: once, first thing in main.
void handle_out_of_memory() noexcept;

// The activity an out-of-memory failure names: the one it carries, else the calling thread's
// current one, else "running the command".
const char* out_of_memory_activity(const std::bad_alloc& e) noexcept;

// Writes "karvo: out of memory while <what>[ (the host gave it <limit> of address space)]" and a
// line feed to standard error, without allocating.
void write_out_of_memory_line(const char* what) noexcept;

// For an out-of-memory failure that nothing can take (a thread's body let it out, a destructor met
// it): the line, the cleanup a signal would make (clean_up_where_it_stands), then the end of the
// process with status 1.
[[noreturn]] void end_run_out_of_memory(const std::bad_alloc& e) noexcept;

// The line's text for `what` and the address-space limit `limit` (0: none), in `buf` of `size`
// bytes, cut to fit; its length. For the line above and its tests.
unsigned format_out_of_memory_line(char* buf, unsigned size, const char* what,
                                   unsigned long long limit) noexcept;

}  // namespace karvo
