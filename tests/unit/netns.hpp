// A network namespace of the test's own: the calling thread moves into a fresh one with only a
// loopback interface (up, 127.0.0.1 and ::1), and back when the value goes. Fixed ports cannot
// collide with anything else on the machine there, and nothing outside is reachable.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace karvo::test_support {

class FreshNetns {
public:
    FreshNetns() {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            why_ = std::string("no network namespace here: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
            why_ = std::string("cannot read lo: ") + std::strerror(errno);
        } else {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
            if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
                why_ = std::string("cannot bring lo up: ") + std::strerror(errno);
        }
        if (fd >= 0) ::close(fd);
    }
    FreshNetns(const FreshNetns&) = delete;
    FreshNetns& operator=(const FreshNetns&) = delete;
    ~FreshNetns() {
        if (entered_) ::setns(home_, CLONE_NEWNET);
        if (home_ >= 0) ::close(home_);
    }
    // Empty when the namespace is ready; else why not (the test skips).
    const std::string& why_not() const { return why_; }

private:
    int home_ = -1;
    bool entered_ = false;
    std::string why_;
};

}  // namespace karvo::test_support
