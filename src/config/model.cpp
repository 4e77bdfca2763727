/*
 * Translates roles, networks and install methods to and from their names, decides which node ids
 * are acceptable, and derives service names and paths from an id. The name tables are indexed by
 * enum value in both directions. The service name and path helpers do not check the id they are
 * given, so validation has to come before them: validate_new_node_id for a node being added, which
 * goes beyond the plain syntax check.
 */
#include <string>

#include "base/env.hpp"
#include "base/printable.hpp"
#include "config/config.hpp"

namespace karvo::config {

namespace {

// The position in the table is the enum's value, so a match at index 1 returns the enumerator with
// value 1. Reordering a table or its enum alone would silently change meanings. The match is
// exact, and an unknown name gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> lookup(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

// The error text in validate_node_id spells this number out and has to change with it.
constexpr std::size_t MAX_NODE_ID_LENGTH = 64;

bool id_char(char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return !first && (c == '_' || c == '.' || c == '-');
}

}  // namespace

// at() throws std::out_of_range for a value beyond the table, where plain indexing would read past
// its end.
std::string_view role_name(NodeRole role) { return ROLE_NAMES.at(index_of(role)); }
std::string_view network_name(Network network) { return NETWORK_NAMES.at(index_of(network)); }
std::string_view install_method_name(InstallMethod method) {
    return INSTALL_METHOD_NAMES.at(index_of(method));
}
std::string_view role_display_name(NodeRole role) { return ROLE_DISPLAY_NAMES.at(index_of(role)); }
std::string_view network_display_name(Network network) { return network_name(network); }

std::optional<NodeRole> parse_role(std::string_view name) { return lookup<NodeRole>(ROLE_NAMES, name); }
std::optional<Network> parse_network(std::string_view name) { return lookup<Network>(NETWORK_NAMES, name); }
std::optional<InstallMethod> parse_install_method(std::string_view name) {
    return lookup<InstallMethod>(INSTALL_METHOD_NAMES, name);
}

// Keeps the field order and any duplicates: with only bft 5000 and prover 5001 set, the result is
// 5000, 5001.
std::vector<std::uint16_t> Ports::set_ports() const {
    std::vector<std::uint16_t> out;
    for (const auto& port : {rest_lunor, rest_varek, p2p_lunor, p2p_varek, bft, prover, vistrel, tindle}) {
        if (port) out.push_back(*port);
    }
    return out;
}

bool is_valid_node_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_NODE_ID_LENGTH) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (!id_char(id[i], i == 0)) return false;
    }
    // Dots pass the character check one by one, so "a..b" gets this far and is refused here, while
    // "a.b" is accepted.
    return id.find("..") == std::string_view::npos;
}

void validate_node_id(std::string_view id) {
    if (is_valid_node_id(id)) return;
    throw KarvoError::config(
        "Invalid node ID " + debug_quote(std::string(id)) +
        ": a node ID is 1 to 64 letters, digits, '_', '.' or '-', starts with a letter or "
        "digit and does not contain \"..\"");
}

bool is_reserved_node_id(std::string_view id) {
    for (std::string_view reserved : RESERVED_NODE_IDS)
        if (id == reserved) return true;
    return false;
}

// Returns the matching pattern and not just a yes, so that the caller's message can show it.
// Endings are tried before the infix, and nullopt means that neither applies.
std::optional<std::string> logrotate_skipped_pattern(std::string_view name) {
    for (std::string_view ending : LOGROTATE_SKIPPED_ENDINGS)
        if (name.ends_with(ending)) return "*" + std::string(ending);
    if (name.find(LOGROTATE_SKIPPED_INFIX) != std::string_view::npos)
        return "*" + std::string(LOGROTATE_SKIPPED_INFIX) + "*";
    return std::nullopt;
}

void validate_new_node_id(std::string_view id) {
    // Syntax comes first: the messages below put the id in plain quotes, which suits only an id
    // already known to hold no control characters.
    validate_node_id(id);
    if (is_reserved_node_id(id)) {
        std::string names;
        for (std::string_view reserved : RESERVED_NODE_IDS) {
            if (!names.empty()) names += ", ";
            names += reserved;
        }
        throw KarvoError::config("Node ID '" + std::string(id) + "' is reserved (" + names + ")");
    }
    // The service name is tested, prefix included, because that is the file name logrotate_path
    // gives the node's configuration.
    if (const auto pattern = logrotate_skipped_pattern(service_name(id))) {
        throw KarvoError::config("Node ID '" + std::string(id) + "' makes a file name logrotate skips (" + *pattern +
                                 "): the node's log would never be rotated");
    }
}

std::string display_node_id(std::string_view id) {
    return is_valid_node_id(id) ? std::string(id) : debug_quote(std::string(id));
}

std::string service_name(std::string_view id) { return "karvo-" + std::string(id); }

std::filesystem::path runtime_config_path(std::string_view id) {
    // The ending is appended as text, so the id "a.b" becomes "a.b.toml"; replace_extension would
    // cut it to "a.toml".
    return std::filesystem::path(NODE_CONFIG_DIR) / (std::string(id) + ".toml");
}

// An id starting with "/" would replace the base folder here, as path joining drops the left side
// before an absolute path.
std::filesystem::path node_data_dir(std::string_view id) { return std::filesystem::path(SERVICE_DATA_DIR) / id; }

std::filesystem::path default_keys_path(std::string_view id) { return node_data_dir(id) / "keys"; }

Paths Paths::make() {
    const std::filesystem::path home = home_dir().value_or("/root");
    // The fields are filled by position, so this order has to follow the declaration of Paths;
    // swapped paths would still compile.
    return Paths{home / ".karvo", home / ".ossinet", "/usr/local/bin", "/etc/systemd/system"};
}

}  // namespace karvo::config
