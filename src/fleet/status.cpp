/*
 * Builds node records from what two remote commands printed, and counts them into a fleet record.
 * Text passes through parse_document, which tolerates numbers too large for a double, then through
 * typed member readers that give nothing for a missing or wrongly typed value. reached_node_status
 * starts from a healthy record, lets the health answer settle state, error and percentages, then
 * lets the status answer add figures. That order matters, because the status step fills the CPU
 * share only where health left it empty.
 */
#include "fleet/status.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace karvo::fleet {

namespace {

// Infinity can get this far, since parse_document reads 1e999 as one, and JSON has no way to write
// it.
Json percent(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// JSON's grammar of a number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
    std::size_t i = 0;
    // Consumes a run of digits and tells whether there was at least one.
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && is_digit(t[i])) ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    // A leading zero stands alone: "01" stops at i = 1, short of its size of 2, and fails the last
    // check.
    if (i < t.size() && t[i] == '0')
        ++i;
    else if (!digits())
        return false;
    // The comma steps over the point before digits runs, so "1." is refused for having no digit
    // after it.
    if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

// The infinity that a JSON number beyond a double's range rounds to, or none for any other token.
std::optional<double> overflowing_number(std::string_view token) {
    if (!is_json_number(token)) return std::nullopt;
    // strtod needs a terminated string, which a view into the middle of the document is not.
    const std::string copy(token);
    const double v = std::strtod(copy.c_str(), nullptr);
    // Only overflow counts: 1e-999 underflows instead, gives no infinity and stays in the text as
    // written.
    if (!std::isinf(v)) return std::nullopt;
    return v;
}

// The text with each number beyond a double's range written as null; `nulls` gets, for every
// null of the result in document order, the infinity it stands for or nothing (a null of the text).
std::string overflows_as_null(std::string_view text, std::vector<std::optional<double>>& nulls) {
    // Copies the text token by token. For example [null,-1e999,2] becomes [null,null,2], and nulls
    // holds nothing, then minus infinity.
    std::string readable;
    readable.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i + 1;
        // Strings are copied whole, so digits or the word null inside one are not taken for
        // tokens. A backslash skips the character after it, which keeps an escaped quote from
        // ending the string.
        if (text[i] == '"') {
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            // Takes in the closing quote. The clamp covers an unterminated string, where end may
            // already lie at or past the end of the text.
            end = std::min(end + 1, text.size());
        } else if (text[i] == '-' || is_digit(text[i])) {
            // Takes the longest run of number characters and judges it as a whole. A malformed run
            // such as 1-2 is copied unchanged, for the JSON reader to refuse.
            while (end < text.size() && (is_digit(text[end]) ||
                                         std::string_view("+-.eE").find(text[end]) != std::string_view::npos))
                ++end;
            if (const auto infinite = overflowing_number(text.substr(i, end - i))) {
                readable += "null";
                nulls.push_back(infinite);
                i = end;
                continue;
            }
        } else if (text.substr(i, 4) == "null") {
            end = i + 4;
            // Nulls already in the text need an entry too, or the infinities after them would be
            // put back in the wrong place.
            nulls.push_back(std::nullopt);
        }
        readable.append(text.substr(i, end - i));
        i = end;
    }
    return readable;
}

