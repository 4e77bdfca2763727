/*
 * Holds a fixed set of named profiles, each a list of dotted keys with values, and lays one over a
 * configuration document. Applying to a file takes a lock, reads the document, looks the profile
 * up by name, sets each override in the tree and writes the tree back. The list of changes made
 * along the way is what the report for the user prints. The other formatters show profiles as
 * coloured text or JSON and touch no file.
 */
#include "cfg/profiles.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/overloaded.hpp"
#include "base/printable.hpp"
#include "cfg/document.hpp"
#include "cfg/text.hpp"

namespace karvo::cfg {

using toml_doc::Table;
using toml_doc::Value;

namespace {

Value str(const char* v) { return Value(std::string(v)); }
Value num(std::int64_t v) { return Value(v); }
Value flag(bool v) { return Value(v); }

// Recurses through arrays and tables, so a value at any depth comes across. JSON has no date type,
// so a Datetime becomes a plain string of its text. A non-finite float at any depth throws and
// abandons the whole conversion.
Json value_json(const Value& value) {
    return std::visit(overloaded{
                          [](const std::string& s) { return Json(s); },
                          [](std::int64_t i) { return Json(i); },
                          [](double d) {
                              // nlohmann would print null, which reads back as no value at all.
                              if (!std::isfinite(d)) throw JsonWriteError("a float that JSON cannot carry");
                              return Json(d);
                          },
                          [](bool b) { return Json(b); },
                          [](const toml_doc::Datetime& d) { return Json(d.text); },
                          [](const toml_doc::Array& a) {
                              Json out = Json::array();
                              for (const Value& v : a) out.push_back(value_json(v));
                              return out;
                          },
                          [](const Table& t) {
                              Json out = Json::object();
                              for (const auto& entry : t) out[entry.key] = value_json(entry.value);
                              return out;
                          },
                      },
                      value.data());
}

// Empty segments are kept: "a..b" gives "a", "", "b", and "a." gives "a", "". An empty key gives
// one empty segment, so the result always has at least one element, which set_dotted_value relies
// on when it takes the last.
std::vector<std::string_view> split_keeping_empty(std::string_view key) {
    std::vector<std::string_view> segments;
    // With no dot left, `dot` is npos and substr takes the whole rest, so the last segment is
    // pushed before the return.
    for (;;) {
        const std::size_t dot = key.find('.');
        segments.push_back(key.substr(0, dot));
        if (dot == std::string_view::npos) return segments;
        key.remove_prefix(dot + 1);
    }
}

}  // namespace

namespace {

// `word` is the lower-case form used in JSON and in the list's tag; `name` is the form for the
// text view of one profile.
struct EnvironmentText {
    std::string_view word;
    std::string_view name;
    ui::Color color;
};

// In the order of the enumeration.
constexpr EnvironmentText ENVIRONMENTS[] = {
    {"production", "Production", ui::Color::Red}, {"development", "Development", ui::Color::Green},
    {"testing", "Testing", ui::Color::Blue},      {"staging", "Staging", ui::Color::Yellow},
    {"custom", "Custom", ui::Color::Magenta},
};

// The enumerator's number is the index, with no search and no bounds check. A new enumerator needs
// its row at the same position in ENVIRONMENTS, or the words and colours of others shift.
const EnvironmentText& text_of(ProfileEnvironment environment) {
    return ENVIRONMENTS[static_cast<std::size_t>(environment)];
}

}  // namespace

std::string_view environment_word(ProfileEnvironment environment) { return text_of(environment).word; }
std::string_view environment_name(ProfileEnvironment environment) { return text_of(environment).name; }
ui::Color environment_color(ProfileEnvironment environment) { return text_of(environment).color; }

// Dotted keys stay flat: "security.tls_enabled" is one member of `overrides`, not a `security`
// object with a member inside. A JsonWriteError from value_json passes through to the caller.
Json ConfigProfile::to_json() const {
    Json o = Json::object();
    for (const auto& [key, value] : overrides) o[key] = value_json(value);
    return Json{{"name", name},
                {"description", description},
                {"overrides", std::move(o)},
                {"environment", environment_word(environment)}};
}

// Each key is a path from the document's root, split at its dots by set_dotted_value, so a dot
// can't be part of a key's own name. A profile changes only the keys it lists: staging has no
// thresholds, so applied after production it leaves thresholds.cpu_warning at 70. lookup_profile
// takes the first match, so names must stay unique.
std::vector<ConfigProfile> builtin_profiles() {
    using E = ProfileEnvironment;
    return {
        {"production",
         "Production environment with strict security and monitoring enabled",
         {{"log_level", str("info")},
          {"monitoring.prometheus.enabled", flag(true)},
          {"monitoring.prometheus.port", num(9100)},
          {"security.firewall_enabled", flag(true)},
          {"security.tls_enabled", flag(true)},
          {"security.audit_logging", flag(true)},
          {"backup.enabled", flag(true)},
          {"backup.schedule", str("0 2 * * *")},
          {"thresholds.cpu_warning", num(70)},
          {"thresholds.cpu_critical", num(90)},
          {"thresholds.memory_warning", num(75)},
          {"thresholds.memory_critical", num(90)}},
         E::Production},
        {"development",
         "Development environment with verbose logging and relaxed security",
         {{"log_level", str("debug")},
          {"monitoring.prometheus.enabled", flag(false)},
          {"security.firewall_enabled", flag(false)},
          {"security.tls_enabled", flag(false)},
          {"security.audit_logging", flag(false)},
          {"backup.enabled", flag(false)},
          {"thresholds.cpu_warning", num(90)},
          {"thresholds.cpu_critical", num(99)},
          {"thresholds.memory_warning", num(90)},
          {"thresholds.memory_critical", num(99)}},
         E::Development},
        {"testing",
         "Testing environment with trace logging and test network",
         {{"log_level", str("trace")},
          {"network", str("testnet")},
          {"monitoring.prometheus.enabled", flag(true)},
          {"monitoring.prometheus.port", num(19100)},
          {"security.firewall_enabled", flag(false)},
          {"security.tls_enabled", flag(false)},
          {"backup.enabled", flag(false)}},
         E::Testing},
        {"staging",
         "Staging environment with production-like settings on canary network",
         {{"log_level", str("info")},
          {"network", str("canary")},
          {"monitoring.prometheus.enabled", flag(true)},
          {"security.firewall_enabled", flag(true)},
          {"security.tls_enabled", flag(true)},
          {"security.audit_logging", flag(false)},
          {"backup.enabled", flag(true)},
          {"backup.retention_days", num(7)}},
         E::Staging},
        {"validator",
         "Validator node configuration with full sync and strict thresholds",
         {{"thresholds.cpu_warning", num(60)},
          {"thresholds.cpu_critical", num(80)},
          {"node.role", str("validator")},
          {"node.rest_enabled", flag(true)},
          {"node.sync_mode", str("full")}},
         E::Custom},
        {"prover",
         "Prover node configuration with GPU support and high resource allowance",
         {{"thresholds.cpu_warning", num(85)},
          {"thresholds.cpu_critical", num(95)},
          {"thresholds.memory_warning", num(85)},
          {"thresholds.memory_critical", num(95)},
          {"node.role", str("prover")},
          {"node.rest_enabled", flag(false)},
          {"node.gpu_enabled", flag(true)}},
         E::Custom},
        {"client",
         "Client node configuration with light sync",
         {{"thresholds.cpu_warning", num(80)},
          {"thresholds.cpu_critical", num(95)},
          {"node.role", str("client")},
          {"node.rest_enabled", flag(true)},
          {"node.sync_mode", str("light")}},
         E::Custom},
    };
}

// Walks down one table per segment, creating those that are absent, then sets the last segment.
// With `security = true` in the document, "security.tls_enabled" returns false and that value
// stays. A false return means nothing was changed: below a table created here every further
// segment is absent too, so the walk can only be stopped among tables that already existed.
bool set_dotted_value(Table& document, std::string_view key, const Value& value) {
    const std::vector<std::string_view> segments = split_keeping_empty(key);
    Table* current = &document;
    // Stops before the last segment, which names the value and not a table. A key without dots,
    // such as "log_level", skips the loop and is set at the root. Writing `i + 1` on the left
    // avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        Value* next = current->find(segments[i]);
        // Takes the address of the value as stored in the tree, since the walk goes on inside it;
        // a copy would lose what is set below.
        if (next == nullptr) next = &current->set(std::string(segments[i]), Value(Table{}));
        current = next->as_table();
        // as_table gives null for a value of another type, and the walk ends here instead of
        // replacing what the user wrote.
        if (current == nullptr) return false;
    }
    current->set(std::string(segments.back()), value);
    return true;
}

