// What every fuzz target shares. A parser of outside input may refuse it only with karvo's own
// errors (those main reports with their text) and the error type its header names for it (`Also`);
// any other exception escapes the target, and libFuzzer reports it as a crash, like a sanitizer
// finding.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace karvo::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

template <class... Also>
struct Catching;

template <>
struct Catching<> {
    template <class F>
    static void run(F& f) {
        try {
            f();
        } catch (const KarvoError&) {
        } catch (const IoError&) {
        } catch (const ChainedError&) {
        }
    }
};

template <class First, class... Rest>
struct Catching<First, Rest...> {
    template <class F>
    static void run(F& f) {
        try {
            Catching<Rest...>::run(f);
        } catch (const First&) {
        }
    }
};

template <class... Also, class F>
void refused_cleanly(F&& f) {
    Catching<Also...>::run(f);
}

// The first byte picks one of `n` parsers; the rest is the input. Lets one target cover a family
// of small readers that share a corpus.
struct Split {
    unsigned pick;
    std::string_view rest;
};
inline Split split(const std::uint8_t* data, std::size_t size, unsigned n) {
    if (size == 0) return {0, {}};
    return {static_cast<unsigned>(data[0] % n), text_of(data + 1, size - 1)};
}

// A directory of this process's own under the temporary directory, emptied for every input, for
// the readers that take a path.
class ScratchDir {
public:
    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("karvo-fuzz-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    // Empties the directory.
    void reset() const {
        for (const auto& e : std::filesystem::directory_iterator(path_)) std::filesystem::remove_all(e.path());
    }

private:
    std::filesystem::path path_;
};

}  // namespace karvo::fuzz
