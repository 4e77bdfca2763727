// ha.toml: defaults, names, the canonical writer, loading and saving. The reader is config_read.cpp.
#include "ha/config.hpp"

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/env.hpp"
#include "base/process.hpp"
#include "config/toml_writer.hpp"

namespace karvo::ha {

namespace toml_text = config::toml_text;

std::string default_ssh_key() { return home_dir().value_or("/root") + "/.ssh/id_ed25519"; }

std::string default_ssh_user() { return "karvo"; }

// The {node_id} placeholder and the leading ~ stay in the strings as written; neither is filled in
// here, so a path from this list has to be expanded before it names a real file.
std::vector<std::string> default_sync_paths() {
    // The node configuration lives in ~/.karvo (config_dir of the node configuration).
    return {"/var/lib/karvo/{node_id}/ledger", "/var/lib/karvo/{node_id}/keys", "~/.karvo/config.toml"};
}

IpAddress default_vip_address() { return IpAddress::v4(0, 0, 0, 0); }

std::filesystem::path default_ha_config_path() {
    const std::filesystem::path base = user_config_dir().value_or("/etc");
    return base / "karvo" / "ha.toml";
}

std::string_view failover_mode_name(FailoverMode mode) {
    return mode == FailoverMode::Automatic ? "automatic" : "manual";
}

std::string_view vip_method_name(VipMethod method) {
    switch (method) {
        case VipMethod::Keepalived:
            return "keepalived";
        case VipMethod::CloudApi:
            return "cloudapi";
        case VipMethod::Manual:
            return "manual";
    }
    return "keepalived";
}

std::optional<FailoverMode> parse_failover_mode(std::string_view name) {
    if (name == "automatic") return FailoverMode::Automatic;
    if (name == "manual") return FailoverMode::Manual;
    return std::nullopt;
}

// The match is exact and case-sensitive on the spellings vip_method_name gives: "cloudapi" yields
// CloudApi, "CloudAPI" yields nullopt.
std::optional<VipMethod> parse_vip_method(std::string_view name) {
    if (name == "keepalived") return VipMethod::Keepalived;
    if (name == "cloudapi") return VipMethod::CloudApi;
    if (name == "manual") return VipMethod::Manual;
    return std::nullopt;
}

namespace {

void write_node(toml_text::DocumentWriter& w, std::string_view table, const NodeConnectionConfig& node) {
    w.header(table);
    w.string("host", node.host);
    w.integer("ssh_port", node.ssh_port);
    w.string("ssh_user", node.ssh_user);
    // This HaError derives from std::exception, not from KarvoError, so it passes the catch in
    // to_toml unchanged and the "Failed to serialize config: " prefix appears once.
    if (!is_valid_utf8(node.ssh_key))
        throw HaError::config("Failed to serialize config: path contains invalid UTF-8 characters");
    w.string("ssh_key", node.ssh_key);
}

// The order of calls is the layout of the file. A key belongs to the table whose header was
// written last, so moving a key past a header moves it into another table.
std::string document(const HaConfig& c) {
    toml_text::DocumentWriter w;
    w.header("pair");
    w.string("name", c.pair.name);
    w.string("role", role_name(c.pair.role));
    w.string("node_id", c.pair.node_id);

    write_node(w, "master", c.master);
    write_node(w, "slave", c.slave);

    w.header("heartbeat");
    w.integer("interval_ms", c.heartbeat.interval_ms);
    w.integer("timeout_ms", c.heartbeat.timeout_ms);
    w.integer("port", c.heartbeat.port);

    w.header("sync");
    w.boolean("enabled", c.sync.enabled);
    w.integer("interval_secs", c.sync.interval_secs);
    w.string_array("paths", c.sync.paths);
    if (c.sync.method.is_rsync()) {
        w.string("method", "rsync");
    } else {
        // A variant with content is a table; TOML puts a sub-table after the table's own keys.
        w.header("sync.method");
        // is_rsync() is false exactly when custom holds a value, so the dereference has something
        // to read. A command "make copy" becomes custom = "make copy" under [sync.method], the
        // form read_sync_method takes back.
        w.string("custom", *c.sync.method.custom);
    }

    w.header("failover");
    w.string("mode", failover_mode_name(c.failover.mode));
    w.integer("confirmation_checks", c.failover.confirmation_checks);
    // An unset script leaves no key, and the reader leaves the member unset when the key is
    // missing. A script set to the empty string is still written, because the test is for
    // presence, not content.
    if (c.failover.pre_failover_script) w.string("pre_failover_script", *c.failover.pre_failover_script);
    if (c.failover.post_failover_script) w.string("post_failover_script", *c.failover.post_failover_script);

    w.header("vip");
    w.boolean("enabled", c.vip.enabled);
    w.string("method", vip_method_name(c.vip.method));
    w.string("address", c.vip.address.to_string());
    w.string("interface", c.vip.interface);
    w.string("netmask", c.vip.netmask);
    if (c.vip.auth_pass) w.string("auth_pass", *c.vip.auth_pass);
    return w.text();
}

}  // namespace

std::string HaConfig::to_toml() const {
    try {
        return document(*this);
    } catch (const KarvoError& e) {
        throw HaError::config("Failed to serialize config: " + e.detail());
    }
}

namespace {

// The document as it may be saved: never past the bound that load reads back, or the pair would
// be left with a file that no run of karvo can read.
std::string saved_document(const HaConfig& c) {
    std::string text = c.to_toml();
    io_as_ha([&] { check_config_file_size(text); });
    return text;
}

}  // namespace

void HaConfig::save(const std::filesystem::path& path) const {
    // The text is complete before the file is touched: a configuration that cannot be serialized,
    // or is too large to read back, throws here and leaves the old file as it was.
    const std::string text = saved_document(*this);
    io_as_ha([&] { write_file_atomic(path, text, 0600); });
}

void HaConfig::rewrite(const std::filesystem::path& path) const {
    const std::string text = saved_document(*this);
    io_as_ha([&] { replace_file_atomic(path, text, 0600, read_from); });
}

HaConfig HaConfig::load(const std::filesystem::path& path) {
    std::string text;
    FileRead read;
    try {
        text = read_config_file(path, read);
    } catch (const IoError& e) {
        // Converted by hand rather than through io_as_ha: the error becomes kind Config, whose
        // causes() is empty, so the I/O text has to be part of the message.
        throw HaError::config("Failed to read config file: " + e.message());
    }
    HaConfig config = parse(text);
    // parse() sees only the text and leaves read_from at its default, so the record is attached
    // here. Without it rewrite() would have no file to compare with the one now at the path.
    config.read_from = std::move(read);
    return config;
}

}  // namespace karvo::ha
