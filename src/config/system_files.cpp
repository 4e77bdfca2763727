// Everything a node needs to run as a system service. All of it runs through sudo, and files and
// folders are placed with `install` so that they get their owner and final mode in the same step
// that puts them in place. Nothing lands in the operator's home: the service runs as its own user
// behind ProtectHome and ProtectSystem, and reads only what lies outside homes and writes only
// under /var/lib/karvo and /var/log/karvo.
#include "config/system_files.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <system_error>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/printable.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/temporary.hpp"
#include "base/utf8.hpp"
#include "config/settings.hpp"
#include "config/toml_writer.hpp"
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

void generate_systemd_service(const NodeInstance& node) {
    const std::string name = service_name(node.id);
    const std::filesystem::path dest = unit_path(node.id);
    const std::string unit = render_systemd_unit(node, runtime_config_path(node.id));
    ui::print_step("Generating systemd service: " + name);
    ensure_service_user();
    create_data_directories();
    create_node_directories(node.id);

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

void generate_configuration_files(const NodeInstance& node) {
    // Refuse a node whose id or arguments cannot become names and unit lines before anything is done.
    validate_new_node_id(node.id);
    quote_exec_arg(runtime_config_path(node.id).string());
    for (const auto& arg : node.extra_args) quote_exec_arg(arg);

    ui::print_step("Generating configuration files...");
    generate_node_config(node);
    generate_systemd_service(node);
    generate_logrotate_config(node);
    try {
        if (is_ufw_available()) configure_firewall(node.ports);
    } catch (const KarvoError& e) {
        ui::print_warning("Firewall configuration skipped: " + e.message());
    }
    ui::print_success("Configuration files generated");
}

}  // namespace karvo::config
