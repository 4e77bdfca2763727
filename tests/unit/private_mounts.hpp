// A child process in a mount namespace of its own, for tests that bind files over others: what it
// mounts is private (no other process sees it) and goes with it. The host's files it writes through
// a mount stay written, for the parent to look at afterwards.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/error.hpp"
#include "child_answer.hpp"

namespace karvo::test_support {

// The prefix of in_private_mounts' answer where no namespace can be had (not root, say).
inline constexpr std::string_view kNoMountNamespace = "no private mount namespace here: ";

// `body` run in a child in a private mount namespace (child_answer): the text it returns, or
// "threw: <message>" for what it throws; kNoMountNamespace and the reason where the namespace cannot
// be made.
inline std::string in_private_mounts(const std::function<std::string()>& body) {
    return child_answer([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string(kNoMountNamespace) + std::strerror(errno);
        try {
            return body();
        } catch (const KarvoError& e) {
            return "threw: " + e.message();
        } catch (const IoError& e) {
            return "threw: " + e.message();
        } catch (const std::exception& e) {
            return std::string("threw: ") + e.what();
        }
    });
}

// Empty where tests may make private mount namespaces here; else why not, for GTEST_SKIP.
inline std::string why_no_private_mounts() {
    return in_private_mounts([] { return std::string(); });
}

// mount --bind `from` `onto` (a file over a file, a folder over a folder), in the caller's namespace.
inline void bind_mount(const std::filesystem::path& from, const std::filesystem::path& onto) {
    if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("mount --bind " + from.string() + " " + onto.string() + ": " +
                                 std::strerror(errno));
}

// `folder` bound over itself read-only (mount -o remount,bind,ro), as a container's read-only root:
// nothing new is made in it, and a file bound into it afterwards still takes writes.
inline void bind_read_only(const std::filesystem::path& folder) {
    bind_mount(folder, folder);
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        throw std::runtime_error("mount -o remount,bind,ro " + folder.string() + ": " + std::strerror(errno));
}

// A fresh tmpfs (another file system) on the folder `onto`.
inline void mount_tmpfs(const std::filesystem::path& onto) {
    if (::mount("karvo-test", onto.c_str(), "tmpfs", 0, "mode=0755") != 0)
        throw std::runtime_error("mount tmpfs on " + onto.string() + ": " + std::strerror(errno));
}

// Whether `path` is a mount point, as the mount table of the caller's namespace says (util-linux's
// mountpoint, not karvo's own judgement).
inline bool listed_as_mount_point(const std::filesystem::path& path) {
    return std::system(("mountpoint -q '" + path.string() + "'").c_str()) == 0;
}

}  // namespace karvo::test_support
