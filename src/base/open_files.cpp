#include "base/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace karvo {

namespace {

// The kernel's default ceiling (fs.nr_open), for a hard limit of "unlimited", which setrlimit
// refuses for open files.
constexpr rlim_t DEFAULT_NR_OPEN = 1 << 20;

}  // namespace

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t old = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
    limit.rlim_cur = std::max(old, std::min(limit.rlim_max, DEFAULT_NR_OPEN));
    // Failure again leaves the old limit, which each connection that meets it reports itself.
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace karvo
