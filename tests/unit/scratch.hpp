// Scratch places for unit tests: a fresh directory that goes with everything in it, and HOME (or any
// variable) pointed elsewhere for a while.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

// An environment variable set for a while, then as it was.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* v = getenv(name_.c_str())) old_ = v;
        setenv(name_.c_str(), value.c_str(), 1);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

class ScopedHome : public ScopedVariable {
public:
    explicit ScopedHome(const std::filesystem::path& home) : ScopedVariable("HOME", home.string()) {}
};

}  // namespace karvo::test_support
