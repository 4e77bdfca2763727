// Scratch places for unit tests: a fresh directory that goes with everything in it, the one folder
// of a death test and its runs, and HOME (or any variable) pointed elsewhere for a while.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/fs.hpp"

namespace karvo::test_support {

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
