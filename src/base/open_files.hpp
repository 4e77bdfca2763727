// The process's limit on open file descriptors.
#pragma once

namespace karvo {

// Raises the soft RLIMIT_NOFILE to the hard limit, for work that holds a socket per peer at once
// (the usual soft limit of 1024 ends a fan-out to a thousand hosts with EMFILE). Leaves the limit
// as it is when it cannot be read or changed: the work then meets the old limit and reports it.
void raise_open_file_limit();

}  // namespace karvo