// Applies the overrides in the profile's order and returns one "key = value" line for each that
// was set, even where the document already held that value. An override that set_dotted_value
// turns down gets no line, and the rest still go in.
std::vector<std::string> apply_profile(Table& document, const ConfigProfile& profile,
                                       const std::string& name) {
    std::vector<std::string> changes;
    for (const auto& [key, value] : profile.overrides) {
        if (set_dotted_value(document, key, value)) changes.push_back(key + " = " + format_toml_value(value));
    }
    // Records the profile's name at the root, whether or not an override was set. It is not among
    // the returned changes, so the report doesn't show it.
    document.set("_profile", Value(name));
    return changes;
}

// Text for reports, not for the file, which rewrite_document writes from the tree itself. Tables
// shrink to {...} to keep each change on one line, while arrays are spelled out through recursion,
// as in [1, 2].
std::string format_toml_value(const Value& value) {
    return std::visit(overloaded{
                          [](const std::string& s) { return "\"" + s + "\""; },
                          [](std::int64_t i) { return std::to_string(i); },
                          [](double d) -> std::string {
                              // The special values are dealt with first, so number_text gets
                              // finite numbers only.
                              if (std::isnan(d)) return "NaN";
                              if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
                              return number_text(d);
                          },
                          [](bool b) -> std::string { return b ? "true" : "false"; },
                          [](const toml_doc::Datetime& d) { return d.text; },
                          [](const toml_doc::Array& a) {
                              std::string out = "[";
                              for (std::size_t i = 0; i < a.size(); ++i) {
                                  if (i > 0) out += ", ";
                                  out += format_toml_value(a[i]);
                              }
                              return out + "]";
                          },
                          [](const Table&) -> std::string { return "{...}"; },
                      },
                      value.data());
}

