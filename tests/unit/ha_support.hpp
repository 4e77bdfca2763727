// What the HA unit tests share: a scratch directory, saved environment variables, and the fake
// platform programs of tests/fakes on PATH with their call log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "scratch.hpp"

namespace karvo::ha::testing {

// Puts fakes of exactly `progs` first on PATH (wrappers over tests/fakes/lib/fake.sh in
// <dir>/bin), answering from <dir>/scenario and logging into <dir>/calls.log. A program not named
// here would be the host's own.
inline void put_fakes_first(const std::filesystem::path& dir, std::initializer_list<const char*> progs) {
    // ASSERT_NE leaves only this function: with the variable unset, PATH stays as it was and the
    // caller runs on with a failure recorded.
    const char* fakes = std::getenv("KARVO_TEST_FAKES");
    ASSERT_NE(fakes, nullptr) << "KARVO_TEST_FAKES is set by CTest";
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    for (const char* p : progs) {
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before it gets its execute bit.
        std::ofstream(bin / p, std::ios::binary)
            << std::string("#!/bin/bash\nsource \"") + fakes + "/lib/fake.sh\" " + p + " \"$@\"\n";
        std::filesystem::permissions(bin / p, std::filesystem::perms::owner_all);
    }
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("KARVO_FAKE_LOG", (dir / "calls.log").c_str(), 1);
    setenv("KARVO_FAKE_SCENARIO", (dir / "scenario").c_str(), 1);
    std::filesystem::create_directories(dir / "scenario");
}

// Derived fixtures that override SetUp call this one first: it fills dir_ and records the
// environment before use_fakes changes it.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.emplace("karvo-ha-unit").path();
        for (const char* n : {"HOME", "XDG_CONFIG_HOME", "PATH", "KARVO_FAKE_LOG", "KARVO_FAKE_SCENARIO"}) {
            const char* v = std::getenv(n);
            // The value is copied because setenv may invalidate getenv's pointer; nullopt keeps an
            // unset variable apart from an empty one.
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    void TearDown() override {
        // A variable that was unset is removed again, not left as an empty string.
        for (const auto& [n, v] : saved_) v ? setenv(n, v->c_str(), 1) : unsetenv(n);
        scratch_.reset();
    }

    const std::filesystem::path& dir() const { return dir_; }

    // A file that is missing gives the empty string, the same as an empty one.
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    // put_fakes_first in the scratch directory.
    void use_fakes(std::initializer_list<const char*> progs) { put_fakes_first(dir_, progs); }
    // A later answer for the same program replaces the earlier one, since write truncates each
    // file.
    void answer(const std::string& prog, const std::string& out, const std::string& err, int status) {
        const auto d = dir_ / "scenario" / prog;
        write(d / "stdout", out);
        write(d / "stderr", err);
        write(d / "status", std::to_string(status) + "\n");
    }
    // Each log line is one JSON array, the program's name first, in the order of the calls. No log
    // gives no calls; a line that is not such an array throws.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::istringstream lines(read(dir_ / "calls.log"));
        for (std::string line; std::getline(lines, line);)
            out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
        return out;
    }

private:
    std::optional<test_support::ScratchDir> scratch_;
    std::filesystem::path dir_;
    // The bare pointers are the string literals of SetUp, which outlive the fixture.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace karvo::ha::testing
