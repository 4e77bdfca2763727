#include "provision/keys.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "ui/output.hpp"

namespace karvo::provision {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "karvo_wizard::keys";

constexpr std::size_t kMaxAddressBytes = 64 * 1024;
constexpr auto kProbeTimeout = std::chrono::seconds(30);
constexpr auto kKeygenTimeout = std::chrono::minutes(5);

std::string text_of(const fs::path& p) { return utf8_lossy(p.native()); }

// Copies each present key file of `from` into `to`; returns how many. An import logs each copy.
std::size_t copy_key_files(const fs::path& from, const fs::path& to, bool log_copies) {
    std::size_t copied = 0;
    for (std::string_view name : kNodeKeyFiles) {
        const fs::path source = from / name;
        if (!key_file_present(source)) continue;
        const fs::path target = to / name;
        io_as_karvo([&] { copy_secret_file(source, target, MAX_KEY_FILE_BYTES); });
        if (log_copies) log::debug(kLog, fmt::format("Copied {} to {}", text_of(source), text_of(target)));
        ++copied;
    }
    return copied;
}

// Runs one ossinet step to its end. Throws KarvoError: Io when it cannot be started, KeyManagement
// "<failure>: <standard error>" when it fails.
void run_ossinet(std::vector<std::string> argv, std::string_view failure) {
    Output out;
    try {
        out = run(Command{.argv = std::move(argv), .timeout = kKeygenTimeout});
    } catch (const IoError& e) {
        throw KarvoError::io(e);
    }
    if (out.timed_out)
        throw KarvoError::key_management(
            fmt::format("{}: no answer within {} seconds", failure,
                        std::chrono::duration_cast<std::chrono::seconds>(kKeygenTimeout).count()));
    if (!out.status.success())
        throw KarvoError::key_management(fmt::format("{}: {}", failure, utf8_lossy(out.err)));
}

KarvoError no_account_support() {
    return KarvoError::key_management("ossinet cannot create accounts; install the node software first");
}

// A set of placeholder files is three or four files, and no rename puts several in place at once.
// The set is written whole into a private folder beside them (".placeholders.karvo-XXXXXX", 0700,
// marked as a temporary), which then takes the name ".placeholders", the mark of a whole set, and
// each file is moved from there to its own name, private.key last: its presence is what says that a
// node has keys. A run killed on the way leaves one of the two folders: a whole set, which the next
// run puts in place, or a part of one, which a later run sweeps once it is an hour old (a live run's
// is held, and stays). A private.key alone, which would stop every later generation ("Keys already
// exist"), is never left.
constexpr std::string_view kStagedSet = ".placeholders";
constexpr std::string_view kStagingPrefix = ".placeholders.karvo-";

IoError io_error_at(const fs::path& path, int err) {
    return IoError::custom(fmt::format("{}: {}", text_of(path), os_error_text(err)));
}

// Moves the files of a whole staged set to their names, private.key last, and removes the folder.
void move_staged_set(const fs::path& dir) {
    const fs::path staged = dir / kStagedSet;
    std::vector<std::string_view> order(kNodeKeyFiles.begin() + 1, kNodeKeyFiles.end());
    order.push_back(kNodeKeyFiles.front());
    for (std::string_view name : order) {
        const fs::path from = staged / name;
        const fs::path to = dir / name;
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0) continue;
        if (rename_no_replace(from, to) == 0) continue;
        const int err = errno;
        // Killed between the link and the unlink of a file system without a renaming that never
        // replaces: both names are the one file.
        struct stat there {};
        if (err == EEXIST && ::lstat(to.c_str(), &there) == 0 && there.st_ino == st.st_ino &&
            there.st_dev == st.st_dev) {
            ::unlink(from.c_str());
            continue;
        }
        throw io_error_at(to, err);
    }
    if (::rmdir(staged.c_str()) != 0) throw io_error_at(staged, errno);
    sync_directory(dir);
}

