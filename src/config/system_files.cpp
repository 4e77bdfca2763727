// Everything a node needs to run as a system service. All of it runs through sudo, and files and
// folders are placed with `install` so that they get their owner and final mode in the same step
// that puts them in place. Nothing lands in the operator's home: the service runs as its own user
// behind ProtectHome and ProtectSystem, and reads only what lies outside homes and writes only
// under /var/lib/karvo and /var/log/karvo.
#include "config/system_files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <system_error>

#include "base/bounded_read.hpp"
#include "base/copy.hpp"
#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/printable.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/safe_dir.hpp"
#include "base/staged_set.hpp"
#include "base/temporary.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/toml_doc.hpp"
#include "base/utf8.hpp"
#include "config/settings.hpp"
#include "config/toml_writer.hpp"
#include "keys/folder.hpp"
#include "keys/key_set.hpp"
#include "ui/output.hpp"

namespace karvo::config {

namespace {

constexpr std::string_view LOG_NODE = "karvo_config::node";
constexpr std::string_view LOG_SYSTEMD = "karvo_config::systemd";
constexpr std::string_view LOG_LOGROTATE = "karvo_config::logrotate";

// Runs a command of a step, as root through sudo unless it only asks (`as_root` false); a
// program that cannot be started, or is stopped at its limit, is the step's Io error.
Output run_step(const Command& cmd, bool as_root = true) {
    Output out = io_as_karvo([&] { return as_root ? run_privileged(cmd) : run(cmd); });
    if (out.timed_out)
        throw KarvoError::io(IoError::custom(stopped_at_limit(as_root ? as_privileged(cmd) : cmd)));
    return out;
}

std::string stderr_text(const Output& out) { return utf8_lossy(out.err); }

std::string listen_address(std::uint16_t port) { return "0.0.0.0:" + std::to_string(port); }

// Places a file as root:root 0644 from a private temporary copy; `make_parents` also makes the
// folders leading to it (install -D).
Output install_root_file(std::string_view content, const std::filesystem::path& dest,
                         bool make_parents = false) {
    const TempFile tmp = io_as_karvo([&] {
        TempFile file;
        file.write(content);
        return file;
    });
    std::vector<std::string> argv{"install"};
    if (make_parents) argv.emplace_back("-D");
    for (const char* word : {"-o", "root", "-g", "root", "-m", "0644"}) argv.emplace_back(word);
    argv.push_back(tmp.path().string());
    argv.push_back(dest.string());
    return run_step({.argv = std::move(argv), .timeout = TOOL_LIMIT});
}

// A folder owned by the service user with its mode, made in one step (or given them when it exists).
// `by_service_user`: the folder lies in one that user owns and is made as that user, so that a link
// it planted there gets nothing it could not change itself; elsewhere root makes it and hands it over.
void install_service_directory(const std::string& path, std::string_view mode, bool by_service_user) {
    const std::string owner(SERVICE_USER);
    const std::string m(mode);
    const Output out = run_step(
        by_service_user
            ? Command{.argv = {"install", "-d", "-m", m, path}, .timeout = TOOL_LIMIT, .as_user = owner}
            : Command{.argv = {"install", "-d", "-o", owner, "-g", owner, "-m", m, path},
                      .timeout = TOOL_LIMIT});
    if (!out.status.success())
        throw KarvoError::service("Failed to create directory " + path + ": " + stderr_text(out));
}

bool has_control_or_bad_utf8(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return !is_valid_utf8(text);
}

}  // namespace

std::filesystem::path unit_path(std::string_view node_id) {
    return std::filesystem::path(UNIT_DIR) / (service_name(node_id) + ".service");
}

std::filesystem::path logrotate_path(std::string_view node_id) {
    return std::filesystem::path(LOGROTATE_DIR) / service_name(node_id);
}

std::array<std::filesystem::path, 3> node_system_files(std::string_view id) {
    return {runtime_config_path(id), unit_path(id), logrotate_path(id)};
}

std::string quote_exec_arg(std::string_view arg) {
    if (has_control_or_bad_utf8(arg)) {
        throw KarvoError::config(
            "Cannot pass " + debug_quote(std::string(arg)) +
            " to the node program in its service unit: it contains a control character or "
            "is not valid UTF-8");
    }
    std::string out = "\"";
    for (char c : arg) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '%':
                out += "%%";
                break;
            case '$':
                out += "$$";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::vector<std::string_view> bootstrap_peers(Network network) {
    switch (network) {
        case Network::Mainnet:
            return {settings::MAINNET_BOOTSTRAP_PEERS.begin(), settings::MAINNET_BOOTSTRAP_PEERS.end()};
        case Network::Testnet:
            return {settings::TESTNET_BOOTSTRAP_PEERS.begin(), settings::TESTNET_BOOTSTRAP_PEERS.end()};
        case Network::Canary:
            return {settings::CANARY_BOOTSTRAP_PEERS.begin(), settings::CANARY_BOOTSTRAP_PEERS.end()};
        case Network::Dev:
            return {settings::DEV_BOOTSTRAP_PEERS.begin(), settings::DEV_BOOTSTRAP_PEERS.end()};
    }
    return {};
}

std::string_view node_type_args(NodeRole role) {
    static constexpr std::string_view ARGS[] = {
        "--node-type validator",    "--node-type prover", "--node-type client",
        "--node-type client --dev", "--node-type client", "--node-type client",
    };
    return ARGS[index_of(role)];
}

std::string render_runtime_config(const NodeInstance& node) {
    const Ports& p = node.ports;
    toml_text::DocumentWriter w;
    w.header("node");
    w.string("name", node.id);
    w.string("keys_path", node.keys.path);

    w.header("network");
    w.string("network", network_name(node.network));
    if (p.p2p_lunor) w.string("lunor_p2p_listen", listen_address(*p.p2p_lunor));
    if (p.p2p_varek) w.string("varek_p2p_listen", listen_address(*p.p2p_varek));
    const auto peers = bootstrap_peers(node.network);
    w.string_array("bootstrap_peers", std::span<const std::string_view>(peers));
    w.integer("max_peers", 50);

    if (node.role == NodeRole::Validator) {
        w.header("consensus");
        w.boolean("enabled", true);
        if (p.bft) w.string("bft_listen", listen_address(*p.bft));
        w.string("validator_key", node.keys.path + "/validator.key");
    }

    w.header("api");
    w.boolean("lunor_rest_enabled", p.rest_lunor.has_value());
    if (p.rest_lunor) w.string("lunor_rest_listen", listen_address(*p.rest_lunor));
    w.boolean("varek_rest_enabled", p.rest_varek.has_value());
    if (p.rest_varek) w.string("varek_rest_listen", listen_address(*p.rest_varek));
    const std::string_view cors[] = {"*"};
    w.string_array("cors_origins", std::span<const std::string_view>(cors));

    w.header("logging");
    w.string("level", "info");
    w.string("format", "pretty");
    w.string("file", "/var/log/karvo/" + node.id + ".log");
    return w.text();
}

std::string render_systemd_unit(const NodeInstance& node, const std::filesystem::path& runtime_file) {
    std::string exec = fmt::format("{} start {} --config {}", NODE_EXECUTABLE, node_type_args(node.role),
                                   quote_exec_arg(runtime_file.string()));
    for (const auto& arg : node.extra_args) exec += " " + quote_exec_arg(arg);

    return fmt::format(
        "[Unit]\n"
        "Description=Karvo Node - {id} ({role})\n"
        "Documentation={doc}\n"
        "After=network-online.target radicle-node.service\n"
        "Wants=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "User=karvo\n"
        "Group=karvo\n"
        "ExecStart={exec}\n"
        "ExecReload=/bin/kill -HUP $MAINPID\n"
        "Restart=always\n"
        "RestartSec=10\n"
        "TimeoutStopSec=30\n"
        "\n"
        "# Resource limits\n"
        "LimitNOFILE=65535\n"
        "LimitNPROC=65535\n"
        "\n"
        "# Security hardening\n"
        "NoNewPrivileges=true\n"
        "ProtectSystem=strict\n"
        "ProtectHome=read-only\n"
        "PrivateTmp=true\n"
        "ReadWritePaths=/var/lib/karvo /var/log/karvo\n"
        "\n"
        "# Environment\n"
        "Environment=\"RUST_LOG=info\"\n"
        "Environment=\"RUST_BACKTRACE=1\"\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        fmt::arg("id", node.id), fmt::arg("role", role_display_name(node.role)),
        fmt::arg("doc", settings::DOCUMENTATION_URL), fmt::arg("exec", exec));
}

// Rotated as the service user: the log folder is that user's, where root would rename, create and
// compress through whatever links it planted (logrotate refuses such a folder without `su`).
// logrotate still runs postrotate as root, which the reload needs.
std::string render_logrotate_config(std::string_view node_id) {
    return fmt::format(
        "/var/log/karvo/{id}.log {{\n"
        "    daily\n"
        "    missingok\n"
        "    rotate 14\n"
        "    compress\n"
        "    delaycompress\n"
        "    notifempty\n"
        "    create 0640 karvo karvo\n"
        "    su karvo karvo\n"
        "    sharedscripts\n"
        "    postrotate\n"
        "        systemctl reload karvo-{id} > /dev/null 2>&1 || true\n"
        "    endscript\n"
        "}}\n",
        fmt::arg("id", node_id));
}

void generate_node_config(const NodeInstance& node) {
    const std::filesystem::path path = runtime_config_path(node.id);
    ui::print_step("Generating node config: " + path.string());
    const std::string text = render_runtime_config(node);
    const Output placed = install_root_file(text, path, true);
    if (!placed.status.success())
        throw KarvoError::config("Failed to install node config: " + stderr_text(placed));
    log::debug(LOG_NODE, "Generated node config at " + path.string());
    ui::print_success("Node config: " + path.string());
}

void ensure_service_user() {
    if (run_step({.argv = {"id", std::string(SERVICE_USER)}, .timeout = TOOL_LIMIT}, false)
            .status.success()) {
        log::debug(LOG_SYSTEMD, "karvo user already exists");
        return;
    }
    ui::print_step("Creating karvo service user...");
    const Output out = run_step({.argv = {"useradd", "--system", "--shell", "/usr/sbin/nologin", "--home-dir",
                                          "/var/lib/karvo", "--create-home", std::string(SERVICE_USER)},
                                 .timeout = TOOL_LIMIT});
    const std::string err = stderr_text(out);
    if (!out.status.success() && err.find("already exists") == std::string::npos) {
        throw KarvoError::service("Failed to create user: " + err);
    }
    ui::print_success("karvo service user created");
}

void create_data_directories() {
    for (const auto& dir : DATA_DIRECTORIES)
        install_service_directory(std::string(dir.path), dir.mode, dir.by_service_user);
    log::debug(LOG_SYSTEMD, "Data directories created");
}

void create_node_directories(std::string_view node_id) {
    install_service_directory(node_data_dir(node_id).string(), "0750", true);
    install_service_directory(default_keys_path(node_id).string(), "0700", true);
}

namespace {

// Setup's import of a node's keys, one sudo run as root of kLockKeysScript: the lock that the keys
// commands take on the folder (FileLock::take_folder run as root: "<device>-<inode>.lock" in
// /run/karvo-keys, root's own 0700 folder, made when missing and refused when another user owns it
// or may write it), the device and inode taken as the service user sees the folder, made as that
// user when missing. What that user's stat says is that user's to say: anything but
// "<digits>-<digits>" would take root's lock file out of /run/karvo-keys, through a link of its own,
// and is refused. Held on descriptor 9 of the root shell (`flock -w`, exit 75 when it stays held;
// a lock file that its holder removed on release is let go and the one at the name taken), and
// removed at the end as those runs remove theirs. Everything in the folder is then done as the
// service user (setpriv, its groups), by kPlaceKeysScript, with the lock's descriptor closed.
// Arguments: the user, the folder, the wait in seconds, kPlaceKeysScript, then its own.
constexpr std::string_view kLockKeysScript = R"sh(user=$1 folder=$2 wait=$3 place=$4
shift 4
umask 077
cd / || exit 1
locks=/run/karvo-keys
entry=$(getent passwd -- "$user") || { echo "no user $user" >&2; exit 1; }
gid=$(printf '%s\n' "$entry" | cut -d: -f4)
as_user() { setpriv --reuid="$user" --regid="$gid" --init-groups -- "$@"; }
mkdir -p -- "$locks" || exit 1
[ -d "$locks" ] && ! [ -L "$locks" ] || { echo "$locks is not a folder" >&2; exit 1; }
case $(stat -c '%u %A' -- "$locks") in
    "0 d????w????" | "0 d???????w?") echo "$locks may be written by its group or others" >&2; exit 1 ;;
    "0 d"*) ;;
    *) echo "$locks is owned by another user" >&2; exit 1 ;;
