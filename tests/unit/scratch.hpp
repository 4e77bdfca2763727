// Scratch places for unit tests: a fresh directory that goes with everything in it, the one folder
// of a death test and its runs, and HOME (or any variable) pointed elsewhere or unset for a while.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/temporary.hpp"

namespace karvo::test_support {

// The names in the folder open at `dir`, "." and ".." left out; none when it cannot be listed.
inline std::vector<std::string> names_in_folder(int dir) {
    std::vector<std::string> names;
    DIR* listing = ::fdopendir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing == nullptr) return names;
    while (const dirent* e = ::readdir(listing)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

// Removes `path` with all it holds, whatever its depth, with two descriptors and no walk of karvo's
// own (which tests prove): the entries of each folder in the top are moved up into the top under
// new names before that folder goes, so that every entry is moved at most once. Best effort.
inline void remove_any_depth(const std::filesystem::path& path) noexcept {
    const int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) {
        ::unlink(path.c_str());
        return;
    }
    ::fchmod(top, 0700);
    std::size_t moved = 0;
    for (bool more = true; more;) {
        more = false;
        for (const std::string& name : names_in_folder(top)) {
            if (::unlinkat(top, name.c_str(), 0) == 0 || ::unlinkat(top, name.c_str(), AT_REMOVEDIR) == 0)
                continue;
            const int sub = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            ::fchmod(sub, 0700);
            for (const std::string& child : names_in_folder(sub)) {
                std::string up;
                do up = ".up-" + std::to_string(++moved);
                while (::faccessat(top, up.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0);
                if (::renameat(sub, child.c_str(), top, up.c_str()) == 0) more = true;
            }
            ::close(sub);
            if (::unlinkat(top, name.c_str(), AT_REMOVEDIR) == 0) more = true;
        }
    }
    ::close(top);
    ::rmdir(path.c_str());
}

// A fresh directory in the temporary directory (TMPDIR, else /tmp), removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "karvo-test") {
        std::string templ = (temp_dir() / (prefix + "-XXXXXX")).string();
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        // A tree deeper than a path can name (a test's of depth) is not left behind either.
        if (ec) remove_any_depth(path_);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Environment variables a test changes, put back as they were (set or unset) when the guard goes.
class SavedEnv {
public:
    SavedEnv(std::initializer_list<std::string> names) {
        for (const std::string& n : names) {
            const char* v = ::getenv(n.c_str());
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;
    ~SavedEnv() {
        for (const auto& [n, v] : saved_) put(n, v ? v->c_str() : nullptr);
    }

    // Sets `name` to `value`, or unsets it for nullptr.
    static void put(const std::string& name, const char* value) {
        value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One environment variable set (unset for nullptr) for a while, then as it was.
class ScopedVariable : public SavedEnv {
public:
    ScopedVariable(const std::string& name, const char* value) : SavedEnv{name} { put(name, value); }
    ScopedVariable(const std::string& name, const std::string& value) : ScopedVariable(name, value.c_str()) {}
};

// The one folder of a death test and of its runs. In the threadsafe style each death test runs the
// test binary again for that test alone, through the test's body from its start up to the death
// test, where the run ends (_Exit, a signal) without removing anything: a folder it made of its own
// would be left behind. The test makes the folder, `prepare`s it and names it in the environment
// variable `variable`; its runs find it there, made ready, and make nothing.
class DeathTestFolder {
public:
    explicit DeathTestFolder(const char* variable,
                             const std::function<void(const std::filesystem::path&)>& prepare = {}) {
        if (const char* given = ::getenv(variable)) {
            path_ = given;
            return;
        }
        path_ = scratch_.emplace().path();
        if (prepare) prepare(path_);
        named_.emplace(variable, path_.string());
    }
    DeathTestFolder(const DeathTestFolder&) = delete;
    DeathTestFolder& operator=(const DeathTestFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::optional<ScratchDir> scratch_;  // the test's own; its runs have none
    std::optional<ScopedVariable> named_;
    std::filesystem::path path_;
};

class ScopedHome : public ScopedVariable {
public:
    explicit ScopedHome(const std::filesystem::path& home) : ScopedVariable("HOME", home.string()) {}
};

}  // namespace karvo::test_support
