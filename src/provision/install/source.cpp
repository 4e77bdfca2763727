/*
 * Builds each repository of SOURCE_REPOS on this host and puts its executable into the configured
 * bin folder. For each row in turn, install_from_source clones into a subfolder of one build
 * folder, compiles there, then copies the result out; each step relies on what the one before left
 * on disk. A program that runs and fails becomes an Installation error with its standard error in
 * the text. Only two failures are recovered from: a Radicle clone gives way to git, and a copy
 * refused for lack of permission is done again as root.
 */
#include "provision/install/source.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>

#include "base/bounded_read.hpp"
#include "base/copy.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/printable.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/safe_dir.hpp"
#include "base/temporary.hpp"
#include "config/config.hpp"
#include "provision/install/binary.hpp"
#include "provision/install/steps.hpp"
#include "ui/output.hpp"

namespace karvo::provision {

namespace {

using steps::run_as_root;
using steps::run_program;
using steps::stderr_of;

namespace stdfs = std::filesystem;
using config::settings::SourceRepo;

constexpr std::string_view kSourceLog = "karvo_install::source";

// No result from the probe and an unsuccessful exit both count as unusable. A yes says only that
// the program answers, so the clone itself may still fail.
bool radicle_usable() {
    const auto o = run_probe({.argv = {"rad", "--version"}, .timeout = QUERY_LIMIT}, kSourceLog);
    return o && o->status.success();
}

std::string quoted(const stdfs::path& p) { return debug_quote(p.string()); }

}  // namespace

std::optional<std::string> source_git_base() {
    auto base = env_var(config::settings::SOURCE_GIT_BASE_ENV);
    if (!base || base->empty()) return std::nullopt;
    // git would take it for an option ("--upload-pack=…" runs a program of the caller's choosing).
    if (base->front() == '-')
        throw KarvoError::config(std::string(config::settings::SOURCE_GIT_BASE_ENV) +
                                 " is not a repository address: " + debug_quote(*base));
    while (base->size() > 1 && base->back() == '/') base->pop_back();
    // The loop stops at one character: "/srv/git//" becomes "/srv/git", while "/" alone stays as
    // it is.
    return base;
}

// The environment is read on each call, and clone_repository calls this only on its git path, so a
// refused base does not stop a Radicle clone that works.
std::string git_url(const SourceRepo& row) {
    const auto base = source_git_base();
    if (!base) return std::string(row.git_url);
    // A base of "/srv/git" and a row named "node" give "/srv/git/node.git"; the row's own URL is
    // then unused.
    return fmt::format("{}/{}.git", *base, row.name);
}

// The parent of dir must exist: the cleanup between the two attempts opens it and removes dir by
// its last component.
void clone_repository(const SourceRepo& row, const stdfs::path& dir) {
    if (radicle_usable()) {
        log::debug(kSourceLog, fmt::format("Attempting Radicle clone for {}", row.name));
        std::optional<KarvoError> failure;
        try {
            const Output o = run(
                Command{.argv = {"rad", "clone", std::string(row.radicle_id), "--no-confirm", dir.string()}});
            if (o.status.success()) {
                ui::print_list_item("Source", "Radicle");
                return;
            }
            // Kept rather than thrown, so that a clone that ran and failed and one that hit an IO
            // error share the cleanup and the git attempt below.
            failure = KarvoError::installation("Radicle clone failed: " + stderr_of(o));
        } catch (const IoError& e) {
            failure = KarvoError::io(e);
        }
        // failure is set on both ways to this line, since a successful clone has already returned.
        log::warn(kSourceLog, "Radicle clone failed, falling back to Git: " + failure->message());
        // git refuses a folder that is not empty: what the failed clone left goes first.
        io_as_karvo([&] { SafeDir::open(dir.parent_path()).remove_tree(dir.filename().native()); });
    }
    ui::print_list_item("Source", "Git");
    // Watched work without a limit: git and its ssh stay in karvo's group while there is a
    // terminal, so a question there (ssh's about a host key, a login) reaches the operator.
    const Output o = run_program({.argv = {"git", "clone", "--depth", "1", git_url(row), dir.string()}});
    if (!o.status.success()) throw KarvoError::installation("Git clone failed: " + stderr_of(o));
}

// The result is tuned to the building processor and may not run on an older one. Incremental data
// would serve no later build, as each run clones afresh.
void build_component(const stdfs::path& dir) {
    const Output o = run_program({.argv = {"cargo", "build", "--release"},
                                  .env = {{"CARGO_INCREMENTAL", "0"}, {"RUSTFLAGS", "-C target-cpu=native"}},
                                  .cwd = dir.string()});
    if (!o.status.success()) throw KarvoError::installation("Cargo build failed: " + stderr_of(o));
}

void install_built_binary(const stdfs::path& dir, std::string_view binary) {
    const stdfs::path built = dir / "target" / "release" / binary;
    const stdfs::path dest = config::Paths::make().bin_dir / binary;
    struct stat st {};
    // A successful build need not have made an executable of this name. The status also supplies
    // the mode for the copy.
    if (::stat(built.c_str(), &st) != 0)
        throw KarvoError::installation("Binary not found at " + quoted(built));
    try {
        // The mask keeps the permission bits alone: 0100755 becomes 0755, and a set-user-ID bit is
        // dropped.
        copy_file_atomic(built, dest, st.st_mode & 0777, MAX_BINARY_FILE_BYTES);
    } catch (const IoError& e) {
        // As for a downloaded binary: sudo only for missing permission, and any other failure
        // names the file it met.
        if (!sudo_may_help(e)) throw KarvoError::io_in_context("Failed to write " + quoted(dest) + ": ", e);
        log::debug(kSourceLog, fmt::format("Copy to {} failed: {}", quoted(dest), e.message()));
        ui::print_step("Installing binary (requires sudo)...");
        const Output cp = run_as_root({.argv = {"cp", "-f", built.string(), dest.string()}});
        if (!cp.status.success())
            throw KarvoError::installation("Failed to install binary: " + stderr_of(cp));
        // cp leaves the mode of an existing destination as it was, so the execute bit is set
        // separately.
        const Output chmod = run_as_root({.argv = {"chmod", "+x", dest.string()}});
        if (!chmod.status.success())
            throw KarvoError::installation("Failed to set permissions: " + stderr_of(chmod));
    }
    log::debug(kSourceLog, fmt::format("Installed {} to {}", binary, quoted(dest)));
}

void install_from_source() {
    ui::print_header("Building from Source");
    // Lives until the function ends, since every clone and build lies beneath it. Executables
    // installed before a later row fails stay in place.
    const TempDir build = io_as_karvo([] { return TempDir("build"); });
    log::info(kSourceLog, "Using build directory: " + quoted(build.path()));
    for (const SourceRepo& row : config::settings::SOURCE_REPOS) {
        ui::print_step(fmt::format("Building {}...", row.name));
        const stdfs::path repo = build.path() / row.name;
        clone_repository(row, repo);
        ui::print_step("Compiling (this may take a while)...");
        build_component(repo);
        install_built_binary(repo, row.binary);
        ui::print_success(fmt::format("{} built and installed successfully", row.name));
    }
    ui::print_success("Source build complete");
}

}  // namespace karvo::provision
