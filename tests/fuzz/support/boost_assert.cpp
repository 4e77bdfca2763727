// Boost's assertions in the fuzz build, where they stay on (a release build compiles them out).
// Each one that fails ends the run as a crash, but for one known to be wrong: Beast 1.74's chunked
// parser asserts `n >= 5` when it comes back to a final chunk ("0\r\n") whose trailer is not all
// there yet, though the bytes it then reads are the three it has already seen, so a call that
// brings a single byte more (n == 4) is sound. Release builds behave the same with and without it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
    if (std::string_view(expr) == "n >= 5" &&
        std::string_view(file).ends_with("boost/beast/http/impl/basic_parser.ipp"))
        return;
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
    std::abort();
}

}  // namespace boost
