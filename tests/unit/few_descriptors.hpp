// A lowered limit of open descriptors, for tests that prove a walk holds a fixed few at any depth.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace karvo::test_support {

// For as long as the value lives, the process may open descriptors up to `more` above the lowest
// free one: code that held one for each level of a tree would fail with EMFILE.
class FewDescriptors {
public:
    explicit FewDescriptors(int more) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        const int lowest_free = ::open("/", O_PATH | O_CLOEXEC);
        ::close(lowest_free);
        struct rlimit few = old_;
        few.rlim_cur = static_cast<rlim_t>(lowest_free + more);
        ::setrlimit(RLIMIT_NOFILE, &few);
    }
    FewDescriptors(const FewDescriptors&) = delete;
    FewDescriptors& operator=(const FewDescriptors&) = delete;
    ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }

private:
    struct rlimit old_ {};
};

}  // namespace karvo::test_support