esac
as_user mkdir -p -- "$folder" || exit 1
id=$(as_user stat -L -c '%d-%i' -- "$folder") || exit 1
case $id in
    [0-9]*-[0-9]*) case ${id%%-*}${id#*-} in *[!0-9]*) id= ;; esac ;;
    *) id= ;;
esac
[ -n "$id" ] || { echo "$folder has no device and inode that name a lock" >&2; exit 1; }
lock=$locks/$id.lock
tries=0
while :; do
    { : >>"$lock" && exec 9<"$lock"; } || exit 1
    flock -E 75 -w "$wait" 9 || exit $?
    [ "$(stat -L -c %i /dev/fd/9)" = "$(stat -c %i -- "$lock" 2>/dev/null)" ] && break
    exec 9<&-
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { echo "$lock keeps being replaced" >&2; exit 1; }
done
trap 'rm -f -- "$lock"' EXIT
trap 'exit 1' HUP INT TERM
as_user sh -c "$place" sh "$folder" "$id" "$@" 9<&-
)sh";

// The set placed as keys::place_node_keys places one, by the service user in its folder `$1` (cd'd
// into, and refused when it is no longer the folder that `$2` names by device and inode): `$3` the
// ending of the kept names (".replaced-<stamp>" of replaced_name), then "<name> <bytes> <mode>" for
// each file, private.key last, the bytes of each in turn on the standard input. Each is staged
// beside its name (mktemp, 0600 from the start, then its mode) and synced; every name is judged (a
// folder or a mount point refuses the set); each file of other bytes that the set replaces is kept
// by a hard link "<name><ending>" ("-2", "-3" after it where taken), and so are the public.key and
// address that a new private key takes with it; a kept copy that cannot be made refuses the set,
// the kept copies made so far removed. Then the files are renamed over their names (mv -T replaces
// a link as a name), the account's files set aside are removed, the private key goes in last, and
// the folder is synced. Standard output says "at <name>" before the work on each name, "kept
// <name> <kept>", "aside <name>", and "done" at the end; a signal or a failure removes the
// temporaries.
constexpr std::string_view kPlaceKeysScript = R"sh(folder=$1 id=$2 replaced=$3
shift 3
umask 077
cd -P -- "$folder" || exit 1
[ "$(stat -c '%d-%i' .)" = "$id" ] || { echo "$folder was replaced while it was locked" >&2; exit 1; }
staged= kept= names= private= aside=
drop() { for f in $staged $kept; do rm -f -- "$f"; done; }
trap 'drop; exit 1' HUP INT TERM
fail() { drop; exit 1; }
there() { [ -e "$1" ] || [ -L "$1" ]; }
same() { [ -f "$2" ] && ! [ -L "$2" ] && cmp -s -- "$1" "$2"; }
while [ $# -ge 3 ]; do
    echo "at $1"
    t=$(mktemp -- ".$1.karvo-XXXXXX") || fail
    staged="$staged $t"
    head -c "$2" >"$t" || fail
    [ "$(stat -c %s -- "$t")" = "$2" ] || { echo "the key ended early" >&2; fail; }
    { chmod -- "$3" "$t" && sync -- "$t"; } || fail
    if [ "$1" = private.key ]; then private=$t; else names="$names $1:$t"; fi
    shift 3
done
if [ -n "$private" ] && ! same "$private" private.key; then
    for a in public.key address; do
        case " $names " in *" $a:"*) ;; *) there "$a" && aside="$aside $a" ;; esac
    done
