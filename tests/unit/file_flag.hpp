// An attribute flag of a file or folder (chattr +i: FS_IMMUTABLE_FL, chattr +a: FS_APPEND_FL) set for
// as long as the guard lives, and taken off again when it goes, a failed assertion's return
// included, so that the scratch folder can go too. Where the file system takes no such flag (a tmpfs
// of an older kernel, an overlay), refused() says why, for the test to skip those cases and say so.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace karvo::test_support {

class FileFlag {
public:
    FileFlag(const std::filesystem::path& path, int flag) : path_(path), flag_(flag) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        int flags = 0;
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
            refused_ = why(errno);
            return;
        }
        flags |= flag_;
        if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) refused_ = why(errno);
    }
    FileFlag(const FileFlag&) = delete;
    FileFlag& operator=(const FileFlag&) = delete;
    ~FileFlag() {
        if (fd_ < 0) return;
        int flags = 0;
        if (refused_.empty() && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~flag_;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd_);
    }

    // Empty where the flag is set; else why the file system refused it.
    const std::string& refused() const { return refused_; }

private:
    std::string why(int err) const {
        return "the file system of " + path_.string() + " refuses the attribute (chattr " +
               (flag_ == FS_APPEND_FL ? "+a" : "+i") + "): " + std::strerror(err);
    }

    std::filesystem::path path_;
    int flag_;
    int fd_ = -1;
    std::string refused_;
};

}  // namespace karvo::test_support
