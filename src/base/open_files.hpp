// The process's limit on open file descriptors.
#pragma once

#include <cstddef>

namespace karvo {

// Raises the soft RLIMIT_NOFILE to the hard limit, for work that holds a socket per peer at once
// (the usual soft limit of 1024 ends a fan-out to a thousand hosts with EMFILE). Leaves the limit
// as it is when it cannot be read or changed: the work then meets the old limit and reports it.
void raise_open_file_limit();

// How many more descriptors the process may open now: the soft RLIMIT_NOFILE less those open (as
// /proc/self/fd lists them) and `reserve`, 0 when nothing is left. SIZE_MAX when there is no limit,
// or when it or the open ones cannot be read: the work then meets the limit and reports it.
std::size_t descriptors_left(std::size_t reserve);

}  // namespace karvo
