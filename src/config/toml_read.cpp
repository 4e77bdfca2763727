// Reading config.toml: the one translation unit that includes toml++. toml++ checks the syntax;
// this layer maps the tree onto the model and owns every message about the model. toml++ tables
// iterate sorted by key, so keys are put back into document order from their source positions:
// the first fault in the document is the one reported.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"

namespace karvo::config {

namespace {

// A fault in the document: its message and, when known, where it stands.
struct Fault {
    std::string message;
    std::optional<toml::source_region> where;
};

[[noreturn]] void fail(std::string message, const toml::node* at) {
    std::optional<toml::source_region> where;
    if (at) where = at->source();
    throw Fault{std::move(message), where};
}

[[noreturn]] void fail_at(std::string message, const toml::source_region& where) {
    throw Fault{std::move(message), where};
}

bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

struct Entry {
    const toml::key* key;
    const toml::node* value;
};

std::vector<Entry> in_document_order(const toml::table& table) {
    std::vector<Entry> entries;
    for (auto&& [key, value] : table) entries.push_back({&key, &value});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return before(a.key->source().begin, b.key->source().begin);
    });
    return entries;
}

std::string float_text(double value) {
    if (value != value) return "NaN";
    if (value == std::numeric_limits<double>::infinity()) return "inf";
    if (value == -std::numeric_limits<double>::infinity()) return "-inf";
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

template <typename T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// What was found, in the wording of "invalid type: <found>, expected ...".
std::string found(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + debug_quote(node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return "floating point `" + float_text(node.as_floating_point()->get()) + "`";
        case toml::node_type::boolean:
            return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
        case toml::node_type::date:
            return "datetime `" + streamed(node.as_date()->get()) + "`";
        case toml::node_type::time:
            return "datetime `" + streamed(node.as_time()->get()) + "`";
        case toml::node_type::date_time:
            return "datetime `" + streamed(node.as_date_time()->get()) + "`";
        case toml::node_type::table:
            return "map";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::none:
            break;
    }
    return "unknown value";
}

// The kind alone, for "expected table, found <kind>".
std::string_view kind(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "datetime";
        case toml::node_type::table:
            return "table";
        case toml::node_type::array:
            return "array";
        case toml::node_type::none:
            break;
    }
    return "value";
}

[[noreturn]] void invalid_type(const toml::node& node, std::string_view expected) {
    fail("invalid type: " + found(node) + ", expected " + std::string(expected), &node);
}

[[noreturn]] void missing(std::string_view key, const toml::node* table) {
    fail("missing field `" + std::string(key) + "`", table);
}

// ---------------------------------------------------------------------------------------------
// Scalars

std::string read_text(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    invalid_type(node, "a string");
}

bool read_bool(const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    invalid_type(node, "a boolean");
}

std::uint16_t read_port(const toml::node& node) {
    const auto* i = node.as_integer();
    if (!i) invalid_type(node, "u16");
    const std::int64_t value = i->get();
    if (value < 0 || value > 65535)
        fail(fmt::format("invalid value: integer `{}`, expected u16", value), &node);
    return static_cast<std::uint16_t>(value);
}

template <typename T, typename ReadOne>
std::vector<T> read_list(const toml::node& node, ReadOne read_one) {
    const auto* array = node.as_array();
    if (!array) invalid_type(node, "a sequence");
    std::vector<T> out;
    for (const auto& element : *array) out.push_back(read_one(element));
    return out;
}

std::vector<std::string> read_texts(const toml::node& node) {
    return read_list<std::string>(node, read_text);
}

// ---------------------------------------------------------------------------------------------
// Enums: a name, or a one-key table whose key is the name and whose value is empty.

template <typename Enum, std::size_t N>
struct EnumSpec {
    std::array<std::string_view, N> names;
    std::optional<Enum> (*parse)(std::string_view);
};

template <typename Enum, std::size_t N>
std::string expected_names(const EnumSpec<Enum, N>& spec) {
    std::string out;
    if constexpr (N == 2) {
        out = fmt::format("`{}` or `{}`", spec.names[0], spec.names[1]);
    } else {
        out = "one of ";
        for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i ? ", " : "", spec.names[i]);
    }
    return out;
}

template <typename Enum, std::size_t N>
Enum lookup_variant(const EnumSpec<Enum, N>& spec, const std::string& name,
                    const toml::source_region& where) {
    if (auto e = spec.parse(name)) return *e;
    fail_at("unknown variant `" + name + "`, expected " + expected_names(spec), where);
}

