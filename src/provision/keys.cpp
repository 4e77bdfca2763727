#include "provision/keys.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bounded_read.hpp"
#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/printable.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/safe_dir.hpp"
#include "base/staged_set.hpp"
#include "base/temporary.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "config/system_files.hpp"
#include "keys/folder.hpp"
#include "keys/key_set.hpp"
#include "ui/output.hpp"
#include "ui/prompt.hpp"

namespace karvo::provision {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeysLog = "karvo_wizard::keys";

constexpr std::size_t kMaxAddressBytes = 64 * 1024;
constexpr auto kProbeTimeout = std::chrono::seconds(30);
constexpr auto kKeygenTimeout = std::chrono::minutes(5);

std::string text_of(const fs::path& p) { return utf8_lossy(p.native()); }

// The keys folder is the node's, and so its user's to fill with links: every read and write in it
// goes through SafeDir's walk from the start of the configured path, which follows a link (each of
// a chain) only when it is the operator's own (root's, the running user's, under sudo that of the
// user who ran it), and refuses any other with "<path> is a symbolic link owned by another user".
// What root writes there is the node's: it takes the owner of the file it replaces, else of the
// keys folder, so that the service user can read its keys.

// The keys folder, made with its missing parents (0700, each given the owner of the folder it is
// made in: a node's keys folder lies in its user's tree).
SafeDir make_keys_folder(const fs::path& dir) { return SafeDir::make_folders(dir, 0700, SafeDir::Owners::OfParent); }

// The keys folder's lock (karvo::keys::lock_keys_folder), and with it that of another node's folder an
// import reads or an export fills (karvo::keys::lock_keys_folders). Throws KarvoError: KeyManagement "<dir>
// is in use by another karvo run (still held after 10 s)", Io otherwise.
std::vector<FileLock> lock_keys_folders(const SafeDir& keys, const fs::path& dir, const SafeDir* other = nullptr,
                                        const fs::path& other_dir = {}) {
    try {
        return karvo::keys::lock_keys_folders(keys, dir, other, other_dir);
    } catch (const LockHeldError& e) {
        throw KarvoError::key_management(e.message());
    } catch (const IoError& e) {
        throw KarvoError::io(e);
    }
}

// The sources placed in the node's keys folder `to` as one set, with the operator's lines for what
// it kept and set aside (`from` names where they came from). Returns how many.
std::size_t place_sources(const SafeDir& to, const std::vector<karvo::keys::KeySource>& sources, const fs::path& from,
                          SystemTime run_started, std::optional<std::string_view> judged_too = std::nullopt) {
    const karvo::keys::PlacedKeys placed = karvo::keys::place_node_keys(to, sources, run_started, judged_too);
    karvo::keys::report_placed_keys(placed, from);
    return placed.placed;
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

// Whether a placeholder may take `name`: nothing stands there, or a link, which is replaced as the
// copies of ossinet's files replace one (never followed). A link is all that a missing key can be
// (presence follows links); refused, it would let the node's user stop every generation. Anything
// else is a file of someone's that no placeholder overwrites.
bool placeholder_may_take(const SafeDir& dir, std::string_view name) {
    const std::optional<struct stat> st = dir.stat(name);
    return !st || S_ISLNK(st->st_mode);
}

// Whether `name` of the keys folder already is the staged file of status `st`: a run killed
// between the link and the unlink of a file system without a renaming that never replaces left the
// one file at both names.
bool already_placed(const SafeDir& dir, std::string_view name, const struct stat& st) {
    const std::optional<struct stat> there = dir.stat(name);
    return there && there->st_ino == st.st_ino && there->st_dev == st.st_dev;
}

// Moves the files of a whole staged set to their names, private.key last, and removes the folder.
// Every name is judged before the first move, so that the set is placed whole or not at all; a link
// that a placeholder replaces is kept first as every replaced key is (keep_replaced_file, `when`).
void move_staged_set(const SafeDir& dir, SystemTime when) {
    const SafeDir staged = dir.child(std::string(kStagedSet));
    std::vector<std::string_view> order(karvo::keys::kNodeKeyFiles.begin() + 1, karvo::keys::kNodeKeyFiles.end());
    order.push_back(karvo::keys::kNodeKeyFiles.front());
    std::vector<std::pair<std::string_view, struct stat>> files;
    for (std::string_view name : order) {
        if (const std::optional<struct stat> st = staged.stat(name)) files.emplace_back(name, *st);
    }
    for (const auto& [name, st] : files) {
        if (!already_placed(dir, name, st) && !placeholder_may_take(dir, name))
            throw io_error_at(dir.path() / name, EEXIST);
    }
    std::vector<std::string> kept_copies;
    for (const auto& [name, st] : files) {
        if (staged.rename_no_replace(name, dir, name)) continue;
        if (already_placed(dir, name, st)) {
            staged.remove(name);
            continue;
        }
        if (std::optional<std::string> kept = keep_replaced_file(dir, name, when)) {
            ui::print_warning("Kept the key it replaced: " + printable(text_of(dir.path() / *kept)));
            kept_copies.push_back(std::move(*kept));
        }
        if (::renameat(staged.fd(), std::string(name).c_str(), dir.fd(), std::string(name).c_str()) != 0)
            throw io_error_at(dir.path() / name, errno);
    }
    dir.remove(kStagedSet);
    dir.sync();
    // A kept copy is a second name of the file it kept until the rename: only now may it be narrowed.
    for (const std::string& k : kept_copies) narrow_kept_file(dir, k);
}

// What a run killed while writing placeholders left: a part of a set swept, a whole one put in place.
void finish_staged_placeholders(const SafeDir& dir, SystemTime when) {
    sweep_stale_temporaries(dir.fd(), dir.path(), {unique_name_shape(TemporaryKind::Folder, kStagingPrefix)});
    const std::optional<struct stat> st = dir.stat(kStagedSet);
    if (!st || !S_ISDIR(st->st_mode)) return;
    log::warn(kKeysLog, "Completing interrupted placeholder keys: " + text_of(dir.path()));
    move_staged_set(dir, when);
}

// What stands in for the keys where ossinet cannot make them, on a development node only. The
// texts say what they are, so that nothing mistakes one for a key. A validator's placeholder key
// belongs to the same set.
void write_placeholders(const SafeDir& dir, bool validator, SystemTime when) {
    std::vector<std::pair<std::string_view, mode_t>> files = {
        {"private.key", 0600}, {"public.key", 0666}, {"address", 0666}};
    if (validator) files.emplace_back("validator.key", 0600);
    // Nothing is written unless all can be.
    for (const auto& [name, mode] : files) {
        if (!placeholder_may_take(dir, name)) throw io_error_at(dir.path() / name, EEXIST);
    }
    const auto nanos = static_cast<std::uint64_t>(now_utc().time_since_epoch().count());
    const std::string contents[] = {
        fmt::format("PLACEHOLDER_PRIVATE_KEY{:032x}\n", nanos),
        fmt::format("PLACEHOLDER_PUB_{:048x}\n", nanos),
        fmt::format("PLACEHOLDERADR{:048x}\n", nanos),
        "PLACEHOLDER_VALIDATOR_KEY\n",
    };
    const std::optional<FileOwner> owner = dir.inherited_owner();
    const CreatedFolder created = create_unique_folder_at(dir.fd(), dir.path(), kStagingPrefix);
    const std::string staging = created.path.filename().native();
    try {
        const SafeDir folder = dir.child(staging);
        // In a new folder of root's own, where nothing else can stand: each file is made with its
        // mode less the umask, as a file the node's software makes would be.
        for (std::size_t i = 0; i < files.size(); ++i) {
            const UniqueFd fd = folder.open_at(files[i].first, O_WRONLY | O_CREAT | O_EXCL, files[i].second);
            write_fd(fd.get(), contents[i]);
            if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) throw IoError::last_os_error();
            if (::fsync(fd.get()) != 0) throw IoError::last_os_error();
        }
        // A whole set: no temporary any more, whatever becomes of this run.
        unmark_temporary_folder(created.fd.get());
        folder.sync();
        // Any set of an earlier run was put in place before: nothing of that name but an empty
        // folder can stand there, which a folder's rename replaces.
        if (::renameat(dir.fd(), staging.c_str(), dir.fd(), std::string(kStagedSet).c_str()) != 0)
            throw io_error_at(dir.path() / kStagedSet, errno);
    } catch (...) {
        try {
            dir.remove_tree(staging);
        } catch (const IoError&) {
        }
        throw;
    }
    dir.sync();
    move_staged_set(dir, when);
}

}  // namespace