fi
all="$names $aside ${private:+private.key:$private}"
for e in $all; do
    n=${e%%:*}
    echo "at $n"
    if [ -d "$n" ] && ! [ -L "$n" ]; then echo "Is a directory" >&2; fail; fi
    if ! [ -L "$n" ] && mountpoint -q -- "$n"; then echo "$folder/$n is a mount point; karvo replaces this file whole" >&2; fail; fi
done
for e in $all; do
    n=${e%%:*} t=${e#*:}
    there "$n" || continue
    [ "$t" != "$n" ] && same "$t" "$n" && continue
    k=$n$replaced i=1
    while there "$k"; do
        i=$((i + 1))
        [ $i -le 10000 ] || { echo "every kept name is taken" >&2; fail; }
        k=$n$replaced-$i
    done
    echo "at $k"
    ln -PT -- "$n" "$k" || fail
    kept="$kept $k"
    echo "kept $n $k"
done
kept=
for e in $names; do echo "at ${e%%:*}"; mv -fT -- "${e#*:}" "${e%%:*}" || fail; done
for a in $aside; do echo "at $a"; rm -f -- "$a" || fail; echo "aside $a"; done
if [ -n "$private" ]; then echo "at private.key"; mv -fT -- "$private" private.key || fail; fi
sync -- . || fail
echo done
)sh";