template <typename Enum, std::size_t N>
Enum read_enum(const toml::node& node, const EnumSpec<Enum, N>& spec) {
    if (const auto* s = node.as_string()) return lookup_variant(spec, s->get(), node.source());
    const auto* table = node.as_table();
    if (!table) fail("wanted string or table", &node);

    if (table->is_inline()) {
        if (table->empty()) fail("wanted exactly 1 element, found 0 elements", &node);
        if (table->size() > 1) fail("wanted exactly 1 element, more than 1 element", &node);
    } else if (table->empty()) {
        fail("expected table with exactly 1 entry, found empty table", &node);
    }
    const Entry first = in_document_order(*table).front();
    const Enum variant = lookup_variant(spec, std::string(first.key->str()), first.key->source());
    const toml::node& payload = *first.value;
    if (const auto* t = payload.as_table()) {
        if (!t->empty()) fail("expected empty table", &payload);
    } else if (const auto* a = payload.as_array()) {
        if (!a->empty()) fail("expected empty array", &payload);
    } else {
        fail("expected table, found " + std::string(kind(payload)), &payload);
    }
    return variant;
}

const EnumSpec<NodeRole, 6> ROLE_SPEC{{"validator", "prover", "client", "dev", "archive", "rpc"}, parse_role};
const EnumSpec<Network, 4> NETWORK_SPEC{{"mainnet", "testnet", "canary", "dev"}, parse_network};
const EnumSpec<InstallMethod, 2> INSTALL_METHOD_SPEC{{"binary", "source"}, parse_install_method};

NodeRole read_role(const toml::node& n) { return read_enum(n, ROLE_SPEC); }
Network read_network(const toml::node& n) { return read_enum(n, NETWORK_SPEC); }
InstallMethod read_install_method(const toml::node& n) { return read_enum(n, INSTALL_METHOD_SPEC); }

// ---------------------------------------------------------------------------------------------
// Tables. Each accepts a table (standard, inline or dotted) or the positional array form.

// The positional form: element i, or "invalid length" when the array stops before it.
struct Positional {
    const toml::array& array;
    std::string_view expecting;  // "struct Ports with 8 elements"

    const toml::node& at(std::size_t i) const {
        if (i >= array.size())
            fail(fmt::format("invalid length {}, expected {}", array.size(), expecting), &array);
        return *array.get(i);
    }
    bool has(std::size_t i) const { return i < array.size(); }
};

GeneralConfig read_general(const toml::node& node) {
    if (const auto* table = node.as_table()) {
        std::optional<std::string> version;
        GeneralConfig out;
        for (const auto& [key, value] : in_document_order(*table)) {
            if (key->str() == "version")
                version = read_text(*value);
            else if (key->str() == "data_dir")
                out.data_dir = read_text(*value);
        }
        if (!version) missing("version", &node);
        out.version = std::move(*version);
        return out;
    }
    if (const auto* array = node.as_array()) {
        const Positional p{*array, "struct GeneralConfig with 2 elements"};
        GeneralConfig out;
        out.version = read_text(p.at(0));
        out.data_dir = read_text(p.at(1));
        return out;
    }
    invalid_type(node, "struct GeneralConfig");
}

ComponentsConfig read_components(const toml::node& node) {
    ComponentsConfig out;
    if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : in_document_order(*table)) {
            const std::string_view k = key->str();
            if (k == "ossinet")
                out.ossinet = read_text(*value);
            else if (k == "ruk")
                out.ruk = read_text(*value);
            else if (k == "sdk")
                out.sdk = read_text(*value);
            else if (k == "install_method")
                out.install_method = read_install_method(*value);
        }
        return out;
    }
    if (const auto* array = node.as_array()) {
        const Positional p{*array, "struct ComponentsConfig with 4 elements"};
        out.ossinet = read_text(p.at(0));
        out.ruk = read_text(p.at(1));
        out.sdk = read_text(p.at(2));
        out.install_method = read_install_method(p.at(3));
        return out;
    }
    invalid_type(node, "struct ComponentsConfig");
}

Ports read_ports(const toml::node& node) {
    Ports out;
    std::optional<std::uint16_t> Ports::*const fields[] = {
        &Ports::rest_lunor, &Ports::rest_varek, &Ports::p2p_lunor, &Ports::p2p_varek,
        &Ports::bft,        &Ports::prover,     &Ports::vistrel,   &Ports::tindle};
    static constexpr std::string_view names[] = {"rest_lunor", "rest_varek", "p2p_lunor", "p2p_varek",
                                                 "bft",        "prover",     "vistrel",   "tindle"};
    if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : in_document_order(*table)) {
            for (std::size_t i = 0; i < std::size(names); ++i) {
                if (key->str() == names[i]) out.*fields[i] = read_port(*value);
            }
        }
        return out;
    }
    if (const auto* array = node.as_array()) {
        const Positional p{*array, "struct Ports with 8 elements"};
        for (std::size_t i = 0; i < std::size(fields); ++i) out.*fields[i] = read_port(p.at(i));
        return out;
    }
    invalid_type(node, "struct Ports");
}

