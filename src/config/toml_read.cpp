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
    // Gives the position of the matched name in names. The same index then picks from variants, so
    // the two arrays must run in the same order. Sharing N makes a difference in length fail to
    // compile, but a difference in order compiles and yields the wrong enumerator.
    const toml_doc::Variant v = toml_doc::read_variant(value, names);
    // Runs before the mapping, because none of these enums carries data: in the table form only
    // the key counts.
    toml_doc::expect_no_payload(v);
    // Indexing a std::array is unchecked, so this relies on the index having come from a search of
    // the N names above.
    return variants[v.index];
}

// A new role needs its name and its enumerator at the same position in both arrays: index 1 of
// ROLE_NAMES is returned as ALL_NODE_ROLES[1].
NodeRole read_role(const Value& v) { return read_enum(v, ROLE_NAMES, ALL_NODE_ROLES); }
Network read_network(const Value& v) { return read_enum(v, NETWORK_NAMES, ALL_NETWORKS); }
InstallMethod read_install_method(const Value& v) {
    return read_enum(v, INSTALL_METHOD_NAMES, ALL_INSTALL_METHODS);
}

// ---------------------------------------------------------------------------------------------
// Tables. Each accepts a table (standard, inline or dotted) or the positional array form.

GeneralConfig read_general(const Value& node) {
    using toml_doc::field;
    using enum toml_doc::Presence;
    // The order of the entries is part of the format, for the positional array form has no keys to
    // match: its first value is version, its second data_dir. Add new fields at the end, or
    // existing positional files change their meaning.
    static constexpr std::array fields{field<&GeneralConfig::version, read_string>("version", Required),
                                       field<&GeneralConfig::data_dir, read_string>("data_dir", Optional)};
    return toml_doc::read_struct(node, "struct GeneralConfig", fields);
}

ComponentsConfig read_components(const Value& node) {
    using toml_doc::field;
    using enum toml_doc::Presence;
    // The deduced std::array needs a single element type, so field must give the same type for a
    // string member and for install_method. That works because the member pointer and its reader
    // are template arguments, while the key and presence are ordinary ones.
    static constexpr std::array fields{
        field<&ComponentsConfig::ossinet, read_string>("ossinet", Optional),
        field<&ComponentsConfig::ruk, read_string>("ruk", Optional),
        field<&ComponentsConfig::sdk, read_string>("sdk", Optional),
        field<&ComponentsConfig::install_method, read_install_method>("install_method", Optional)};
    return toml_doc::read_struct(node, "struct ComponentsConfig", fields);
}

Ports read_ports(const Value& node) {
    using toml_doc::field;
    using enum toml_doc::Presence;
    // The entries are Optional while the ports table itself is Required in an instance: an empty
    // table is accepted there, leaving the table out is not.
    static constexpr std::array fields{field<&Ports::rest_lunor, read_u16>("rest_lunor", Optional),
                                       field<&Ports::rest_varek, read_u16>("rest_varek", Optional),
                                       field<&Ports::p2p_lunor, read_u16>("p2p_lunor", Optional),
                                       field<&Ports::p2p_varek, read_u16>("p2p_varek", Optional),
                                       field<&Ports::bft, read_u16>("bft", Optional),
                                       field<&Ports::prover, read_u16>("prover", Optional),
                                       field<&Ports::vistrel, read_u16>("vistrel", Optional),
                                       field<&Ports::tindle, read_u16>("tindle", Optional)};
    return toml_doc::read_struct(node, "struct Ports", fields);
}

KeysConfig read_keys(const Value& node) {
    using toml_doc::field;
    using enum toml_doc::Presence;
    static constexpr std::array fields{field<&KeysConfig::path, read_string>("path", Required)};
    return toml_doc::read_struct(node, "struct KeysConfig", fields);
}

NodeInstance read_instance(const Value& node) {
    using toml_doc::field;
    using enum toml_doc::Presence;
    // Nested tables are read through their own readers, named here as the field's reader, so a new
    // nested struct needs its read function declared above this one.
    static constexpr std::array fields{
        field<&NodeInstance::id, read_string>("id", Required),
        field<&NodeInstance::role, read_role>("role", Required),
        field<&NodeInstance::network, read_network>("network", Required),
        field<&NodeInstance::enabled, read_bool>("enabled", Required),
        field<&NodeInstance::ports, read_ports>("ports", Required),
        field<&NodeInstance::keys, read_keys>("keys", Required),
        field<&NodeInstance::extra_args, read_strings>("extra_args", Defaulted)};
    return toml_doc::read_struct(node, "struct NodeInstance", fields);
}

std::vector<NodeInstance> read_instances(const Value& node) {
    return toml_doc::read_array(node, read_instance);
}

NodesConfig read_nodes(const Value& node) {
    using toml_doc::field;
    using enum toml_doc::Presence;
    // Defaulted lets a nodes table stand without instances.
    static constexpr std::array fields{
        field<&NodesConfig::instances, read_instances>("instances", Defaulted)};
    return toml_doc::read_struct(node, "struct NodesConfig", fields);
}

// Takes the Table directly and not a Value, so the document itself has no positional form. Keys
// other than these three fall through the chain and are ignored.
Config read_root(const toml_doc::Table& root) {
    Config out;
    // Config starts with default sections, so out alone cannot show whether a table was present;
    // these flags can. The nodes table has no flag: without it the default stays.
    bool general = false, components = false;
    for (const Entry& e : root) {
        const std::string_view k = e.key;
        // The comma keeps both assignments under the one if, and the flag is set only once the
        // reader has returned.
        if (k == "general")
            out.general = read_general(e.value), general = true;
        else if (k == "components")
            out.components = read_components(e.value), components = true;
        else if (k == "nodes")
            out.nodes = read_nodes(e.value);
    }
    // The root has no position worth showing: the whole document.
    if (!general) toml_doc::missing_field("general", nullptr);
    // Checked after general, so a document lacking both reports general. A fault inside a table
    // that is present is raised earlier still, in the loop.
    if (!components) toml_doc::missing_field("components", nullptr);
    return out;
}

}  // namespace

// The tree is a temporary that lives until read_root returns, so Config must own what it keeps and
// hold no views into the tree.
Config Config::parse(std::string_view toml_text) {
    try {
        return read_root(toml_doc::parse(toml_text));
    } catch (const toml_doc::Fault& fault) {
        // Only Fault is translated; other exceptions pass through unchanged. The report takes the
        // source text as well as the fault.
        throw KarvoError::toml_parse(LowerError{toml_doc::report(toml_text, fault), {}});
    }
}

}  // namespace karvo::config