// The name a failed import names: the last one its script said it was at.
std::string import_failed_at(const std::filesystem::path& folder, const Output& out) {
    std::string at;
    for (std::string_view line : split_lines(out.out))
        if (line.starts_with("at ")) at = std::string(line.substr(3));
    const std::string err(trim(stderr_text(out)));
    if (at.empty()) return "Failed to import keys into " + folder.string() + ": " + err;
    return "Failed to import " + (folder / at).string() + ": " + err;
}

}  // namespace

void check_key_import(const KeyImport& import) {
    io_as_karvo([&] { karvo::keys::open_key_sources(import); });
}

void import_node_keys(std::string_view node_id, const KeyImport& import) {
    const std::string source = utf8_lossy(import.source.native());
    ui::print_step("Importing keys from " + printable(source) + "...");
    // Where the node reads its keys: the runtime file just written names them.
    const std::filesystem::path keys = karvo::keys::node_keys_folder(node_id);
    // Every file read as the operator before any is placed, the private key last, as `keys import`
    // reads them: what the service user places is what the operator could read.
    std::vector<std::string> args{"sh",
                                  "-c",
                                  std::string(kLockKeysScript),
                                  "sh",
                                  std::string(SERVICE_USER),
                                  keys.string(),
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                     FileLock::DEFAULT_WAIT).count()),
                                  std::string(kPlaceKeysScript),
                                  replaced_name("", now_utc())};
    std::string bytes;
    std::size_t count = 0;
    io_as_karvo([&] {
        for (karvo::keys::KeySource& from : karvo::keys::open_key_sources(import)) {
            struct stat st {};
            if (::fstat(from.fd.get(), &st) != 0) throw IoError::last_os_error();
            const std::string content = read_to_limit(from.fd.get(), MAX_KEY_FILE_BYTES);
            args.push_back(from.name);
            args.push_back(std::to_string(content.size()));
            args.push_back(fmt::format("{:o}", st.st_mode & 0600));
            bytes += content;
            ++count;
        }
    });
    const Output out = run_step({.argv = std::move(args), .stdin_data = std::move(bytes), .timeout = TOOL_LIMIT});
    if (out.status.code() == 75)
        throw KarvoError::key_management(fmt::format("{} is in use by another karvo run (still held after {})",
                                                     keys.string(), limit_text(FileLock::DEFAULT_WAIT)));
    const std::vector<std::string_view> said = split_lines(out.out);
    if (!out.status.success() || said.empty() || said.back() != "done")
        throw KarvoError::key_management(import_failed_at(keys, out));
    karvo::keys::PlacedKeys placed;
    placed.placed = count;
    for (std::string_view line : said) {
        const std::vector<std::string_view> words = split_words(line);
        if (words.size() == 3 && words[0] == "kept") placed.kept.push_back(keys / std::string(words[2]));
        if (words.size() == 2 && words[0] == "aside") placed.set_aside.emplace_back(words[1]);
    }
    karvo::keys::report_placed_keys(placed, import.source);
    ui::print_success(fmt::format("Imported {} key file(s)", count));
}

