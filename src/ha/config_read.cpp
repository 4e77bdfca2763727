// Reading ha.toml over the shared TOML tree: each table read whole in the order of the file, its
// keys in file order, then its missing required keys in declared order; missing tables last, in
// declared order. The first fault is the one reported.
#include <array>
#include <string>
#include <string_view>

#include "base/toml_reader.hpp"
#include "ha/config.hpp"

namespace karvo::ha {

namespace {

using toml_doc::Entry;
using toml_doc::Table;
using toml_doc::Value;

// A `[sync.method]` section with more than its one key is refused, not cut to its first: a
// `paths = [...]` written below that header would otherwise vanish and the default paths be synced.
constexpr toml_doc::SectionRule kSections = toml_doc::SectionRule::AsInline;

// The role is a plain identifier: only a string names it.
HaRole read_role(const Value& v) {
    const std::string* name = v.as_string();
    // invalid_type must not return, since the next line dereferences name, which is null for a
    // value that is not a string.
    if (!name) toml_doc::invalid_type(v, "variant identifier");
    if (auto role = parse_role(*name)) return *role;
    toml_doc::fail("unknown variant `" + *name + "`, expected `master` or `slave`", v);
}

// Maps a name to its enumerator by position: read_variant gives the index in names, and the same
// index picks from variants. "manual" among the VIP names has index 2 and so gives
// VipMethod::Manual. The shared N makes arrays of unequal length fail to compile, but nothing
// checks that their orders agree.
template <typename Enum, std::size_t N>
Enum read_unit_enum(const Value& v, const std::string_view (&names)[N], const Enum (&variants)[N]) {
    const toml_doc::Variant variant = toml_doc::read_variant(v, names, kSections);
    toml_doc::expect_no_payload(variant);
    return variants[variant.index];
}

// These spellings must stay equal to those of failover_mode_name, and the VIP names below to those
// of vip_method_name; otherwise a file written by to_toml would not load again.
constexpr std::string_view FAILOVER_MODE_NAMES[] = {"automatic", "manual"};
constexpr FailoverMode FAILOVER_MODES[] = {FailoverMode::Automatic, FailoverMode::Manual};
constexpr std::string_view VIP_METHOD_NAMES[] = {"keepalived", "cloudapi", "manual"};
constexpr VipMethod VIP_METHODS[] = {VipMethod::Keepalived, VipMethod::CloudApi, VipMethod::Manual};
// read_sync_method relies on this order: index 0 is rsync and anything else is taken as custom. A
// further method needs its own branch there.
constexpr std::string_view SYNC_METHOD_NAMES[] = {"rsync", "custom"};

SyncMethod read_sync_method(const Value& v) {
    const toml_doc::Variant variant = toml_doc::read_variant(v, SYNC_METHOD_NAMES, kSections);
    if (variant.index == 0) {
        toml_doc::expect_no_payload(variant);
        return SyncMethod::rsync();
    }
    // The command is the variant's payload, read as a string and stored as it stands; nothing is
    // run or checked here.
    return SyncMethod::custom_command(toml_doc::read_string(toml_doc::payload_of(variant)));
}

IpAddress read_address(const Value& v) {
    const std::string* text = v.as_string();
    if (!text) toml_doc::invalid_type(v, "IP address");
    if (auto ip = IpAddress::parse(*text)) return *ip;
    toml_doc::fail(std::string(IpAddress::PARSE_ERROR), v);
}

FailoverMode read_failover_mode(const Value& v) {
    return read_unit_enum(v, FAILOVER_MODE_NAMES, FAILOVER_MODES);
}

VipMethod read_vip_method(const Value& v) { return read_unit_enum(v, VIP_METHOD_NAMES, VIP_METHODS); }

PairConfig read_pair(const Value& v) {
    using toml_doc::field;
    using enum toml_doc::Presence;
    // Each entry ties a TOML key to a member and the function that reads its value. The entries
    // follow the member order of PairConfig, which is also the order of the positional form, so a
    // new member needs its entry at the same place.
    static constexpr std::array fields{
        field<&PairConfig::name, toml_doc::read_string>("name", Required),
        field<&PairConfig::role, read_role>("role", Required),
        field<&PairConfig::node_id, toml_doc::read_string>("node_id", Required)};
    return toml_doc::read_struct(v, "struct PairConfig", fields);
}

// Serves both [master] and [slave]. A Defaulted entry carries no value of its own; the default is
// the member's initializer in NodeConnectionConfig. A table with just host = "a" therefore gets
// port 22 and user "karvo".
NodeConnectionConfig read_node(const Value& v) {
    using toml_doc::field;
    using enum toml_doc::Presence;
    static constexpr std::array fields{
        field<&NodeConnectionConfig::host, toml_doc::read_string>("host", Required),
        field<&NodeConnectionConfig::ssh_port, toml_doc::read_u16>("ssh_port", Defaulted),
        field<&NodeConnectionConfig::ssh_user, toml_doc::read_string>("ssh_user", Defaulted),
        field<&NodeConnectionConfig::ssh_key, toml_doc::read_string>("ssh_key", Defaulted)};
    return toml_doc::read_struct(v, "struct NodeConnectionConfig", fields);
}

// An empty [heartbeat] table is enough and gives 1000 ms, 5000 ms and port 9200, but read_root
// still requires the table itself to be there.
HeartbeatConfig read_heartbeat(const Value& v) {
    using toml_doc::field;
    using enum toml_doc::Presence;
    static constexpr std::array fields{
        field<&HeartbeatConfig::interval_ms, toml_doc::read_u64>("interval_ms", Defaulted),
        field<&HeartbeatConfig::timeout_ms, toml_doc::read_u64>("timeout_ms", Defaulted),
        field<&HeartbeatConfig::port, toml_doc::read_u16>("port", Defaulted)};
    return toml_doc::read_struct(v, "struct HeartbeatConfig", fields);
}

SyncConfig read_sync(const Value& v) {
    using toml_doc::field;
    using enum toml_doc::Presence;
    static constexpr std::array fields{
        field<&SyncConfig::enabled, toml_doc::read_bool>("enabled", Defaulted),
        field<&SyncConfig::interval_secs, toml_doc::read_u64>("interval_secs", Defaulted),
        field<&SyncConfig::paths, toml_doc::read_strings>("paths", Defaulted),
        field<&SyncConfig::method, read_sync_method>("method", Defaulted)};
    return toml_doc::read_struct(v, "struct SyncConfig", fields);
}

// The two scripts are optional members read with the plain string reader. Defaulted leaves a
// missing one as nullopt, which document() then leaves out again.
FailoverConfig read_failover(const Value& v) {
    using toml_doc::field;
    using enum toml_doc::Presence;
    static constexpr std::array fields{
        field<&FailoverConfig::mode, read_failover_mode>("mode", Defaulted),
        field<&FailoverConfig::confirmation_checks, toml_doc::read_u32>("confirmation_checks", Defaulted),
        field<&FailoverConfig::pre_failover_script, toml_doc::read_string>("pre_failover_script", Defaulted),
        field<&FailoverConfig::post_failover_script, toml_doc::read_string>("post_failover_script",
                                                                            Defaulted)};
    return toml_doc::read_struct(v, "struct FailoverConfig", fields);
}

VipConfig read_vip(const Value& v) {
    using toml_doc::field;
    using enum toml_doc::Presence;
    // netmask is text, not a number, to match its member and the quoted form that document()
    // writes; its default is "24". auth_pass stays unset when its key is missing.
    static constexpr std::array fields{
        field<&VipConfig::enabled, toml_doc::read_bool>("enabled", Defaulted),
        field<&VipConfig::method, read_vip_method>("method", Defaulted),
        field<&VipConfig::address, read_address>("address", Defaulted),
        field<&VipConfig::interface, toml_doc::read_string>("interface", Defaulted),
        field<&VipConfig::netmask, toml_doc::read_string>("netmask", Defaulted),
        field<&VipConfig::auth_pass, toml_doc::read_string>("auth_pass", Defaulted)};
    return toml_doc::read_struct(v, "struct VipConfig", fields);
}

// Tables are read as they come in the file, so with faults in both [vip] and [pair] the one
// standing first is reported. A key that matches no branch is passed over without an error.
HaConfig read_root(const Table& root) {
    HaConfig out;
    // One flag for each table, at the index its name has in NAMES below. A new table needs a
    // branch, a flag, a name and the larger count in the loop.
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
    // Runs after all the tables present have been read, so a fault inside one of them is reported
    // before a missing table. With [master] and [vip] both absent, seen[1] is met first and
    // "master" is named. There is no value to point at, hence the nullptr.
    for (int i = 0; i < 7; ++i)
        if (!seen[i]) toml_doc::missing_field(NAMES[i], nullptr);
    return out;
}

}  // namespace

HaConfig HaConfig::parse(std::string_view text) {
    try {
        // The parsed tree is a temporary that lives until read_root returns; the result must hold
        // copies of its strings and no references into it.
        return read_root(toml_doc::parse(text));
    } catch (const toml_doc::Fault& fault) {
        // The report is built from the same text that was parsed as well as the fault, so both
        // have to be at hand here. Faults from the syntax and from the field readers alike leave
        // as kind Config.
        throw HaError::config("Failed to parse config: " + toml_doc::report(text, fault));
    }
}

}  // namespace karvo::ha
