#include "diagnostics/bundle.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/bounded_read.hpp"
#include "base/byte_stream.hpp"
#include "base/cleanup.hpp"
#include "base/copy.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/gzip_writer.hpp"
#include "base/log.hpp"
#include "base/out_of_memory.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/safe_dir.hpp"
#include "base/temporary.hpp"
#include "base/tree_walk.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "diagnostics/redaction.hpp"

namespace stdfs = std::filesystem;

namespace karvo::diagnostics {

namespace {

constexpr std::string_view kBundleLog = "karvo_diagnostics::bundle";
constexpr int kGzipLevel = 6;

// A tool's output as the sections take it, or nothing when it could not be started.
struct ToolOutput {
    std::string out;
    std::string err;
    // The line that says the tool was stopped at its limit, empty when it ended by itself.
    std::string note;
};

std::optional<ToolOutput> run_tool(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    const Command cmd{.argv = std::move(argv), .timeout = limit};
    Output o;
    try {
        o = run(cmd);
    } catch (const OutputTooLarge& e) {
        // It ran: its section says what became of its output, as for one stopped at its limit.
        log::warn(kBundleLog, fmt::format("{}: {}", display_argv(cmd.argv), e.message()));
        return ToolOutput{{}, {}, fmt::format("(output larger than {} MiB, not kept)\n", CAPTURE_LIMIT >> 20)};
    } catch (const IoError& e) {
        log::debug(kBundleLog, fmt::format("{} not run: {}", display_argv(cmd.argv), e.message()));
        return std::nullopt;
    }
    ToolOutput t{utf8_lossy(o.out), utf8_lossy(o.err), {}};
    if (o.timed_out) {
        log::warn(kBundleLog, stopped_at_limit(cmd));
        t.note = fmt::format("(timed out after {})\n", limit_text(limit));
    }
    return t;
}

// The note goes on a line of its own, after whatever the tool managed to print.
void append_with_note(std::string& text, const std::string& output, const std::string& note) {
    text += output;
    if (note.empty()) return;
    if (!output.empty() && output.back() != '\n') text += '\n';
    text += note;
}

struct LabelledTool {
    std::string_view label;
    std::vector<std::string> argv;
};

std::string labelled_section(std::string_view title, const std::vector<LabelledTool>& tools,
                             std::chrono::milliseconds limit) {
    std::string text = fmt::format("=== {} ===\n\n", title);
    for (const LabelledTool& tool : tools) {
        const std::optional<ToolOutput> o = run_tool(tool.argv, limit);
        if (!o) continue;
        text += tool.label;
        append_with_note(text, o->out, o->note);
        text += '\n';
    }
    return text;
}

// Creates the member `name` in the staging folder (it did not exist, never through a link, private
// to this user) and writes it; the descriptor, open for reading too, is what the archive reads.
UniqueFd write_member(const SafeDir& staging, const std::string& name, std::string_view data,
                      std::string_view prefix) {
    try {
        UniqueFd fd = staging.open_at(name, O_RDWR | O_CREAT | O_EXCL, 0600);
        write_fd(fd.get(), data);
        return fd;
    } catch (const IoError& e) {
        throw KarvoError::other(std::string(prefix) + e.message());
    }
}

class StagedReader : public tar::MemberReader {
public:
    explicit StagedReader(int fd) : fd_(fd) {}
    std::size_t read_at(char* buf, std::size_t size, std::uint64_t offset) override {
        for (;;) {
            const ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw IoError::last_os_error();
        }
    }

private:
    int fd_;
};

// The archive under construction in the file open at `fd`, which the caller holds: gzip and tar
// over it. Whatever ends the run early, the archive is closed as a valid one holding the members
// so far. Throws IoError "cannot start a thread: <error>" when its compression has no thread.
class ArchiveFile {
public:
    explicit ArchiveFile(int fd)
        : fd_(fd), file_(fd), gzip_(file_, GzipOptions{.workers = 1, .level = kGzipLevel}), tar_(gzip_) {}
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile() {
        if (finished_) return;
        try {
            tar_.finish();
        } catch (const std::exception& e) {
            // The run is failing already with an error of its own, which is the one reported.
            log::debug(kBundleLog, fmt::format("archive left unfinished: {}", e.what()));
        }
    }

