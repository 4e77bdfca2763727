// The debug bundle an operator attaches to a support request: a gzip-compressed GNU tar archive of
// the diagnostics report, the host, service and network state as the standard tools print it, the
// node's recent journal and the redacted product configuration.
//
// It leaves the host, and its name in /tmp is predictable, so it is private by construction: the
// archive is created exclusively with mode 0600 (never through a link, never reusing a file), the
// staging directory by one mkdir with mode 0700 that reuses nothing already there, under a name
// with a random part that nobody can make ahead, each staged member exclusively with mode 0600
// inside it. It is made while the host is in trouble, so every tool it runs has a time limit.
//
// Root's TMPDIR may be a folder another user can write, who can rename anything in it and plant a
// link at any name, at any moment. So the bundle is made by descriptors: the base folder is walked
// once, and from then on the staging folder, each member, the archive and the copy into --output are
// reached by the descriptors that made them, never by a name walked again. A name taken is never
// replaced: a bundle of the same second as another takes "-2", "-3" … after its stem.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/safe_dir.hpp"
#include "base/tar_writer.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"
#include "diagnostics/report.hpp"

namespace karvo::diagnostics {

// The archive as the run made it, held open: what place_bundle copies and removes.
struct MadeArchive {
    SafeDir folder;    // the base directory, as the run walked it
    std::string name;  // the archive's name there
    std::string stem;  // "karvo-debug-<ts>", which a name in --output starts from
    UniqueFd file;     // the archive, readable
};

struct DebugBundle {
    std::filesystem::path archive_path;  // <base>/karvo-debug-<ts>[-N].tar.gz
    std::uint64_t size_bytes = 0;        // 0 when the size could not be read
    std::vector<std::string> member_names;
    std::optional<MadeArchive> made{};
};

// How long one tool may run: `df -h` on a stale NFS mount or `systemctl` behind a stuck bus would
// otherwise hang the bundle for good. What it printed until then is kept, with a note.
inline constexpr std::chrono::milliseconds BUNDLE_TOOL_LIMIT{30'000};

struct BundleSetup {
    // Makes the report; null: run_diagnostics on this host.
    std::function<DiagnosticsReport(const std::optional<std::string>& node)> diagnose{};
    ClockFn clock{};  // null: the system clock
    std::chrono::milliseconds tool_limit = BUNDLE_TOOL_LIMIT;
    std::optional<std::filesystem::path> config_file{};  // null: bundle_config_path()
};

// TMPDIR when set and valid UTF-8 (an empty value makes the paths relative, in the working
// directory), else /tmp.
std::filesystem::path bundle_base_dir();
// "karvo-debug-<%Y%m%d-%H%M%S in UTC>".
std::string bundle_stem(SystemTime t);
// config.toml in the per-user configuration directory's "karvo" folder, else /etc/karvo/config.toml.
std::filesystem::path bundle_config_path();

// The three section texts; a tool that cannot be started leaves no trace, a failing one still
// gives what it printed. Never throw.
std::string collect_system_info_text(std::chrono::milliseconds limit = BUNDLE_TOOL_LIMIT);
std::string collect_service_status_text(std::chrono::milliseconds limit = BUNDLE_TOOL_LIMIT);
std::string collect_network_info_text(std::chrono::milliseconds limit = BUNDLE_TOOL_LIMIT);
// The plain-text journal of karvo-<node> for the last 24 hours, at most 1000 lines. Throws
// KarvoError::Other only when journalctl cannot be started.
std::string collect_bundle_logs(const std::string& node, std::chrono::milliseconds limit = BUNDLE_TOOL_LIMIT);
// The configuration redacted (redact_config_text); "Configuration file not found." when its
// metadata cannot be read. Throws KarvoError::Other when it exists but cannot be read as text.
std::string collect_redacted_config(const std::filesystem::path& file = bundle_config_path());

// Appends the staged file open at `staged` (read from its start, through that descriptor) as a
// member named `name`, with the file's size, permission bits, owner, group and modification time.
// Throws KarvoError::Other ("Failed to add file to archive: ").
void add_file_to_archive(tar::TarWriter& archive, int staged, const std::string& name);

// Builds the archive, in a staging folder "<stem>.<random part>" (another random part where that
// name stands, as mkdtemp does) and a hidden file beside it, which takes the first free of
// "<stem>.tar.gz", "<stem>-2.tar.gz" … when whole, by a rename that never replaces, and only while
// that name then holds the file written. Throws KarvoError::Other with the failed step's message
// ("Failed to create bundle file: <path> was replaced while it was made" for a file another user
// renamed away), or what run_diagnostics throws (an invalid node id among it, before anything is
// created). After a failure the archive stays, closed as a valid archive of the members so far, and
// so does the staging directory.
DebugBundle create_debug_bundle(const std::optional<std::string>& node, const BundleSetup& setup = {});

// Copies the archive into `dir` (never created), read through the descriptor that wrote it, under
// the first free of "<stem>.tar.gz", "<stem>-2.tar.gz" …: a hidden file of its own there (O_EXCL),
// renamed to the name with no replace (a plain rename while the name is free, where the file system
// takes neither RENAME_NOREPLACE nor hard links), and only while that name then holds the copy
// written (removed again on failure). Then the archive goes from the base directory, while its name
// there still holds it. Returns the final path, `dir` as asked joined with the name; the archive
// stays where it is when `dir` is the directory that holds it. Throws IoError (the operating
// system's message), or KarvoError::Other "Failed to create bundle file: <path> was replaced while
// it was made" for a copy another user renamed away (what the rename moved goes again), each
// ending "; the bundle stays at <archive path>": the archive is kept.
std::filesystem::path place_bundle(const DebugBundle& bundle, const std::filesystem::path& dir);

}  // namespace karvo::diagnostics