// What a run killed while writing placeholders left: a part of a set swept, a whole one put in place.
void finish_staged_placeholders(const fs::path& dir) {
    sweep_stale_temporaries(dir, unique_name_shape(TemporaryKind::Folder, kStagingPrefix));
    struct stat st {};
    if (::lstat((dir / kStagedSet).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    log::warn(kLog, "Completing interrupted placeholder keys: " + text_of(dir));
    move_staged_set(dir);
}

// What stands in for the keys where ossinet cannot make them, on a development node only. The
// texts say what they are, so that nothing mistakes one for a key. A validator's placeholder key
// belongs to the same set.
void write_placeholders(const fs::path& dir, bool validator) {
    std::vector<std::pair<std::string_view, mode_t>> files = {
        {"private.key", 0600}, {"public.key", 0666}, {"address", 0666}};
    if (validator) files.emplace_back("validator.key", 0600);
    // Nothing is written unless all can be.
    for (const auto& [name, mode] : files) {
        struct stat st {};
        if (::lstat((dir / name).c_str(), &st) == 0) throw io_error_at(dir / name, EEXIST);
    }
    const auto nanos = static_cast<std::uint64_t>(now_utc().time_since_epoch().count());
    const std::string contents[] = {
        fmt::format("PLACEHOLDER_PRIVATE_KEY{:032x}\n", nanos),
        fmt::format("PLACEHOLDER_PUB_{:048x}\n", nanos),
        fmt::format("PLACEHOLDERADR{:048x}\n", nanos),
        "PLACEHOLDER_VALIDATOR_KEY\n",
    };
    const CreatedFolder created = create_unique_folder(dir, kStagingPrefix);
    const fs::path& staging = created.path;
    try {
        for (std::size_t i = 0; i < files.size(); ++i)
            create_new_file(staging / files[i].first, contents[i], files[i].second, false);
        // A whole set: no temporary any more, whatever becomes of this run.
        unmark_temporary_folder(created.fd.get());
        sync_directory(staging);
        // Any set of an earlier run was put in place before: nothing of that name but an empty
        // folder can stand there, which a folder's rename replaces.
        if (::rename(staging.c_str(), (dir / kStagedSet).c_str()) != 0)
            throw io_error_at(dir / kStagedSet, errno);
    } catch (...) {
        std::error_code ec;
        remove_temporary_tree(staging, ec);
        throw;
    }
    sync_directory(dir);
    move_staged_set(dir);
}

}  // namespace

bool key_file_present(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> read_address(const fs::path& path) {
    try {
        return std::string(trim_white_space(read_config_file(path, kMaxAddressBytes)));
    } catch (const IoError&) {
        return std::nullopt;
    }
}

std::size_t export_keys(const fs::path& keys_dir, const fs::path& output) {
    if (!key_file_present(keys_dir))
        throw KarvoError::key_management("Keys path does not exist: " + text_of(keys_dir));
    io_as_karvo([&] { make_private_directories(output); });
    return copy_key_files(keys_dir, output, false);
}

std::size_t import_keys(const fs::path& source, const fs::path& keys_dir) {
    if (!key_file_present(source))
        throw KarvoError::key_management("Source path does not exist: " + text_of(source));
    io_as_karvo([&] { make_private_directories(keys_dir); });
    const std::size_t copied = copy_key_files(source, keys_dir, true);
    if (copied == 0) throw KarvoError::key_management("No valid key files found in source directory");
    return copied;
}

bool is_sdk_account_available() {
    const Command cmd{.argv = {"ossinet", "account", "--help"}, .timeout = kProbeTimeout};
    Output out;
    try {
        out = run(cmd);
    } catch (const IoError& e) {
        // Not startable (absent, not executable): no account support. Started and then past the
        // capture cap: it is there and broken, which neither "install it" nor a placeholder fits.
        if (e.raw_os_error()) return false;
        throw KarvoError::io(e);
    }
    if (out.timed_out) throw KarvoError::key_management(stopped_at_limit(cmd));
    if (!out.status.success()) return false;
    const std::string err = utf8_lossy(out.err);
    return err.find("unrecognized") == std::string::npos && err.find("unknown") == std::string::npos;
}

Generated generate_keys(const config::NodeInstance& node) {
    const fs::path dir = node.keys.path;
    io_as_karvo([&] { make_private_directories(dir); });
    ui::print_step("Generating cryptographic keys...");
    io_as_karvo([&] { finish_staged_placeholders(dir); });
    const bool development = node.network == config::Network::Dev;
    const bool validator = node.role == config::NodeRole::Validator;
    // A validator whose key generation failed once has its account keys but no validator key:
    // the next run makes that key, leaving the account alone, instead of skipping for good.
    const bool account = key_file_present(dir / "private.key");
    if (account && (!validator || key_file_present(dir / "validator.key"))) {
        ui::print_warning("Keys already exist, skipping generation");
        ui::print_list_item("Keys", "Keys already exist for this node");
        return Generated::AlreadyPresent;
    }

    if (account) {
        ui::print_list_item("Keys", "Account keys already exist for this node");
    } else {
        log::debug(kLog, "Generating account keys in " + text_of(dir));
        if (!is_sdk_account_available()) {
            if (!development) throw no_account_support();
            ui::print_list_item("Note", "Generating placeholder keys (Ossinet not installed)");
            io_as_karvo([&] { write_placeholders(dir, validator); });
            if (validator) ui::print_list_item("Note", "Placeholder validator key generated (dev mode)");
            return Generated::Placeholders;
        }
        run_ossinet({"ossinet", "account", "new", "--output", dir.string()}, "Key generation failed");
    }

    bool placeholders = false;
    if (validator) {
        log::debug(kLog, "Generating validator keys in " + text_of(dir));
        if (is_sdk_account_available()) {
            run_ossinet({"ossinet", "validator", "keygen", "--output", (dir / "validator.key").string()},
                        "Validator key generation failed");
        } else {
            if (!development) throw no_account_support();
            io_as_karvo([&] { write_new_file(dir / "validator.key", "PLACEHOLDER_VALIDATOR_KEY\n", 0600); });
            ui::print_list_item("Note", "Placeholder validator key generated (dev mode)");
            placeholders = true;
        }
    }
    return placeholders ? Generated::Placeholders : Generated::Keys;
}

}  // namespace karvo::provision
