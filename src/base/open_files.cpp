#include "base/open_files.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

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

std::size_t descriptors_left(std::size_t reserve) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return SIZE_MAX;
    std::size_t open = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++open;
    }
    ::closedir(d);
    // The listing's own descriptor is among those counted.
    if (open > 0) --open;
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    return soft > open + reserve ? soft - open - reserve : 0;
}

}  // namespace karvo