// Keeps the order of `profiles`; only the bracketed environment tag takes the environment's
// colour.
std::string format_profile_list(const std::vector<ConfigProfile>& profiles, bool styled) {
    const Painter paint(styled);
    std::string out = title_block("Available Profiles", 60, paint);
    for (const ConfigProfile& p : profiles) {
        const std::string tag = "[" + std::string(environment_word(p.environment)) + "]";
        out +=
            "\n" + paint(p.name, BOLD) + " " + paint(tag, ui::Style{environment_color(p.environment)}) + "\n";
        out += "  " + p.description + "\n";
    }
    return out;
}

std::string format_profile_text(const ConfigProfile& profile, bool styled) {
    const Painter paint(styled);
    std::string out = title_block(profile.name, 50, paint);
    out += "Environment: " + std::string(environment_name(profile.environment)) + "\n";
    out += "Description: " + profile.description + "\n\n";
    out += paint("Overrides:", BOLD) + "\n";
    // Sorts pointers, because the profile is const and its values need no copying. They stay valid
    // as `profile.overrides` isn't changed here.
    std::vector<const std::pair<std::string, Value>*> sorted;
    for (const auto& o : profile.overrides) sorted.push_back(&o);
    // Plain string order brings keys of one section together: production shows backup.enabled and
    // backup.schedule, then log_level, then the monitoring keys.
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* o : sorted)
        out += "  " + paint(o->first, BOLD) + " = " + format_toml_value(o->second) + "\n";
    return out;
}

// Prints the lines from apply_profile as they come, in the order applied. With no changes the
// "Changes:" heading still appears, with nothing under it.
std::string format_profile_applied(std::string_view name, std::string_view path,
                                   const std::vector<std::string>& changes, bool styled) {
    const Painter paint(styled);
    std::string out =
        paint("Applied profile '" + std::string(name) + "' to " + printable(path), BOLD_GREEN) + "\n\n";
    out += paint("Changes:", BOLD) + "\n";
    const std::string arrow = paint("\u2192", CYAN);
    for (const std::string& c : changes) out += "  " + arrow + " " + c + "\n";
    return out;
}

// to_json runs inside the callback, so a float that JSON can't carry throws within
// to_pretty_json_or_error and not before it is entered.
std::string format_profile_json(const ConfigProfile& profile) {
    return to_pretty_json_or_error([&] { return profile.to_json(); }) + "\n";
}

// The match is exact, case included, and an unknown name throws a config error. `p` refers into
// the local vector, so the explicit move is what saves copying the overrides.
ConfigProfile lookup_profile(std::string_view name) {
    std::vector<ConfigProfile> profiles = builtin_profiles();
    for (ConfigProfile& p : profiles)
        if (p.name == name) return std::move(p);
    throw KarvoError::config("Unknown profile: " + std::string(name));
}

std::vector<std::string> apply_profile_to_file(const std::string& profile, const std::string& path) {
    // From the read to the rewrite: a change another run makes in between would be lost.
    const FileLock lock = io_as_karvo([&] { return FileLock::take(path); });
    ReadDocument read = read_document(path);
    // Only the tree is moved out; `read` keeps the held file and the text read, which
    // rewrite_document needs to check that the file is unchanged.
    Table document = std::move(read.tree);
    // Looked up after the read, so a missing or malformed file is reported ahead of an unknown
    // profile. Either failure comes before the rewrite and leaves the file as it was.
    const ConfigProfile found = lookup_profile(profile);
    std::vector<std::string> changes = apply_profile(document, found, found.name);
    // Runs even when `changes` is empty, as `_profile` was still set.
    rewrite_document(read, document);
    return changes;
}

}  // namespace karvo::cfg
