/*
 * Closes the owned descriptor on move assignment and destruction, ignoring errors there, while
 * `close` reports them.
 */
#include "base/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"

namespace karvo {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

void UniqueFd::close() {
    // Released first, so the destructor cannot close the same number again after a throw.
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw IoError::last_os_error();
}

}  // namespace karvo
