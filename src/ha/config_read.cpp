// Reading ha.toml over the shared TOML tree: each table read whole in the order of the file, its
// keys in file order, then its missing required keys in declared order; missing tables last, in
// declared order. The first fault is the one reported.
#include <string>
#include <string_view>

#include "base/toml_reader.hpp"
#include "ha/config.hpp"

namespace karvo::ha {

namespace {

using toml_doc::Entry;
using toml_doc::Positional;
using toml_doc::Table;
using toml_doc::Value;

// A `[sync.method]` section with more than its one key is refused, not cut to its first: a
// `paths = [...]` written below that header would otherwise vanish and the default paths be synced.
constexpr toml_doc::SectionRule kSections = toml_doc::SectionRule::AsInline;

[[noreturn]] void require(std::string_view key, const Value& table) { toml_doc::missing_field(key, &table); }

// The role is a plain identifier: only a string names it.
HaRole read_role(const Value& v) {
    const std::string* name = v.as_string();
    if (!name) toml_doc::invalid_type(v, "variant identifier");
    if (auto role = parse_role(*name)) return *role;
    toml_doc::fail("unknown variant `" + *name + "`, expected `master` or `slave`", v);
}

template <typename Enum, std::size_t N>
Enum read_unit_enum(const Value& v, const std::string_view (&names)[N], const Enum (&variants)[N]) {
    const toml_doc::Variant variant = toml_doc::read_variant(v, names, kSections);
    toml_doc::expect_no_payload(variant);
    return variants[variant.index];
}

constexpr std::string_view FAILOVER_MODE_NAMES[] = {"automatic", "manual"};
constexpr FailoverMode FAILOVER_MODES[] = {FailoverMode::Automatic, FailoverMode::Manual};
constexpr std::string_view VIP_METHOD_NAMES[] = {"keepalived", "cloudapi", "manual"};
constexpr VipMethod VIP_METHODS[] = {VipMethod::Keepalived, VipMethod::CloudApi, VipMethod::Manual};
constexpr std::string_view SYNC_METHOD_NAMES[] = {"rsync", "custom"};

SyncMethod read_sync_method(const Value& v) {
    const toml_doc::Variant variant = toml_doc::read_variant(v, SYNC_METHOD_NAMES, kSections);
    if (variant.index == 0) {
        toml_doc::expect_no_payload(variant);
        return SyncMethod::rsync();
    }
    return SyncMethod::custom_command(toml_doc::read_string(toml_doc::payload_of(variant)));
}

IpAddress read_address(const Value& v) {
    const std::string* text = v.as_string();
    if (!text) toml_doc::invalid_type(v, "IP address");
    if (auto ip = IpAddress::parse(*text)) return *ip;
    toml_doc::fail(std::string(IpAddress::PARSE_ERROR), v);
}

PairConfig read_pair(const Value& v) {
    PairConfig out;
    if (const Table* t = v.as_table()) {
        bool name = false, role = false, node_id = false;
        for (const Entry& e : *t) {
            if (e.key == "name")
                out.name = toml_doc::read_string(e.value), name = true;
            else if (e.key == "role")
                out.role = read_role(e.value), role = true;
            else if (e.key == "node_id")
                out.node_id = toml_doc::read_string(e.value), node_id = true;
        }
        if (!name) require("name", v);
        if (!role) require("role", v);
        if (!node_id) require("node_id", v);
        return out;
    }
    if (!v.as_array()) toml_doc::invalid_type(v, "struct PairConfig");
    const Positional p(v, "struct PairConfig", 3);
    out.name = toml_doc::read_string(p.at(0));
    out.role = read_role(p.at(1));
    out.node_id = toml_doc::read_string(p.at(2));
    return out;
}

NodeConnectionConfig read_node(const Value& v) {
    NodeConnectionConfig out;
    if (const Table* t = v.as_table()) {
        bool host = false;
        for (const Entry& e : *t) {
            if (e.key == "host")
                out.host = toml_doc::read_string(e.value), host = true;
            else if (e.key == "ssh_port")
                out.ssh_port = toml_doc::read_u16(e.value);
            else if (e.key == "ssh_user")
                out.ssh_user = toml_doc::read_string(e.value);
            else if (e.key == "ssh_key")
                out.ssh_key = toml_doc::read_string(e.value);
        }
        if (!host) require("host", v);
        return out;
    }
    if (!v.as_array()) toml_doc::invalid_type(v, "struct NodeConnectionConfig");
    const Positional p(v, "struct NodeConnectionConfig", 4);
    out.host = toml_doc::read_string(p.at(0));
    if (p.has(1)) out.ssh_port = toml_doc::read_u16(p.at(1));
    if (p.has(2)) out.ssh_user = toml_doc::read_string(p.at(2));
    if (p.has(3)) out.ssh_key = toml_doc::read_string(p.at(3));
    return out;
}

HeartbeatConfig read_heartbeat(const Value& v) {
    HeartbeatConfig out;
    if (const Table* t = v.as_table()) {
        for (const Entry& e : *t) {
            if (e.key == "interval_ms")
                out.interval_ms = toml_doc::read_u64(e.value);
            else if (e.key == "timeout_ms")
                out.timeout_ms = toml_doc::read_u64(e.value);
            else if (e.key == "port")
                out.port = toml_doc::read_u16(e.value);
        }
        return out;
    }
    if (!v.as_array()) toml_doc::invalid_type(v, "struct HeartbeatConfig");
    const Positional p(v, "struct HeartbeatConfig", 3);
    if (p.has(0)) out.interval_ms = toml_doc::read_u64(p.at(0));
    if (p.has(1)) out.timeout_ms = toml_doc::read_u64(p.at(1));
    if (p.has(2)) out.port = toml_doc::read_u16(p.at(2));
    return out;
}

SyncConfig read_sync(const Value& v) {
    SyncConfig out;
    if (const Table* t = v.as_table()) {
        for (const Entry& e : *t) {
            if (e.key == "enabled")
                out.enabled = toml_doc::read_bool(e.value);
            else if (e.key == "interval_secs")
                out.interval_secs = toml_doc::read_u64(e.value);
            else if (e.key == "paths")
                out.paths = toml_doc::read_strings(e.value);
            else if (e.key == "method")
                out.method = read_sync_method(e.value);
        }
        return out;
    }
    if (!v.as_array()) toml_doc::invalid_type(v, "struct SyncConfig");
    const Positional p(v, "struct SyncConfig", 4);
    if (p.has(0)) out.enabled = toml_doc::read_bool(p.at(0));
    if (p.has(1)) out.interval_secs = toml_doc::read_u64(p.at(1));
    if (p.has(2)) out.paths = toml_doc::read_strings(p.at(2));
    if (p.has(3)) out.method = read_sync_method(p.at(3));
    return out;
}

FailoverConfig read_failover(const Value& v) {
    FailoverConfig out;
    if (const Table* t = v.as_table()) {
        for (const Entry& e : *t) {
            if (e.key == "mode")
                out.mode = read_unit_enum(e.value, FAILOVER_MODE_NAMES, FAILOVER_MODES);
            else if (e.key == "confirmation_checks")
                out.confirmation_checks = toml_doc::read_u32(e.value);
            else if (e.key == "pre_failover_script")
                out.pre_failover_script = toml_doc::read_string(e.value);
            else if (e.key == "post_failover_script")
                out.post_failover_script = toml_doc::read_string(e.value);
        }
        return out;
    }
    if (!v.as_array()) toml_doc::invalid_type(v, "struct FailoverConfig");
    const Positional p(v, "struct FailoverConfig", 4);
    if (p.has(0)) out.mode = read_unit_enum(p.at(0), FAILOVER_MODE_NAMES, FAILOVER_MODES);
    if (p.has(1)) out.confirmation_checks = toml_doc::read_u32(p.at(1));
    if (p.has(2)) out.pre_failover_script = toml_doc::read_string(p.at(2));
    if (p.has(3)) out.post_failover_script = toml_doc::read_string(p.at(3));
    return out;
}

VipConfig read_vip(const Value& v) {
    VipConfig out;
    if (const Table* t = v.as_table()) {
        for (const Entry& e : *t) {
            if (e.key == "enabled")
                out.enabled = toml_doc::read_bool(e.value);
            else if (e.key == "method")
                out.method = read_unit_enum(e.value, VIP_METHOD_NAMES, VIP_METHODS);
            else if (e.key == "address")
                out.address = read_address(e.value);
            else if (e.key == "interface")
                out.interface = toml_doc::read_string(e.value);
            else if (e.key == "netmask")
                out.netmask = toml_doc::read_string(e.value);
            else if (e.key == "auth_pass")
                out.auth_pass = toml_doc::read_string(e.value);
        }
        return out;
    }
    if (!v.as_array()) toml_doc::invalid_type(v, "struct VipConfig");
    const Positional p(v, "struct VipConfig", 6);
    if (p.has(0)) out.enabled = toml_doc::read_bool(p.at(0));
    if (p.has(1)) out.method = read_unit_enum(p.at(1), VIP_METHOD_NAMES, VIP_METHODS);
    if (p.has(2)) out.address = read_address(p.at(2));
    if (p.has(3)) out.interface = toml_doc::read_string(p.at(3));
    if (p.has(4)) out.netmask = toml_doc::read_string(p.at(4));
    if (p.has(5)) out.auth_pass = toml_doc::read_string(p.at(5));
    return out;
}

HaConfig read_root(const Table& root) {
    HaConfig out;
    bool seen[7] = {};
    for (const Entry& e : root) {
        if (e.key == "pair")
            out.pair = read_pair(e.value), seen[0] = true;
        else if (e.key == "master")
            out.master = read_node(e.value), seen[1] = true;
        else if (e.key == "slave")
            out.slave = read_node(e.value), seen[2] = true;
        else if (e.key == "heartbeat")
            out.heartbeat = read_heartbeat(e.value), seen[3] = true;
        else if (e.key == "sync")
            out.sync = read_sync(e.value), seen[4] = true;
        else if (e.key == "failover")
            out.failover = read_failover(e.value), seen[5] = true;
        else if (e.key == "vip")
            out.vip = read_vip(e.value), seen[6] = true;
    }
    static constexpr std::string_view NAMES[] = {"pair", "master",   "slave", "heartbeat",
                                                 "sync", "failover", "vip"};
    for (int i = 0; i < 7; ++i)
        if (!seen[i]) toml_doc::missing_field(NAMES[i], nullptr);
    return out;
}

}  // namespace

HaConfig HaConfig::parse(std::string_view text) {
    try {
        return read_root(toml_doc::parse(text));
    } catch (const toml_doc::Fault& fault) {
        throw HaError::config("Failed to parse config: " + toml_doc::report(text, fault));
    }
}

}  // namespace karvo::ha
