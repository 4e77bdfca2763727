// Reading fleet.toml: the fleet model over the shared TOML tree (base/toml_doc, base/toml_reader),
// which own the syntax, the positioned report and the model-independent faults. Keys a table does
// not list are ignored at every level; every absent key takes its default.
#include <cerrno>
#include <optional>
#include <string>

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/toml_reader.hpp"
#include "fleet/config.hpp"

namespace karvo::fleet {

namespace {

using toml_doc::Entry;
using toml_doc::invalid_type;
using toml_doc::read_bool;
using toml_doc::read_string;
using toml_doc::read_u16;
using toml_doc::read_u64;
using toml_doc::Table;
using toml_doc::Value;

// Gives a reference into the tree, not a copy, so the value must outlive its use. There is no
// return after invalid_type: the function relies on that call never coming back. The type text is
// only what the fault names as expected.
const Table& table_of(const Value& value, std::string_view type) {
    if (const Table* t = value.as_table()) return *t;
    invalid_type(value, type);
}

SshDefaults read_ssh(const Value& value) {
    SshDefaults out;
    for (const Entry& e : table_of(value, "struct SshDefaults")) {
        if (e.key == "port")
            out.port = read_u16(e.value);
        else if (e.key == "user")
            out.user = read_string(e.value);
        else if (e.key == "key_path")
            out.key_path = read_string(e.value);
        else if (e.key == "timeout_secs")
            out.timeout_secs = read_u64(e.value);
    }
    return out;
}

// Reads one element of the nodes array; read_root hands this function to read_array. Port, user
// and key_path stay unset when absent, because SshConnection falls back to the ssh table then:
// with port 2222 there and none on the node, its port() gives 2222. Filling them in here would cut
// that link.
NodeConfig read_node(const Value& value) {
    NodeConfig out;
    // These record that the key was read, not what it held, so the checks below do not take an
    // empty string for a missing key.
    bool id = false, host = false;
    for (const Entry& e : table_of(value, "struct NodeConfig")) {
        // The comma keeps both assignments in one statement; as two statements without braces they
        // would break the else chain.
        if (e.key == "id")
            out.id = read_string(e.value), id = true;
        else if (e.key == "host")
            out.host = read_string(e.value), host = true;
        else if (e.key == "port")
            out.port = read_u16(e.value);
        else if (e.key == "user")
            out.user = read_string(e.value);
        else if (e.key == "key_path")
            out.key_path = read_string(e.value);
        else if (e.key == "role")
            out.role = read_string(e.value);
        else if (e.key == "tags")
            out.tags = toml_doc::read_strings(e.value);
        else if (e.key == "enabled")
            out.enabled = read_bool(e.value);
    }
    // Checked only after the loop, since the keys may come in any order. A node that gives just a
    // port is faulted for id, the first one tested.
    if (!id) toml_doc::missing_field("id", &value);
    if (!host) toml_doc::missing_field("host", &value);
    return out;
}

RollingUpdateConfig read_rolling_update(const Value& value) {
    RollingUpdateConfig out;
    for (const Entry& e : table_of(value, "struct RollingUpdateConfig")) {
        if (e.key == "batch_size")
            out.batch_size = read_u64(e.value);
        else if (e.key == "batch_delay_secs")
            out.batch_delay_secs = read_u64(e.value);
        else if (e.key == "health_check_timeout_secs")
            out.health_check_timeout_secs = read_u64(e.value);
        else if (e.key == "health_check_retries")
            out.health_check_retries = read_u64(e.value);
        else if (e.key == "abort_on_failure")
            out.abort_on_failure = read_bool(e.value);
    }
    return out;
}

// No key is required at this level, and the order of the tables does not matter: nodes are not
// merged with the ssh defaults here.
FleetConfig read_root(const Table& root) {
    FleetConfig out;
    for (const Entry& e : root) {
        if (e.key == "name")
            out.name = read_string(e.value);
        else if (e.key == "ssh")
            out.ssh = read_ssh(e.value);
        else if (e.key == "nodes")
            out.nodes = toml_doc::read_array(e.value, read_node);
        else if (e.key == "rolling_update")
            out.rolling_update = read_rolling_update(e.value);
    }
    return out;
}

}  // namespace

FleetConfig FleetConfig::parse(std::string_view toml_text) {
    try {
        // Both steps stay inside the try, as syntax faults and the readers' type and missing-key
        // faults are all turned into a report against the same text.
        return read_root(toml_doc::parse(toml_text));
    } catch (const toml_doc::Fault& fault) {
        throw KarvoError::toml_parse(LowerError{toml_doc::report(toml_text, fault), {}});
    }
}

// Unlike load_fleet_config, this gives an absent file no special treatment: it does not become an
// empty fleet.
FleetConfig parse_fleet_config(const std::filesystem::path& path) {
    FileRead read;
    FleetConfig config = FleetConfig::parse(io_as_karvo([&] { return read_config_file(path, read); }));
    config.read_from = std::move(read);
    return config;
}

FleetConfig load_fleet_config() {
    const std::filesystem::path path = fleet_config_path();
    std::string text;
    // Declared outside the try so that the handler can still pass on whatever the failed read left
    // in it.
    FileRead read;
    try {
        text = read_config_file(path, read);
    } catch (const IoError& e) {
        // Only an absent file means "no fleet yet"; anything else must not pass for an empty fleet.
        if (e.raw_os_error() && is_not_found_error(*e.raw_os_error())) {
            FleetConfig none;
            none.read_from = std::move(read);
            return none;
        }
        // Also reached by an error that carries no system error number, since that cannot be shown
        // to mean an absent file.
        throw KarvoError::io(e);
    }
    // Parsed outside the try, so a malformed file ends in the parse error and not in the empty
    // fleet above.
    FleetConfig config = FleetConfig::parse(text);
    config.read_from = std::move(read);
    return config;
}

}  // namespace karvo::fleet
