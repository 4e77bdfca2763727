// Reading config.toml: the model of the node configuration over the shared TOML tree. The syntax, the
// positioned report and the model-independent faults are base/toml_doc and base/toml_reader's; this
// file owns what is particular to config.toml: its tables, their fields and their defaults.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/toml_reader.hpp"
#include "config/config.hpp"

namespace karvo::config {

namespace {

using toml_doc::Entry;
using toml_doc::invalid_type;
using toml_doc::Positional;
using toml_doc::read_bool;
using toml_doc::read_string;
using toml_doc::read_strings;
using toml_doc::read_u16;
using toml_doc::Value;

// ---------------------------------------------------------------------------------------------
// Enums: a name, or a one-key table whose key is the name and whose value is empty.

template <typename Enum, std::size_t N>
Enum read_enum(const Value& value, const std::array<std::string_view, N>& names,
               const std::array<Enum, N>& variants) {
    const toml_doc::Variant v = toml_doc::read_variant(value, names);
    toml_doc::expect_no_payload(v);
    return variants[v.index];
}

NodeRole read_role(const Value& v) { return read_enum(v, ROLE_NAMES, ALL_NODE_ROLES); }
Network read_network(const Value& v) { return read_enum(v, NETWORK_NAMES, ALL_NETWORKS); }
InstallMethod read_install_method(const Value& v) {
    return read_enum(v, INSTALL_METHOD_NAMES, ALL_INSTALL_METHODS);
}

// ---------------------------------------------------------------------------------------------
// Tables. Each accepts a table (standard, inline or dotted) or the positional array form.

GeneralConfig read_general(const Value& node) {
    if (const toml_doc::Table* table = node.as_table()) {
        std::optional<std::string> version;
        GeneralConfig out;
        for (const Entry& e : *table) {
            if (e.key == "version")
                version = read_string(e.value);
            else if (e.key == "data_dir")
                out.data_dir = read_string(e.value);
        }
        if (!version) toml_doc::missing_field("version", &node);
        out.version = std::move(*version);
        return out;
    }
    if (node.as_array()) {
        const Positional p{node, "struct GeneralConfig", 2};
        GeneralConfig out;
        out.version = read_string(p.at(0));
        out.data_dir = read_string(p.at(1));
        return out;
    }
    invalid_type(node, "struct GeneralConfig");
}

ComponentsConfig read_components(const Value& node) {
    ComponentsConfig out;
    if (const toml_doc::Table* table = node.as_table()) {
        for (const Entry& e : *table) {
            const std::string_view k = e.key;
            if (k == "ossinet")
                out.ossinet = read_string(e.value);
            else if (k == "ruk")
                out.ruk = read_string(e.value);
            else if (k == "sdk")
                out.sdk = read_string(e.value);
            else if (k == "install_method")
                out.install_method = read_install_method(e.value);
        }
        return out;
    }
    if (node.as_array()) {
        const Positional p{node, "struct ComponentsConfig", 4};
        out.ossinet = read_string(p.at(0));
        out.ruk = read_string(p.at(1));
        out.sdk = read_string(p.at(2));
        out.install_method = read_install_method(p.at(3));
        return out;
    }
    invalid_type(node, "struct ComponentsConfig");
}

Ports read_ports(const Value& node) {
    Ports out;
    std::optional<std::uint16_t> Ports::*const fields[] = {
        &Ports::rest_lunor, &Ports::rest_varek, &Ports::p2p_lunor, &Ports::p2p_varek,
        &Ports::bft,        &Ports::prover,     &Ports::vistrel,   &Ports::tindle};
    static constexpr std::string_view names[] = {"rest_lunor", "rest_varek", "p2p_lunor", "p2p_varek",
                                                 "bft",        "prover",     "vistrel",   "tindle"};
    if (const toml_doc::Table* table = node.as_table()) {
        for (const Entry& e : *table) {
            for (std::size_t i = 0; i < std::size(names); ++i) {
                if (e.key == names[i]) out.*fields[i] = read_u16(e.value);
            }
        }
        return out;
    }
    if (node.as_array()) {
        const Positional p{node, "struct Ports", 8};
        for (std::size_t i = 0; i < std::size(fields); ++i) out.*fields[i] = read_u16(p.at(i));
        return out;
    }
    invalid_type(node, "struct Ports");
}

KeysConfig read_keys(const Value& node) {
    if (const toml_doc::Table* table = node.as_table()) {
        std::optional<std::string> path;
        for (const Entry& e : *table) {
            if (e.key == "path") path = read_string(e.value);
        }
        if (!path) toml_doc::missing_field("path", &node);
        return KeysConfig{std::move(*path)};
    }
    if (node.as_array()) {
        const Positional p{node, "struct KeysConfig", 1};
        return KeysConfig{read_string(p.at(0))};
    }
    invalid_type(node, "struct KeysConfig");
}

NodeInstance read_instance(const Value& node) {
    NodeInstance out;
    if (const toml_doc::Table* table = node.as_table()) {
        bool id = false, role = false, network = false, enabled = false, ports = false, keys = false;
        for (const Entry& e : *table) {
            const std::string_view k = e.key;
            if (k == "id")
                out.id = read_string(e.value), id = true;
            else if (k == "role")
                out.role = read_role(e.value), role = true;
            else if (k == "network")
                out.network = read_network(e.value), network = true;
            else if (k == "enabled")
                out.enabled = read_bool(e.value), enabled = true;
            else if (k == "ports")
                out.ports = read_ports(e.value), ports = true;
            else if (k == "keys")
                out.keys = read_keys(e.value), keys = true;
            else if (k == "extra_args")
                out.extra_args = read_strings(e.value);
        }
        const std::pair<bool, std::string_view> required[] = {{id, "id"},           {role, "role"},
                                                              {network, "network"}, {enabled, "enabled"},
                                                              {ports, "ports"},     {keys, "keys"}};
        for (const auto& [seen, name] : required) {
            if (!seen) toml_doc::missing_field(name, &node);
        }
        return out;
    }
    if (node.as_array()) {
        const Positional p{node, "struct NodeInstance", 7};
        out.id = read_string(p.at(0));
        out.role = read_role(p.at(1));
        out.network = read_network(p.at(2));
        out.enabled = read_bool(p.at(3));
        out.ports = read_ports(p.at(4));
        out.keys = read_keys(p.at(5));
        if (p.has(6)) out.extra_args = read_strings(p.at(6));
        return out;
    }
    invalid_type(node, "struct NodeInstance");
}

NodesConfig read_nodes(const Value& node) {
    NodesConfig out;
    if (const toml_doc::Table* table = node.as_table()) {
        for (const Entry& e : *table) {
            if (e.key == "instances") out.instances = toml_doc::read_array(e.value, read_instance);
        }
        return out;
    }
    if (const toml_doc::Array* array = node.as_array()) {
        if (!array->empty()) out.instances = toml_doc::read_array(array->front(), read_instance);
        return out;
    }
    invalid_type(node, "struct NodesConfig");
}

Config read_root(const toml_doc::Table& root) {
    Config out;
    bool general = false, components = false;
    for (const Entry& e : root) {
        const std::string_view k = e.key;
        if (k == "general")
            out.general = read_general(e.value), general = true;
        else if (k == "components")
            out.components = read_components(e.value), components = true;
        else if (k == "nodes")
            out.nodes = read_nodes(e.value);
    }
    // The root has no position worth showing: the whole document.
    if (!general) toml_doc::missing_field("general", nullptr);
    if (!components) toml_doc::missing_field("components", nullptr);
    return out;
}

}  // namespace

Config Config::parse(std::string_view toml_text) {
    try {
        return read_root(toml_doc::parse(toml_text));
    } catch (const toml_doc::Fault& fault) {
        throw KarvoError::toml_parse(LowerError{toml_doc::report(toml_text, fault), {}});
    }
}

}  // namespace karvo::config
