// Scratch places for unit tests: a fresh directory that goes with everything in it, and HOME
// pointed elsewhere for a while.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace karvo::test_support {

class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "karvo-test") {
        std::string templ = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class ScopedHome {
public:
    explicit ScopedHome(const std::filesystem::path& home) {
        if (const char* h = getenv("HOME")) old_ = h;
        setenv("HOME", home.c_str(), 1);
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;
    ~ScopedHome() {
        if (old_)
            setenv("HOME", old_->c_str(), 1);
        else
            unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

}  // namespace karvo::test_support
