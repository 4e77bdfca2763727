/*
 * Reads the environment afresh on each call and derives the user's directories from it, with
 * home_dir as the common base, which turns to the password database only when HOME gives nothing.
 */
#include "base/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/process.hpp"

namespace karvo {

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

std::optional<std::string> home_dir() {
    if (env_nonempty("HOME")) return env_var("HOME");
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion, so the search then starts at 512 bytes. ERANGE
    // doubles the buffer until it holds at least 1 MiB, after which the look-up counts as failed.
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 512);
    for (;;) {
        passwd pw{};
        passwd* result = nullptr;
        int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') return std::nullopt;
        // pw_dir points into buf, so the text is copied before buf is freed.
        return std::string(result->pw_dir);
    }
}

std::optional<std::string> user_config_dir() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return std::string(x);
    if (auto home = home_dir()) return *home + "/.config";
    return std::nullopt;
}

std::string expand_tilde(std::string_view path) {
    if (path.empty() || path[0] != '~') return std::string(path);
    if (path.size() > 1 && path[1] != '/') return std::string(path);
    const std::optional<std::string> home = home_dir();
    if (!home || !is_valid_utf8(*home)) return std::string(path);
    // With home "/home/a", "~/x" gives "/home/a/x", and "~" alone appends nothing.
    return *home + std::string(path.substr(1));
}

}  // namespace karvo