bool key_file_present(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> read_address(const fs::path& path) {
    try {
        const SafeDir::Located at = SafeDir::locate(path);
        const std::string text = at.folder.read(at.name, kMaxAddressBytes);
        if (!is_valid_utf8(text)) return std::nullopt;
        return std::string(trim_white_space(text));
    } catch (const IoError&) {
        return std::nullopt;
    }
}

bool confirm_other_node(const karvo::keys::KeysFolderMatch& match, const fs::path& path, const OtherNodeQuestion& ask) {
    if (!match.other) return false;
    const std::string other = config::display_node_id(*match.other);
    ui::print_warning(fmt::format("{} is the keys folder of node '{}': two nodes running with one key double-sign",
                                  printable(text_of(path)), other));
    if (!ui::confirm_default_no(ask.question)) throw ask.refused(other);
    return true;
}

std::size_t export_keys(const config::Config& cfg, const config::NodeInstance& node, const fs::path& keys_dir,
                        const fs::path& output) {
    if (!key_file_present(keys_dir))
        throw KarvoError::key_management("Keys path does not exist: " + text_of(keys_dir));
    const karvo::keys::KeysFolderMatch match = karvo::keys::match_keys_folder(output, node.id, cfg);
    // Copied onto themselves, root's copies would take the node's files from its user.
    if (match.own)
        throw KarvoError::key_management(fmt::format("{} is the keys folder of node '{}' itself: nothing exported",
                                                     printable(text_of(output)), config::display_node_id(node.id)));
    // Into another node's folder only when the operator says so; there the files are that node's.
    const auto refused = [](const std::string& other) {
        return KarvoError::key_management(
            fmt::format("Keys not exported into the keys folder of node '{}'", other));
    };
    const bool into_node = confirm_other_node(match, output, {"Export into it anyway?", refused});
    return io_as_karvo([&] {
        const SafeDir keys = SafeDir::open(keys_dir);
        // Another node's folder is written as an import writes it, under its lock too.
        const std::optional<SafeDir> target =
            into_node ? std::optional<SafeDir>(make_keys_folder(output)) : std::nullopt;
        // Over the reads: a set that another run is replacing is read whole, before or after.
        const std::vector<FileLock> locks =
            lock_keys_folders(keys, keys_dir, target ? &*target : nullptr, output);
        std::vector<karvo::keys::KeySource> sources;
        for (std::string_view name : karvo::keys::kNodeKeyFiles) {
            if (std::optional<UniqueFd> in = keys.open_regular_following(name))
                sources.push_back(karvo::keys::judged_key_source(std::string(name), std::move(*in), keys.path() / name));
        }
        if (!target)
            return karvo::keys::copy_key_files(SafeDir::make_folders(output, 0700), sources);
        return place_sources(*target, sources, keys_dir, now_utc());
    });
}

std::vector<std::string> importable_key_files(const fs::path& source) {
    // Only a name that is not there is absent: a folder this user may not look in is said so.
    const auto present = [](const fs::path& path) {
        try {
            return path_exists(path);
        } catch (const IoError& e) {
            throw KarvoError::key_management(change_refusal("Cannot read", path, e.message()));
        }
    };
    if (!present(source)) throw KarvoError::key_management("Source path does not exist: " + text_of(source));
    std::vector<std::string> names;
    for (std::string_view name : karvo::keys::kNodeKeyFiles)
        if (present(source / name)) names.emplace_back(name);
    if (names.empty()) throw KarvoError::key_management("No valid key files found in source directory");
    return names;
}

void refuse_shared_keys_folder(const config::Config& cfg, const config::NodeInstance& node, const fs::path& keys_dir) {
    const karvo::keys::KeysFolderMatch match = karvo::keys::match_keys_folder(keys_dir, node.id, cfg);
    if (!match.other) return;
    throw KarvoError::key_management(fmt::format(
        "{} is also the keys folder of node '{}': two nodes running with one key double-sign; give node '{}' a "
        "keys folder of its own",
        printable(text_of(keys_dir)), config::display_node_id(*match.other), config::display_node_id(node.id)));
}

std::size_t import_keys(const config::Config& cfg, const config::NodeInstance& node, const fs::path& keys_dir,
                        const fs::path& source) {
    refuse_shared_keys_folder(cfg, node, keys_dir);
    config::KeyImport import{source, importable_key_files(source)};
    const auto refused = [](const std::string& other) {
        return KarvoError::key_management(fmt::format("Keys of node '{}' not imported", other));
    };
    const bool from_node = confirm_other_node(karvo::keys::match_keys_folder(source, node.id, cfg), source,
                                              {"Import them anyway?", refused});
    return io_as_karvo([&] {
        const SafeDir keys = make_keys_folder(keys_dir);
        // From the first open of a source to the last copy: the sources may be this folder, or
        // another node's, whose set another run may be replacing meanwhile.
        const std::optional<SafeDir> from =
            from_node ? std::optional<SafeDir>(SafeDir::open(source)) : std::nullopt;
        const std::vector<FileLock> locks =
            lock_keys_folders(keys, keys_dir, from ? &*from : nullptr, source);
        const std::vector<karvo::keys::KeySource> sources = karvo::keys::open_key_sources(import);
        // Each was there when listed; all gone since, there is nothing to import.
        if (sources.empty()) throw KarvoError::key_management("No valid key files found in source directory");
        const std::size_t placed = place_sources(keys, sources, source, now_utc());
        for (const karvo::keys::KeySource& from : sources)
            log::debug(kKeysLog, fmt::format("Copied {} to {}", text_of(from.shown), text_of(keys.path() / from.name)));
        return placed;
    });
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

namespace {

// Runs one ossinet step writing into a private folder of this run, then copies what it made into
// the keys folder. ossinet, run as root, opens the names it is given following links: in the keys
// folder, whose owner may plant a link at any name while it runs, it would write where the link
// points. The private folder goes in every case.
// `run_started` and `judged_too` as place_sources takes them.
void run_ossinet_into(const SafeDir& keys,
                      const std::function<std::vector<std::string>(const fs::path&)>& argv,
                      std::string_view failure, SystemTime run_started,
                      std::optional<std::string_view> judged_too = std::nullopt) {
    const TempDir staging = io_as_karvo([] { return TempDir("karvo-keygen"); });
    run_ossinet(argv(staging.path()), failure);
    io_as_karvo([&] {
        const SafeDir made = SafeDir::open(staging.path());
        std::vector<std::string> names;
        for (const std::string& name : made.entries()) {
            // The folder's own marker of a temporary is no key.
            if (name == TEMPORARY_MARKER) continue;
            const std::optional<struct stat> st = made.stat(name);
            if (st && S_ISREG(st->st_mode)) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        std::vector<karvo::keys::KeySource> sources;
        for (std::string& name : names) {
            UniqueFd in = made.open_regular(name);
            fs::path shown = staging.path() / name;
            sources.push_back(karvo::keys::judged_key_source(std::move(name), std::move(in), std::move(shown)));
        }
        place_sources(keys, sources, staging.path(), run_started, judged_too);
    });
}

}  // namespace

Generated generate_keys(const config::Config& cfg, const config::NodeInstance& node, const fs::path& dir) {
    refuse_shared_keys_folder(cfg, node, dir);
    const SafeDir keys = io_as_karvo([&] { return make_keys_folder(dir); });
    ui::print_step("Generating cryptographic keys...");
    // From before the keys are looked at to the last copy, ossinet's runs included: a second run
    // meanwhile would find no keys yet and make a second account over the first.
    const std::vector<FileLock> lock = lock_keys_folders(keys, dir);
    const SystemTime run_started = now_utc();
    io_as_karvo([&] { finish_staged_placeholders(keys, run_started); });
    const bool development = node.network == config::Network::Dev;
    const bool validator = node.role == config::NodeRole::Validator;
    // Only what is missing is made. A validator whose key generation failed once has its account
    // keys but no validator key: the next run makes that key, leaving the account alone, instead of
    // skipping for good. A validator key in place is never made again: ossinet writes into a folder
    // of this run's, where it cannot see the key, and a second key would replace a staked one.
    // By the path, links followed: whether a name is there is all root learns, and a node user's
    // link to a key kept elsewhere is the key that node signs with.
    const bool account = key_file_present(dir / "private.key");
    const bool validator_key_missing = validator && !key_file_present(dir / "validator.key");
    if (account && !validator_key_missing) {
        ui::print_warning("Keys already exist, skipping generation");
        ui::print_list_item("Keys", "Keys already exist for this node");
        return Generated::AlreadyPresent;
    }

    bool placeholders = false;
    if (account) {
        ui::print_list_item("Keys", "Account keys already exist for this node");
    } else {
        log::debug(kKeysLog, "Generating account keys in " + text_of(dir));
        if (is_sdk_account_available()) {
            // A validator's key follows the account: a name it cannot take refuses the account too,
            // before any of it is in place.
            run_ossinet_into(
                keys,
                [](const fs::path& to) {
                    return std::vector<std::string>{"ossinet", "account", "new", "--output", to};
                },
                "Key generation failed", run_started,
                validator_key_missing ? std::optional<std::string_view>("validator.key") : std::nullopt);
        } else {
            if (!development) throw no_account_support();
            ui::print_list_item("Note", "Generating placeholder keys (Ossinet not installed)");
            io_as_karvo([&] { write_placeholders(keys, validator_key_missing, run_started); });
            if (validator_key_missing)
                ui::print_list_item("Note", "Placeholder validator key generated (dev mode)");
            placeholders = true;
        }
    }

    if (validator && !validator_key_missing) {
        ui::print_list_item("Keys", "Validator key already exists for this node");
    } else if (validator_key_missing && !placeholders) {
        log::debug(kKeysLog, "Generating validator keys in " + text_of(dir));
        if (is_sdk_account_available()) {
            run_ossinet_into(
                keys,
                [](const fs::path& to) {
                    return std::vector<std::string>{"ossinet", "validator", "keygen", "--output", to / "validator.key"};
                },
                "Validator key generation failed", run_started);
        } else {
            if (!development) throw no_account_support();
            io_as_karvo([&] {
                if (!placeholder_may_take(keys, "validator.key"))
                    throw io_error_at(dir / "validator.key", EEXIST);
                const std::optional<std::string> kept = keep_replaced_file(keys, "validator.key", run_started);
                if (kept) ui::print_warning("Kept the key it replaced: " + printable(text_of(dir / *kept)));
                keys.replace("validator.key", "PLACEHOLDER_VALIDATOR_KEY\n", 0600, keys.inherited_owner());
                if (kept) narrow_kept_file(keys, *kept);
            });
            ui::print_list_item("Note", "Placeholder validator key generated (dev mode)");
            placeholders = true;
        }
    }
    return placeholders ? Generated::Placeholders : Generated::Keys;
}

}  // namespace karvo::provision
