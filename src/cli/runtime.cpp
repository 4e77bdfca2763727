/*
 * Decides how many parallel workers to use, from KARVO_WORKER_THREADS or from the processors the
 * process may run on. Both functions read the variable afresh through read_count, so they agree on
 * which values are valid.
 */
#include "cli/runtime.hpp"

#include <sched.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/number.hpp"

namespace karvo::cli {

namespace {

// A positive whole number ("+" and leading zeros allowed) that fits an unsigned int.
std::optional<unsigned long> read_count(std::string_view s) {
    auto r = parse_unsigned(s, UINT_MAX);
    auto* v = std::get_if<std::uint64_t>(&r);
    if (!v || *v == 0) return std::nullopt;
    return static_cast<unsigned long>(*v);
}

}  // namespace

std::optional<std::string> check_worker_threads() {
    const char* v = std::getenv("KARVO_WORKER_THREADS");
    if (!v || read_count(v)) return std::nullopt;
    return "KARVO_WORKER_THREADS must be a positive whole number, got \"" + std::string(v) + "\"";
}

// A set but unusable value such as "0" is passed over here in favour of the processor count; only
// check_worker_threads reports it.
unsigned worker_threads() {
    if (const char* v = std::getenv("KARVO_WORKER_THREADS"))
        if (auto n = read_count(v)) return static_cast<unsigned>(*n);
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return 1;
}

}  // namespace karvo::cli