// The whole text as one JSON value, white space around it allowed; absent otherwise. The JSON
// reader refuses a whole document for one number beyond a double's range, which is valid JSON:
// such a number is read as the infinity it rounds to. It reaches the reader as null and is put
// back as the values are read, which is in document order.
std::optional<Json> parse_document(std::string_view text) {
    std::vector<std::optional<double>> nulls;
    const std::string readable = overflows_as_null(text, nulls);
    // Index of the next null to be read. It advances once per null value, in step with the order
    // in which overflows_as_null recorded them.
    std::size_t seen = 0;
    const Json::parser_callback_t restore = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::value && parsed.is_null() && seen < nulls.size()) {
            if (nulls[seen]) parsed = *nulls[seen];
            ++seen;
        }
        return true;
    };
    // Without a replaced number there is nothing to put back, so the reader runs without a
    // callback.
    const bool replaced =
        std::any_of(nulls.begin(), nulls.end(), [](const auto& n) { return n.has_value(); });
    Json value = Json::parse(readable, replaced ? restore : nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The pointer refers into the object and is good only while that lives. A member that is present
// but null gives a pointer to a JSON null, not nullptr.
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Integers are accepted as well and converted to double.
std::optional<double> number_member(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (v && v->is_number()) return v->get<double>();
    return std::nullopt;
}

// Integers only: 3.0 and -1 are no counts.
std::optional<std::uint64_t> count_member(const Json& object, const char* key) {
    const Json* v = member(object, key);
    // The JSON reader stores non-negative integers as unsigned. One past 64 bits, such as
    // 18446744073709551616, is stored as a floating-point number and so gives no count.
    if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

HealthReading invalid_health_output() { return HealthReading{false, "Invalid health output", {}, {}, {}}; }

HealthReading read_health_object(const Json& object) {
    HealthReading r;
    r.cpu_percent = number_member(object, "cpu_percent");
    r.memory_percent = number_member(object, "memory_percent");
    r.disk_percent = number_member(object, "disk_percent");
    const Json* healthy = member(object, "healthy");
    // A missing "healthy", or one that is not a boolean, counts as unhealthy; the error text may
    // then be absent.
    r.healthy = healthy && healthy->is_boolean() && healthy->get<bool>();
    if (!r.healthy) r.error = text_member(object, "error");
    return r;
}

// Collects the ids of the unhealthy reports in array order: with a healthy, b and c not, the error
// is "Unhealthy nodes: b, c". Percentages are left absent in this form.
HealthReading read_health_reports(const Json& reports) {
    if (reports.empty()) return HealthReading{false, "No nodes configured on host", {}, {}, {}};
    std::string unhealthy;
    for (const Json& report : reports) {
        // One malformed entry invalidates the whole answer, even when earlier entries were read
        // without trouble.
        if (!report.is_object()) return invalid_health_output();
        const Json* healthy = member(report, "healthy");
        const Json* id = member(report, "id");
        if (!healthy || !healthy->is_boolean() || !id || !id->is_string()) return invalid_health_output();
        if (healthy->get<bool>()) continue;
        if (!unhealthy.empty()) unhealthy += ", ";
        unhealthy += id->get<std::string>();
    }
    if (unhealthy.empty()) return HealthReading{true, {}, {}, {}, {}};
    return HealthReading{false, "Unhealthy nodes: " + unhealthy, {}, {}, {}};
}

// Settles the state from three outcomes in turn: the command could not run, it exited non-zero, or
// its output can be read. The first two leave the percentages absent.
void apply_health(NodeStatus& s, const ExecuteResult& answer) {
    if (const auto* e = std::get_if<ConnectionError>(&answer)) {
        s.state = NodeState::Unhealthy;
        s.error = "Health check failed: " + e->display();
        return;
    }
    const auto& out = std::get<CommandOutput>(answer);
    if (out.exit_code != 0) {
        s.state = NodeState::Unhealthy;
        s.error = out.stderr_text;
        return;
    }
    HealthReading r = read_health_output(out.stdout_text);
    s.state = r.healthy ? NodeState::Healthy : NodeState::Unhealthy;
    s.error = std::move(r.error);
    s.cpu_percent = r.cpu_percent;
    s.memory_percent = r.memory_percent;
    s.disk_percent = r.disk_percent;
}

// This karvo's `status --json`: one entry per configured node.
void apply_unit_states(NodeStatus& s, const Json& units) {
    // Stays empty until a running unit gives an uptime, so that no uptime is told apart from an
    // uptime of 0.
    std::optional<std::uint64_t> shortest_uptime;
    std::optional<double> cpu_sum;
    for (const Json& unit : units) {
        if (!unit.is_object()) continue;
        const Json* running = member(unit, "running");
        if (running && running->is_boolean() && running->get<bool>()) {
            // The first uptime is compared with itself, later ones with the least so far: 300 then
            // 40 gives 40.
            if (auto up = count_member(unit, "uptime_secs"))
                shortest_uptime = std::min(shortest_uptime.value_or(*up), *up);
        }
        // Added for units that are not running too, if they report a figure. Shares of 12.5 and
        // 7.5 give 20, and the sum may pass 100.
        if (auto cpu = number_member(unit, "cpu_percent")) cpu_sum = cpu_sum.value_or(0.0) + *cpu;
    }
    if (shortest_uptime) s.uptime = format_duration(*shortest_uptime);
    // A percentage from the health answer wins over the sum.
    if (!s.cpu_percent) s.cpu_percent = cpu_sum;
}

void apply_status(NodeStatus& s, const ExecuteResult& answer) {
    const auto* out = std::get_if<CommandOutput>(&answer);
    // A failed status command leaves the record as the health check made it: it changes neither
    // state nor error.
    if (!out || out->exit_code != 0) return;
    const auto doc = parse_document(out->stdout_text);
    if (!doc) return;
    // An object sets these four fields outright, while an array goes to apply_unit_states, which
    // fills only uptime and CPU share. Other JSON values are ignored.
    if (doc->is_object()) {
        s.block_height = count_member(*doc, "block_height");
        s.peer_count = count_member(*doc, "peer_count");
        s.uptime = text_member(*doc, "uptime");
        s.version = text_member(*doc, "version");
    } else if (doc->is_array()) {
        apply_unit_states(s, *doc);
    }
}

// Fills what the fleet file knows of the node; the figures and the error stay absent for the
// caller to set.
NodeStatus identity(const NodeConfig& node, NodeState state) {
    NodeStatus s;
    s.node_id = node.id;
    s.host = node.host;
    s.state = state;
    s.role = node.role;
    return s;
}

}  // namespace

std::string_view node_state_name(NodeState state) {
    switch (state) {
        case NodeState::Healthy:
            return "healthy";
        case NodeState::Unhealthy:
            return "unhealthy";
        // Leaves the switch for the return below, which also gives a value outside the enumeration
        // a name.
        case NodeState::Unreachable:
            break;
    }
    return "unreachable";
}

Json NodeStatus::to_json() const {
    return Json{{"node_id", node_id},
                {"host", host},
                {"state", node_state_name(state)},
                {"role", json_opt(role)},
                {"block_height", json_opt(block_height)},
                {"peer_count", json_opt(peer_count)},
                {"cpu_percent", percent(cpu_percent)},
                {"memory_percent", percent(memory_percent)},
                {"disk_percent", percent(disk_percent)},
                {"uptime", json_opt(uptime)},
                {"version", json_opt(version)},
                {"error", json_opt(error)}};
}

// The outermost JSON type picks the form: an object is a single reading, an array a list of
// reports.
HealthReading read_health_output(std::string_view stdout_text) {
    const auto doc = parse_document(stdout_text);
    if (!doc) return invalid_health_output();
    if (doc->is_object()) return read_health_object(*doc);
    if (doc->is_array()) return read_health_reports(*doc);
    return invalid_health_output();
}

NodeStatus reached_node_status(const NodeConfig& node, const ExecuteResult& health,
                               const ExecuteResult& status) {
    NodeStatus s = identity(node, NodeState::Healthy);
    // Must come before apply_status, as it assigns cpu_percent outright and would overwrite a sum
    // taken from the units.
    apply_health(s, health);
    apply_status(s, status);
    return s;
}

NodeStatus unreachable_node_status(const NodeConfig& node) {
    NodeStatus s = identity(node, NodeState::Unreachable);
    s.error = "Cannot connect to node";
    return s;
}

FleetStatus FleetStatus::of(std::string fleet_name, std::vector<NodeStatus> nodes, SystemTime timestamp) {
    FleetStatus f;
    f.timestamp = timestamp;
    f.fleet_name = std::move(fleet_name);
    // Size and counts are taken before the records are moved into the result. Each record falls
    // under one state, so the three counts add up to the total.
    f.total_nodes = nodes.size();
    for (const NodeStatus& n : nodes) {
        switch (n.state) {
            case NodeState::Healthy:
                ++f.healthy_nodes;
                break;
            case NodeState::Unhealthy:
                ++f.unhealthy_nodes;
                break;
            case NodeState::Unreachable:
                ++f.unreachable_nodes;
                break;
        }
    }
    f.nodes = std::move(nodes);
    return f;
}

Json FleetStatus::to_json() const {
    return Json{{"timestamp", rfc3339(timestamp)},    {"fleet_name", fleet_name},
                {"total_nodes", total_nodes},         {"healthy_nodes", healthy_nodes},
                {"unhealthy_nodes", unhealthy_nodes}, {"unreachable_nodes", unreachable_nodes},
                {"nodes", json_array_of(nodes)}};
}

}  // namespace karvo::fleet