    tar::TarWriter& tar() { return tar_; }

    // The two zero blocks, the end of the gzip stream, and the bytes on disk before the file takes
    // its name: a failure of any of them leaves an archive that no reader takes whole, so each is
    // reported.
    void finish() {
        finished_ = true;
        try {
            tar_.finish();
            if (::fsync(fd_) != 0) throw IoError::last_os_error();
        } catch (const IoError& e) {
            throw KarvoError::other("Failed to finalize archive: " + e.message());
        }
    }

    // The same without a word of failure, for a run that is failing already: whether the archive
    // is whole.
    bool end_quietly() noexcept {
        if (finished_) return false;
        finished_ = true;
        try {
            tar_.finish();
            return ::fsync(fd_) == 0;
        } catch (...) {
            return false;
        }
    }

private:
    int fd_;
    FdSink file_;
    ParallelGzipSink gzip_;
    tar::TarWriter tar_;
    bool finished_ = false;
};

}  // namespace

stdfs::path bundle_base_dir() {
    const std::optional<std::string> tmpdir = env_var("TMPDIR");
    if (tmpdir && is_valid_utf8(*tmpdir)) return stdfs::path(*tmpdir);
    return "/tmp";
}

namespace {

// A bundle's names, and the shapes a sweep knows them by, are made of these.
constexpr std::string_view kStemPrefix = "karvo-debug-";
constexpr std::string_view kArchiveSuffix = ".tar.gz";

// The prefix of the hidden archive a bundle is built in, before create_unique_file's random part.
std::string hidden_archive_prefix(const std::string& stem) { return fmt::format(".{}{}.", stem, kArchiveSuffix); }

// The shape of a name made of a bundle's stem: `before`, the stem (its date and time as digits),
// then `after`.
TemporaryShape stem_shape(TemporaryKind kind, std::string_view before, std::string_view after) {
    return std::move(TemporaryShape(kind).text(before).text(kStemPrefix).digits(8).text("-").digits(6).text(after));
}

// The prefix of a bundle's staging folder, before create_unique_folder's random part.
std::string staging_prefix(const std::string& stem) { return stem + "."; }

// The shape of the hidden archive, in the base directory and in --output alike.
TemporaryShape hidden_archive_shape() {
    return std::move(stem_shape(TemporaryKind::File, ".", std::string(kArchiveSuffix) + ".").random());
}

// What bundles killed on the way left in the base directory: their hidden archives, the locks on
// their names that earlier versions took (FileLock's ".<name>.lock", empty as FileLock makes it: no
// later run takes a name of a second gone by), and their staging folders: the stem and a random
// part, or, as earlier versions named them, "-N" after the stem or not, known from an operator's
// unpacked bundle of the same name by their marker.
void sweep_killed_bundles(const SafeDir& base) {
    const std::string archive = std::string(kArchiveSuffix);
    sweep_stale_temporaries(base.fd(), base.path(),
                            {hidden_archive_shape(), stem_shape(TemporaryKind::File, ".", archive + ".lock"),
                             std::move(stem_shape(TemporaryKind::Folder, "", ".").random()),
                             stem_shape(TemporaryKind::Folder, "", ""),
                             std::move(stem_shape(TemporaryKind::Folder, "", "-").any())});
}

// Gives the finished file `hidden` of `folder`, open at `fd`, the first free name of its stem, and
// returns that name and whether it holds the file written. The hidden name
// is another user's to rename in a folder they may write: what the rename moved must be the file
// written (a link to a file of root's would otherwise be named the bundle), else it goes again,
// removed as itself, never followed, and only while the name holds what the rename moved. Throws
// IoError for a rename that fails.
struct MadeName {
    std::string name;
    bool holds_file = false;
};

MadeName name_made_file(const SafeDir& folder, const std::string& hidden, int fd, const std::string& stem) {
    std::optional<FileId> moved;
    const std::string name = take_numbered_name(stem, kArchiveSuffix, [&](const std::string& n) {
        const std::optional<struct stat> there = folder.stat(hidden);
        moved = there ? std::optional<FileId>(file_id(*there)) : std::nullopt;
        return folder.rename_while_free(hidden, n);
    });
    if (names_file(folder.fd(), name, fd)) return {name, true};
    const std::optional<struct stat> now = folder.stat(name);
    if (moved && now && file_id(*now) == *moved) {
        try {
            folder.remove(name);
        } catch (const IoError& e) {
            log::debug(kBundleLog,
                       fmt::format("{} left: {}", utf8_lossy((folder.path() / name).native()), e.message()));
        }
    }
    return {name, false};
}

std::string replaced_text(const SafeDir& folder, const std::string& name) {
    return fmt::format("Failed to create bundle file: {} was replaced while it was made",
                       utf8_lossy((folder.path() / name).native()));
}

// The archive in the base directory, named as name_made_file names it. Throws KarvoError::Other.
std::string name_archive(const SafeDir& base, const std::string& hidden, int fd, const std::string& stem) {
    MadeName made;
    try {
        made = name_made_file(base, hidden, fd, stem);
    } catch (const IoError& e) {
        throw KarvoError::other("Failed to create bundle file: " + e.message());
    }
    if (!made.holds_file) throw KarvoError::other(replaced_text(base, made.name));
    return made.name;
}

// The staging folder: "<stem>.<random part>", made and marked as a temporary by
// create_unique_folder (a name taken is tried again with another), open (readable, for the
// registry's lock), its marker beside the members, never archived. No other user can make every
// name it may take, as one could the numbered names of a second.
struct Staging {
    std::string name;
    UniqueFd fd;
    HeldTemporary held;
};

// The staging folder removed through its descriptor; what stays (a mount point in it, say) is no
// failure of the run.
void remove_staging(const SafeDir& base, const Staging& s) noexcept {
    try {
        if (!remove_held_folder(base.fd(), s.name, s.fd.get(), base.path() / s.name))
            log::debug(kBundleLog, "staging directory moved away; emptied where it lies");
    } catch (const std::exception& e) {
        log::debug(kBundleLog, fmt::format("staging directory left: {}", e.what()));
    }
}

Staging make_staging(const SafeDir& base, const std::string& stem) {
    try {
        CreatedFolder made = create_unique_folder_at(base.fd(), base.path(), staging_prefix(stem));
        return {made.path.filename().native(), std::move(made.fd), std::move(made.held)};
    } catch (const IoError& e) {
        throw KarvoError::other("Failed to create temp dir: " + e.message());
    }
}

}  // namespace

std::string bundle_stem(SystemTime t) { return std::string(kStemPrefix) + format_utc(t, "%Y%m%d-%H%M%S"); }

stdfs::path bundle_config_path() {
    if (const std::optional<std::string> dir = user_config_dir())
        return stdfs::path(*dir) / "karvo" / "config.toml";
    return "/etc/karvo/config.toml";
}

std::string collect_system_info_text(std::chrono::milliseconds limit) {
    return labelled_section("System Information",
                            {
                                {"uname -a:\n", {"uname", "-a"}},
                                {"\nlsb_release -a:\n", {"lsb_release", "-a"}},
                                {"\nfree -h:\n", {"free", "-h"}},
                                {"\ndf -h:\n", {"df", "-h"}},
                                {"\nuptime:\n", {"uptime"}},
                            },
                            limit);
}

std::string collect_network_info_text(std::chrono::milliseconds limit) {
    return labelled_section("Network Information",
                            {
                                {"ip addr:\n", {"ip", "addr"}},
                                {"\nss -tlnp (listening ports):\n", {"ss", "-tlnp"}},
                                {"\nss -tnp (connections):\n", {"ss", "-tnp"}},
                            },
                            limit);
}

std::string collect_service_status_text(std::chrono::milliseconds limit) {
    std::string text = "=== Service Status ===\n\n";
    for (const char* unit : {"karvo-validator", "karvo-prover", "karvo-client", "radicle-node"}) {
        const std::optional<ToolOutput> o = run_tool({"systemctl", "status", unit, "--no-pager"}, limit);
        if (!o) continue;
        text += fmt::format("--- {} ---\n", unit);
        text += o->out;
        append_with_note(text, o->err, o->note);
        text += "\n\n";
    }
    return text;
}

std::string collect_bundle_logs(const std::string& node, std::chrono::milliseconds limit) {
    const Activity activity("reading the node's journal");
    const std::optional<ToolOutput> o = run_tool(
        {"journalctl", "-u", "karvo-" + node, "--since", "24 hours ago", "--no-pager", "-n", "1000"}, limit);
    if (!o) throw KarvoError::other("journalctl could not be started");
    std::string text;
    append_with_note(text, o->out, o->note);
    return text;
}

std::string collect_redacted_config(const stdfs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "Configuration file not found.";
    std::string text;
    try {
        text = read_config_file(file);
    } catch (const IoError& e) {
        log::debug(kBundleLog, fmt::format("{} left out: {}", utf8_lossy(file.native()), e.message()));
        throw KarvoError::other("Failed to read config: " + e.message());
    }
    return redact_config_text(text);
}

void add_file_to_archive(tar::TarWriter& archive, int staged, const std::string& name) {
    try {
        struct stat st {};
        if (::fstat(staged, &st) != 0) throw IoError::last_os_error();
        const tar::Member member = tar::Member::of_file(name, st);
        StagedReader reader(staged);
        archive.add_file(member, reader);
    } catch (const IoError& e) {
        throw KarvoError::other("Failed to add file to archive: " + e.message());
    }
}

DebugBundle create_debug_bundle(const std::optional<std::string>& node, const BundleSetup& setup) {
    const Activity activity("making the debug bundle");
    // The id becomes a unit name: checked before anything is created.
    if (node) config::validate_node_id(*node);

    const SystemTime now = read_clock(setup.clock);
    const std::string stem = bundle_stem(now);
    DebugBundle bundle;
    const stdfs::path base_path = bundle_base_dir();
    // Walked once; everything after works by this descriptor and those it gives.
    std::optional<SafeDir> opened;
    try {
        opened.emplace(SafeDir::open(base_path.empty() ? stdfs::path(".") : base_path));
    } catch (const IoError& e) {
        throw KarvoError::other("Failed to create bundle file: " + e.message());
    }
    const SafeDir& base = *opened;
    sweep_killed_bundles(base);
    // The archive is built under a hidden name and takes its own only when whole: one cut short (a
    // full disk, a kill) must not pass for a bundle.
    CreatedFile hidden;
    try {
        hidden = create_unique_file_at(base.fd(), base.path(), hidden_archive_prefix(stem), O_RDWR);
    } catch (const IoError& e) {
        throw KarvoError::other("Failed to create bundle file: " + e.message());
    }
    const std::string hidden_name = hidden.path.filename().native();
    UniqueFd file(hidden.fd);
    std::optional<ArchiveFile> archive;
    std::optional<Staging> staging;
    try {
        archive.emplace(file.get());
        staging.emplace(make_staging(base, stem));
        const SafeDir staged = SafeDir::of_descriptor(staging->fd.get(), base.path() / staging->name);

        auto add = [&](const std::string& name, std::string_view data, std::string_view prefix) {
            const UniqueFd member = write_member(staged, name, data, prefix);
            add_file_to_archive(archive->tar(), member.get(), name);
            bundle.member_names.push_back(name);
        };

        const DiagnosticsReport report = setup.diagnose ? setup.diagnose(node) : run_diagnostics(node);
        add("diagnostics.json", report_to_json(report), "Failed to write diagnostics: ");
        add("system-info.txt", collect_system_info_text(setup.tool_limit), "Failed to write system info: ");
        if (node) {
            std::optional<std::string> logs;
            try {
                logs = collect_bundle_logs(*node, setup.tool_limit);
            } catch (const KarvoError& e) {
                log::debug(kBundleLog, "logs.txt left out: " + e.detail());
            }
            if (logs) add("logs.txt", *logs, "Failed to write logs: ");
        }
        std::optional<std::string> config;
        try {
            config = collect_redacted_config(setup.config_file ? *setup.config_file : bundle_config_path());
        } catch (const KarvoError& e) {
            log::debug(kBundleLog, "config.txt left out: " + e.detail());
        }
        if (config) add("config.txt", *config, "Failed to write config: ");
        add("services.txt", collect_service_status_text(setup.tool_limit), "Failed to write service status: ");
        add("network.txt", collect_network_info_text(setup.tool_limit), "Failed to write network info: ");

        archive->finish();
        bundle.archive_path = base_path / name_archive(base, hidden_name, file.get(), stem);
        hidden.held.release();
    } catch (...) {
        // A failed step leaves what was gathered: a valid archive beside its staging folder. One that
        // cannot be ended whole (a full disk) goes, with its staging folder: no part of a bundle is
        // left to pass for one, nor to fill the disk further; nor is a file that never had one.
        bool kept = false;
        if (archive && archive->end_quietly()) {
            try {
                name_archive(base, hidden_name, file.get(), stem);
                kept = true;
            } catch (const KarvoError& e) {
                log::debug(kBundleLog, "archive of the failed run not kept: " + e.detail());
            }
        }
        if (!kept) {
            if (names_file(base.fd(), hidden_name, file.get())) ::unlinkat(base.fd(), hidden_name.c_str(), 0);
            if (staging) remove_staging(base, *staging);
        }
        throw;
    }

    remove_staging(base, *staging);

    struct stat st {};
    bundle.size_bytes = ::fstat(file.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    bundle.made =
        MadeArchive{std::move(*opened), bundle.archive_path.filename().native(), stem, std::move(file)};
    return bundle;
}

stdfs::path place_bundle(const DebugBundle& bundle, const stdfs::path& dir) {
    if (!bundle.made) throw IoError::from_errno(EBADF);
    const MadeArchive& made = *bundle.made;
    // Whatever fails, the bundle itself is whole where it was made: the operator is told where.
    const std::string kept = "; the bundle stays at " + utf8_lossy(bundle.archive_path.native());
    std::optional<SafeDir> opened;
    CreatedFile hidden;
    UniqueFd copy;
    MadeName placed;
    try {
        opened.emplace(SafeDir::open(dir));
        const SafeDir& dest = *opened;
        struct stat dest_st {};
        struct stat holder_st {};
        if (::fstat(dest.fd(), &dest_st) != 0 || ::fstat(made.folder.fd(), &holder_st) != 0)
            throw IoError::last_os_error();
        // The copy would be the archive itself, reached another way (a bind mount, root's link):
        // it stays, under the path asked for.
        if (dest_st.st_dev == holder_st.st_dev && dest_st.st_ino == holder_st.st_ino)
            return dir / bundle.archive_path.filename();

        // From the file written, whatever its name in the base directory holds by now: a hidden file
        // of its own in the destination (O_EXCL), written and synced, then named as the archive is
        // named in the base directory, and only while that name then holds the copy.
        sweep_stale_temporaries(dest.fd(), dest.path(), {hidden_archive_shape()});
        hidden = create_unique_file_at(dest.fd(), dest.path(), hidden_archive_prefix(made.stem), O_RDWR);
        copy = UniqueFd(hidden.fd);
        const std::string hidden_name = hidden.path.filename().native();
        try {
            if (::lseek(made.file.get(), 0, SEEK_SET) != 0) throw IoError::last_os_error();
            copy_fd_bounded(made.file.get(), copy.get(), MAX_BINARY_FILE_BYTES, bundle.archive_path);
            if (::fsync(copy.get()) != 0) throw IoError::last_os_error();
            placed = name_made_file(dest, hidden_name, copy.get(), made.stem);
        } catch (...) {
            if (names_file(dest.fd(), hidden_name, copy.get())) ::unlinkat(dest.fd(), hidden_name.c_str(), 0);
            throw;
        }
        hidden.held.release();
        dest.sync();
    } catch (const IoError& e) {
        throw IoError::custom(e.message() + kept);
    }
    if (!placed.holds_file) throw KarvoError::other(replaced_text(*opened, placed.name) + kept);
    // Only the file written goes from the base directory, never what another user put at its name.
    try {
        if (names_file(made.folder.fd(), made.name, made.file.get())) made.folder.remove(made.name);
    } catch (const IoError& e) {
        throw IoError::custom(e.message() + "; the bundle is at " + utf8_lossy((dir / placed.name).native()) +
                              " and stays at " + utf8_lossy(bundle.archive_path.native()));
    }
    return dir / placed.name;
}

}  // namespace karvo::diagnostics
