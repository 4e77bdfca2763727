// config.toml at its fixed place: loading (lenient, missing file means defaults), the canonical
// writer and saving.
#include <cerrno>

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "config/config.hpp"
#include "config/toml_writer.hpp"

namespace karvo::config {

namespace {

// An unset value leaves its key out of the file altogether, while a set but empty string is still
// written.
void write_optional(toml_text::DocumentWriter& w, std::string_view key,
                    const std::optional<std::string>& text) {
    if (text) w.string(key, *text);
}

void write_ports(toml_text::DocumentWriter& w, const Ports& ports) {
    // The pairs refer to the fields of `ports` instead of copying them, so the table is good only
    // while `ports` lives. The keys are written in the order given here.
    const std::pair<std::string_view, const std::optional<std::uint16_t>&> fields[] = {
        {"rest_lunor", ports.rest_lunor},
        {"rest_varek", ports.rest_varek},
        {"p2p_lunor", ports.p2p_lunor},
        {"p2p_varek", ports.p2p_varek},
        {"bft", ports.bft},
        {"prover", ports.prover},
        {"vistrel", ports.vistrel},
        {"tindle", ports.tindle}};
    for (const auto& [key, port] : fields) {
        if (port) w.integer(key, *port);
    }
}

}  // namespace

std::string Config::to_toml() const {
    toml_text::DocumentWriter w;
    w.header("general");
    w.string("version", general.version);
    write_optional(w, "data_dir", general.data_dir);

    w.header("components");
    write_optional(w, "ossinet", components.ossinet);
    write_optional(w, "ruk", components.ruk);
    write_optional(w, "sdk", components.sdk);
    if (components.install_method)
        w.string("install_method", install_method_name(*components.install_method));

    // The key `instances` takes one of two forms: an empty array under [nodes], or one
    // [[nodes.instances]] table per node. TOML does not allow both in one document, so the empty
    // form is written only when the loop below has nothing to do.
    if (nodes.instances.empty()) {
        w.header("nodes");
        w.raw("instances", "[]");
    }
    for (const auto& node : nodes.instances) {
        w.array_header("nodes.instances");
        w.string("id", node.id);
        w.string("role", role_name(node.role));
        w.string("network", network_name(node.network));
        w.boolean("enabled", node.enabled);
        w.string_array("extra_args", node.extra_args);
        // In TOML this header belongs to the latest [[nodes.instances]] entry, and later keys fall
        // under it. The node's own keys therefore have to come before it: an `enabled` written
        // after this line would land among the ports.
        w.header("nodes.instances.ports");
        write_ports(w, node.ports);
        w.header("nodes.instances.keys");
        w.string("path", node.keys.path);
    }
    return w.text();
}

Config Config::load() {
    std::string text;
    FileRead read;
    try {
        text = read_config_file(Paths::make().config_file(), read);
    } catch (const IoError& e) {
        // Only an absent file means "not set up yet"; anything else must not pass for defaults.
        if (e.raw_os_error() == ENOENT || e.raw_os_error() == ENOTDIR) {
            Config defaults;
            // The record of the read is kept for an absent file too, because save() hands it to
            // replace_file_atomic whichever way the configuration came about.
            defaults.read_from = std::move(read);
            return defaults;
        }
        throw KarvoError::io(e);
    }
    Config config = parse(text);
    config.read_from = std::move(read);
    return config;
}

void Config::save() const {
    const Paths paths = Paths::make();
    // The text is built and its size checked before the first folder is made, so a configuration
    // that cannot be written out fails with the disk unchanged.
    const std::string text = to_toml();
    io_as_karvo([&] {
        check_config_file_size(text);
        for (const auto& dir : {paths.config_dir, paths.data_dir, paths.data_dir / "keys", paths.data_dir / "logs"})
            make_directories(dir);
        replace_file_atomic(paths.config_file(), text, std::nullopt, read_from);
    });
}

// Makes the folder first, since on a first run there is none yet to hold the lock. Neither load()
// nor save() calls this: a caller that loads, changes and saves has to keep the returned lock over
// all three steps.
FileLock Config::lock_file() {
    const Paths paths = Paths::make();
    return io_as_karvo([&] {
        make_directories(paths.config_dir);
        return FileLock::take(paths.config_file());
    });
}

// Both checks come before the push, so a refused node leaves the list as it was. The change is in
// memory until save() is called.
void Config::add_node(NodeInstance node) {
    validate_new_node_id(node.id);
    if (find_node(node.id)) throw KarvoError::config("Node with ID '" + node.id + "' already exists");
    nodes.instances.push_back(std::move(node));
}

std::filesystem::path Config::data_dir() const {
    if (general.data_dir) return std::filesystem::path(*general.data_dir);
    return Paths::make().data_dir;
}

// The pointer leads into `nodes.instances`, so add_node can invalidate it when the vector grows.
// Ids are compared exactly, case included, and nullptr means no match.
const NodeInstance* Config::find_node(std::string_view id) const {
    for (const auto& node : nodes.instances) {
        if (node.id == id) return &node;
    }
    return nullptr;
}

}  // namespace karvo::config