KeysConfig read_keys(const toml::node& node) {
    if (const auto* table = node.as_table()) {
        std::optional<std::string> path;
        for (const auto& [key, value] : in_document_order(*table)) {
            if (key->str() == "path") path = read_text(*value);
        }
        if (!path) missing("path", &node);
        return KeysConfig{std::move(*path)};
    }
    if (const auto* array = node.as_array()) {
        const Positional p{*array, "struct KeysConfig with 1 element"};
        return KeysConfig{read_text(p.at(0))};
    }
    invalid_type(node, "struct KeysConfig");
}

NodeInstance read_instance(const toml::node& node) {
    NodeInstance out;
    if (const auto* table = node.as_table()) {
        bool id = false, role = false, network = false, enabled = false, ports = false, keys = false;
        for (const auto& [key, value] : in_document_order(*table)) {
            const std::string_view k = key->str();
            if (k == "id")
                out.id = read_text(*value), id = true;
            else if (k == "role")
                out.role = read_role(*value), role = true;
            else if (k == "network")
                out.network = read_network(*value), network = true;
            else if (k == "enabled")
                out.enabled = read_bool(*value), enabled = true;
            else if (k == "ports")
                out.ports = read_ports(*value), ports = true;
            else if (k == "keys")
                out.keys = read_keys(*value), keys = true;
            else if (k == "extra_args")
                out.extra_args = read_texts(*value);
        }
        const std::pair<bool, std::string_view> required[] = {{id, "id"},           {role, "role"},
                                                              {network, "network"}, {enabled, "enabled"},
                                                              {ports, "ports"},     {keys, "keys"}};
        for (const auto& [seen, name] : required) {
            if (!seen) missing(name, &node);
        }
        return out;
    }
    if (const auto* array = node.as_array()) {
        const Positional p{*array, "struct NodeInstance with 7 elements"};
        out.id = read_text(p.at(0));
        out.role = read_role(p.at(1));
        out.network = read_network(p.at(2));
        out.enabled = read_bool(p.at(3));
        out.ports = read_ports(p.at(4));
        out.keys = read_keys(p.at(5));
        if (p.has(6)) out.extra_args = read_texts(p.at(6));
        return out;
    }
    invalid_type(node, "struct NodeInstance");
}

NodesConfig read_nodes(const toml::node& node) {
    NodesConfig out;
    if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : in_document_order(*table)) {
            if (key->str() == "instances") out.instances = read_list<NodeInstance>(*value, read_instance);
        }
        return out;
    }
    if (const auto* array = node.as_array()) {
        if (!array->empty()) out.instances = read_list<NodeInstance>(*array->get(0), read_instance);
        return out;
    }
    invalid_type(node, "struct NodesConfig");
}

Config read_root(const toml::table& root) {
    Config out;
    bool general = false, components = false;
    for (const auto& [key, value] : in_document_order(root)) {
        const std::string_view k = key->str();
        if (k == "general")
            out.general = read_general(*value), general = true;
        else if (k == "components")
            out.components = read_components(*value), components = true;
        else if (k == "nodes")
            out.nodes = read_nodes(*value);
    }
    // The root has no position worth showing: the whole document.
    if (!general) missing("general", nullptr);
    if (!components) missing("components", nullptr);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The report: position, the offending line with carets under the offending part, the message.

std::string_view line_of(std::string_view text, std::size_t line_no) {
    std::size_t start = 0;
    for (std::size_t n = 1; n < line_no; ++n) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    std::string_view line = text.substr(start, text.find('\n', start) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Columns count code points; so does the width of the line.
std::size_t code_points(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string report(std::string_view text, const Fault& fault) {
    std::string out;
    if (fault.where && fault.where->begin.line > 0) {
        const auto& begin = fault.where->begin;
        const auto& end = fault.where->end;
        const std::string line_no = std::to_string(begin.line);
        const std::string gutter(line_no.size() + 1, ' ');
        const std::string_view content = line_of(text, begin.line);
        const std::size_t column = std::max<std::size_t>(begin.column, 1);
        const std::size_t width = code_points(content);
        std::size_t carets = 1;
        if (end.line == begin.line && end.column > begin.column)
            carets = end.column - begin.column;
        else if (end.line > begin.line && width >= column)
            carets = width - column + 1;
        carets = std::max<std::size_t>(1, std::min(carets, width >= column ? width - column + 1 : 1));

        out += fmt::format("TOML parse error at line {}, column {}\n", begin.line, column);
        out += gutter + "|\n";
        out += line_no + " | " + std::string(content) + "\n";
        out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
    }
    out += fault.message + "\n";
    return out;
}

}  // namespace

Config Config::parse(std::string_view toml_text) {
    try {
        toml::table root;
        try {
            root = toml::parse(toml_text);
        } catch (const toml::parse_error& e) {
            throw Fault{std::string(e.description()), e.source()};
        }
        return read_root(root);
    } catch (const Fault& fault) {
        throw KarvoError::toml_parse(LowerError{report(toml_text, fault), {}});
    }
}

}  // namespace karvo::config
