// fleet.toml: where it lives, the canonical writer and saving. The reader is config_read.cpp.
#include "fleet/config.hpp"

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "config/toml_writer.hpp"

namespace karvo::fleet {

namespace {

// An absent value leaves its key out of the file, while an empty string is still written, so the
// two stay distinct.
void write_optional(config::toml_text::DocumentWriter& w, std::string_view key,
                    const std::optional<std::string>& text) {
    if (text) w.string(key, *text);
}

// A path is written as a TOML text, which must be UTF-8; the message says which value failed.
void check_path(const std::string& path) {
    if (!is_valid_utf8(path))
        throw KarvoError::toml_serialize(LowerError{"path contains invalid UTF-8 characters", {}});
}

}  // namespace

// Only an absent home falls back to "~"; an empty one is used as it is and gives the relative path
// .ssh/id_ed25519.
std::string default_key_path_in(const std::optional<std::string>& home) {
    return (std::filesystem::path(home.value_or("~")) / ".ssh" / "id_ed25519").string();
}

std::string default_key_path() { return default_key_path_in(home_dir()); }

std::filesystem::path fleet_config_path_in(const std::optional<std::string>& user_config_dir) {
    return std::filesystem::path(user_config_dir.value_or("~/.config")) / "karvo" / "fleet.toml";
}

std::filesystem::path fleet_config_path() { return fleet_config_path_in(user_config_dir()); }

Json NodeConfig::to_json() const {
    // Starting from an explicit array makes a node without tags show an empty list, not null.
    Json tag_list = Json::array();
    for (const auto& t : tags) tag_list.push_back(t);
    return Json{{"id", id},
                {"host", host},
                {"port", json_opt(port)},
                {"user", json_opt(user)},
                {"key_path", json_opt(key_path)},
                {"role", json_opt(role)},
                {"tags", std::move(tag_list)},
                {"enabled", enabled}};
}

std::string FleetConfig::to_toml() const {
    // Every path first: a failure must come before any text is built, and names the value's kind.
    check_path(ssh.key_path);
    for (const auto& node : nodes) {
        if (node.key_path) check_path(*node.key_path);
    }

    config::toml_text::DocumentWriter w;
    w.string("name", name);
    // Without nodes no [[nodes]] header is written below, so the empty list is stated here. It
    // must precede the [ssh] header, since in TOML a key after a header belongs to that table.
    if (nodes.empty()) w.raw("nodes", "[]");

    w.header("ssh");
    w.integer("port", ssh.port);
    w.string("user", ssh.user);
    w.string("key_path", ssh.key_path);
    w.integer("timeout_secs", ssh.timeout_secs);

    // Each pass opens a new [[nodes]] element, which keeps the nodes in their order, duplicate ids
    // included.
    for (const auto& node : nodes) {
        w.array_header("nodes");
        w.string("id", node.id);
        w.string("host", node.host);
        if (node.port) w.integer("port", *node.port);
        write_optional(w, "user", node.user);
        write_optional(w, "key_path", node.key_path);
        write_optional(w, "role", node.role);
        w.string_array("tags", node.tags);
        w.boolean("enabled", node.enabled);
    }

    // This header also closes the last node's table; without it the keys below would become part
    // of that node.
    w.header("rolling_update");
    w.integer("batch_size", rolling_update.batch_size);
    w.integer("batch_delay_secs", rolling_update.batch_delay_secs);
    w.integer("health_check_timeout_secs", rolling_update.health_check_timeout_secs);
    w.integer("health_check_retries", rolling_update.health_check_retries);
    w.boolean("abort_on_failure", rolling_update.abort_on_failure);
    return w.text();
}

void save_fleet_config(const FleetConfig& config, const std::filesystem::path& path) {
    // Rendered outside the I/O wrapper and before any folder is made.
    const std::string text = config.to_toml();
    io_as_karvo([&] {
        // Comes before the folder is created, so a text refused for its size leaves no new folder
        // behind.
        check_config_file_size(text);
        // A bare file name such as "fleet.toml" has an empty parent, and then there is nothing to
        // create.
        if (const auto parent = path.parent_path(); !parent.empty()) make_directories(parent);
        replace_file_atomic(path, text, std::nullopt, config.read_from);
    });
}

// save_fleet_config does not call this, so a command that reads, changes and saves the fleet must
// keep the returned lock until the save is done.
FileLock lock_fleet_config(const std::filesystem::path& path, bool make_folder) {
    return io_as_karvo([&] {
        if (const auto parent = path.parent_path(); make_folder && !parent.empty()) make_directories(parent);
        return FileLock::take(path);
    });
}

}  // namespace karvo::fleet