void generate_systemd_service(const NodeInstance& node, const std::optional<KeyImport>& import) {
    const std::string name = service_name(node.id);
    const std::filesystem::path dest = unit_path(node.id);
    const std::string unit = render_systemd_unit(node, runtime_config_path(node.id));
    ui::print_step("Generating systemd service: " + name);
    ensure_service_user();
    create_data_directories();
    create_node_directories(node.id);
    if (import) import_node_keys(node.id, *import);

    const Output placed = install_root_file(unit, dest);
    if (!placed.status.success())
        throw KarvoError::service("Failed to install service file: " + stderr_text(placed));

    if (!run_step({.argv = {"systemctl", "daemon-reload"}, .timeout = SYSTEMCTL_LIMIT}).status.success()) {
        ui::print_warning("Failed to reload systemd daemon");
    }
    log::debug(LOG_SYSTEMD, "Generated systemd service: " + dest.string());
    ui::print_success("Systemd service: " + name);
}

void generate_logrotate_config(const NodeInstance& node) {
    const std::string name = service_name(node.id);
    const std::filesystem::path dest = logrotate_path(node.id);
    const std::string text = render_logrotate_config(node.id);
    ui::print_step("Generating logrotate config: " + name);
    const Output placed = install_root_file(text, dest);
    if (!placed.status.success()) {
        throw KarvoError::config("Failed to install logrotate config: " + stderr_text(placed));
    }
    log::debug(LOG_LOGROTATE, "Generated logrotate config: " + dest.string());
    ui::print_success("Logrotate config: " + name);
}

void generate_configuration_files(const NodeInstance& node, const std::optional<KeyImport>& import) {
    // Refuse a node whose id or arguments cannot become names and unit lines before anything is done.
    validate_new_node_id(node.id);
    quote_exec_arg(runtime_config_path(node.id).string());
    for (const auto& arg : node.extra_args) quote_exec_arg(arg);

    ui::print_step("Generating configuration files...");
    generate_node_config(node);
    generate_systemd_service(node, import);
    generate_logrotate_config(node);
    try {
        if (is_ufw_available()) configure_firewall(node.ports);
    } catch (const KarvoError& e) {
        ui::print_warning("Firewall configuration skipped: " + e.message());
    }
    ui::print_success("Configuration files generated");
}

}  // namespace karvo::config
