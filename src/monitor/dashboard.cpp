/*
 * Builds the Grafana dashboard JSON for one node id. The panels start as rows of plain data from
 * panel_specs, and panel() turns each row into JSON, asking options_of and timeseries_custom for
 * the parts that depend on the panel type. generate_grafana_dashboard then wraps the panels in the
 * document and prints it. The node id takes two paths: escaped by promql_label_value into the
 * queries, and unescaped into the title and uid. No state is kept between calls.
 */
#include "monitor/dashboard.hpp"

#include <optional>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "monitor/exposition.hpp"

namespace karvo::monitor {

namespace {

// Keys in byte order whatever the order they are set in, as the document is defined.
using Doc = SortedJson;

struct Target {
    std::string expr;
    // When absent, panel() leaves out the legendFormat key altogether instead of writing an empty
    // one.
    std::optional<std::string> legend;
    // Has to differ between the targets of one panel: the network panel uses "A" and "B".
    std::string ref_id;
};

// One threshold: the color holds from the value upwards until the next step, so steps are listed
// in ascending order. With red (no value), yellow 3 and green 5, a reading of 4 is yellow.
struct Step {
    std::string color;
    std::optional<int> value;  // the first step has none
};

enum class PanelType { Stat, Gauge, Timeseries };

struct PanelSpec {
    // More than an identifier: options_of tests it for 1 and 8, and panel() for 1, so renumbering
    // a panel changes its look.
    int id;
    std::string title;
    PanelType type;
    // Grid cells, with x and w counted on Grafana's 24-column grid.
    int x, y, w, h;
    std::vector<Target> targets;
    std::string unit;
    // With "thresholds" the color comes from the steps; with "palette-classic" it comes from the
    // series, though the steps are still written out.
    std::string color_mode;
    std::vector<Step> steps;
};

const char* type_name(PanelType t) {
    switch (t) {
        case PanelType::Stat:
            return "stat";
        case PanelType::Gauge:
            return "gauge";
        // Leaves the switch for the shared return below, so the function has a result on every
        // path without a default label.
        case PanelType::Timeseries:
            break;
    }
    return "timeseries";
}

// Collapses a series to its latest non-null sample, so a stat or gauge shows one current figure.
Doc reduce_options() { return {{"calcs", Doc::array({"lastNotNull"})}, {"fields", ""}, {"values", false}}; }

Doc timeseries_custom() {
    return {
        {"axisCenteredZero", false},
        {"axisColorMode", "text"},
        {"axisLabel", ""},
        {"axisPlacement", "auto"},
        {"barAlignment", 0},
        {"drawStyle", "line"},
        {"fillOpacity", 10},
        {"gradientMode", "none"},
        {"hideFrom", {{"legend", false}, {"tooltip", false}, {"viz", false}}},
        {"lineInterpolation", "linear"},
        {"lineWidth", 1},
        {"pointSize", 5},
        {"scaleDistribution", {{"type", "linear"}}},
        {"showPoints", "never"},
        {"spanNulls", false},
        {"stacking", {{"group", "A"}, {"mode", "none"}}},
        {"thresholdsStyle", {{"mode", "off"}}},
    };
}

Doc options_of(const PanelSpec& p) {
    switch (p.type) {
        case PanelType::Stat:
            // Only panel 1 draws the small area graph behind its number.
            return {
                {"colorMode", "value"},  {"graphMode", p.id == 1 ? "area" : "none"}, {"justifyMode", "auto"},
                {"orientation", "auto"}, {"reduceOptions", reduce_options()},        {"textMode", "auto"}};
        case PanelType::Gauge:
            return {{"orientation", "auto"},
                    {"reduceOptions", reduce_options()},
                    {"showThresholdLabels", false},
                    {"showThresholdMarkers", true}};
        case PanelType::Timeseries:
            break;
    }
    // Panel 8 lists its series without figures; the other time series show mean and max in the
    // legend.
    const Doc calcs = p.id == 8 ? Doc::array() : Doc::array({"mean", "max"});
    return {{"legend",
             {{"calcs", calcs}, {"displayMode", "list"}, {"placement", "bottom"}, {"showLegend", true}}},
            {"tooltip", {{"mode", "single"}, {"sort", "none"}}}};
}

Doc panel(const PanelSpec& p) {
    Doc steps = Doc::array();
    // A missing value is written as null, not dropped: Grafana reads the null step as the base
    // color, reaching down to minus infinity.
    for (const Step& s : p.steps)
        steps.push_back({{"color", s.color}, {"value", s.value ? Doc(*s.value) : Doc(nullptr)}});

    Doc defaults = {{"color", {{"mode", p.color_mode}}},
                    {"mappings", Doc::array()},
                    {"thresholds", {{"mode", "absolute"}, {"steps", std::move(steps)}}},
                    {"unit", p.unit}};
    if (p.type == PanelType::Timeseries) defaults["custom"] = timeseries_custom();
    if (p.type == PanelType::Gauge) {
        // Fixes the dial to whole percent. The disk metric already has that scale; sync progress
        // is exported as 0 to 1, so its query multiplies by 100.
        defaults["min"] = 0;
        defaults["max"] = 100;
    }

    Doc targets = Doc::array();
    for (const Target& t : p.targets) {
        Doc target = {{"expr", t.expr}, {"refId", t.ref_id}};
        if (t.legend) target["legendFormat"] = *t.legend;
        targets.push_back(std::move(target));
    }

    // "${datasource}" is resolved by Grafana when the dashboard is shown and must match the "name"
    // given in datasource_variable.
    Doc out = {{"datasource", {{"type", "prometheus"}, {"uid", "${datasource}"}}},
               {"fieldConfig", {{"defaults", std::move(defaults)}}},
               {"gridPos", {{"h", p.h}, {"w", p.w}, {"x", p.x}, {"y", p.y}}},
               {"id", p.id},
               {"options", options_of(p)},
               {"targets", std::move(targets)},
               {"title", p.title},
               {"type", type_name(p.type)}};
    if (p.id == 1) out["pluginVersion"] = "10.0.0";
    return out;
}

std::vector<PanelSpec> panel_specs(const std::string& node_id) {
    // Escaped once here and reused by every query, so no panel can select a differently spelled
    // node.
    const std::string matcher = "{node=\"" + promql_label_value(node_id) + "\"}";
    // For node n1, sel("karvo_peer_count") gives karvo_peer_count{node="n1"}. The names have to
    // stay equal to those format_prometheus_metrics writes, or the panel finds no data.
    auto sel = [&](std::string_view metric) { return std::string(metric) + matcher; };
    // A single base step: one color for all values.
    const std::vector<Step> plain = {{"green", std::nullopt}};
    using T = PanelType;
    // Fields follow PanelSpec's order, with x, y, w, h after the type. The top row is panels 1, 2,
    // 3 and 6, four times 6 columns making 24; below it come 4 and 5 at y 4, then 7 and 8 at y 12.
    // Placement comes from the coordinates, not from the list order. The network metrics are
    // counters, so panel 7 graphs their rate over 5 minutes, which is bytes per second and fits
    // the unit "Bps".
    return {
        {1,
         "Block Height",
         T::Stat,
         0,
         0,
         6,
         4,
         {{sel("karvo_block_height"), std::nullopt, "A"}},
         "short",
         "palette-classic",
         plain},
        {2,
         "Peer Count",
         T::Stat,
         6,
         0,
         6,
         4,
         {{sel("karvo_peer_count"), std::nullopt, "A"}},
         "short",
         "thresholds",
         {{"red", std::nullopt}, {"yellow", 3}, {"green", 5}}},
        {3,
         "Sync Progress",
         T::Gauge,
         12,
         0,
         6,
         4,
         {{sel("karvo_sync_progress") + " * 100", std::nullopt, "A"}},
         "percent",
         "thresholds",
         {{"red", std::nullopt}, {"yellow", 50}, {"green", 99}}},
        {4,
         "CPU Usage",
         T::Timeseries,
         0,
         4,
         12,
         8,
         {{sel("karvo_cpu_percent"), "CPU", "A"}},
         "percent",
         "palette-classic",
         plain},
        {5,
         "Memory Usage",
         T::Timeseries,
         12,
         4,
         12,
         8,
         {{sel("karvo_memory_bytes"), "Memory", "A"}},
         "bytes",
         "palette-classic",
         plain},
        {6,
         "Disk Usage",
         T::Gauge,
         18,
         0,
         6,
         4,
         {{sel("karvo_disk_percent"), std::nullopt, "A"}},
         "percent",
         "thresholds",
         {{"green", std::nullopt}, {"yellow", 80}, {"red", 90}}},
        {7,
         "Network I/O",
         T::Timeseries,
         0,
         12,
         12,
         8,
         {{"rate(" + sel("karvo_network_bytes_sent") + "[5m])", "Sent", "A"},
          {"rate(" + sel("karvo_network_bytes_recv") + "[5m])", "Received", "B"}},
         "Bps",
         "palette-classic",
         plain},
        {8,
         "Block Height Over Time",
         T::Timeseries,
         12,
         12,
         12,
         8,
         {{sel("karvo_block_height"), "Block Height", "A"}},
         "short",
         "palette-classic",
         plain},
    };
}

// Lets the user pick among the data sources of type "prometheus". Its "name" is what the panels
// refer to, so the two change together.
Doc datasource_variable() {
    return {{"current", {{"selected", false}, {"text", "Prometheus"}, {"value", "Prometheus"}}},
            {"hide", 0},
            {"includeAll", false},
            {"label", "Datasource"},
            {"multi", false},
            {"name", "datasource"},
            {"options", Doc::array()},
            {"query", "prometheus"},
            {"refresh", 1},
            {"regex", ""},
            {"skipUrlSync", false},
            {"type", "datasource"}};
}

}  // namespace

// PromQL quotes a label value as the exposition format does, and one thing more: its lexer takes a
// U+FFFD for a decoding error and refuses the query, so the character (karvo's label for a host
// name that is not UTF-8, and what the document's writer makes of such bytes) goes as its escape.
std::string promql_label_value(std::string_view value) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const std::string escaped = escape_label_value(utf8_lossy(value));
    std::string out;
    // A lower bound only: each replacement character grows from 3 bytes to 6.
    out.reserve(escaped.size());
    // Copies the text between replacement characters. For "a", U+FFFD, "b" the first pass finds it
    // at 1, appends "a" and the escape and moves to 4; the second finds none, appends "b" and
    // returns. If the text ends in U+FFFD, the last append adds nothing.
    for (std::size_t pos = 0;;) {
        const std::size_t found = escaped.find(kReplacement, pos);
        out.append(escaped, pos, found == std::string::npos ? std::string::npos : found - pos);
        if (found == std::string::npos) return out;
        out += "\\ufffd";
        pos = found + kReplacement.size();
    }
}

std::string generate_grafana_dashboard(const std::string& node_id) {
    Doc panels = Doc::array();
    for (const PanelSpec& p : panel_specs(node_id)) panels.push_back(panel(p));

    // The null id leaves Grafana to assign its own, while the uid derives from the node id, so
    // generating again for the same node yields the same uid.
    const Doc doc = {{"annotations", {{"list", Doc::array()}}},
                     {"editable", true},
                     {"fiscalYearStartMonth", 0},
                     {"graphTooltip", 0},
                     {"id", nullptr},
                     {"links", Doc::array()},
                     {"liveNow", false},
                     {"panels", std::move(panels)},
                     {"refresh", "10s"},
                     {"schemaVersion", 38},
                     {"style", "dark"},
                     {"tags", Doc::array({"karvo", "node", "monitoring"})},
                     {"templating", {{"list", Doc::array({datasource_variable()})}}},
                     {"time", {{"from", "now-1h"}, {"to", "now"}}},
                     {"timepicker", Doc::object()},
                     {"timezone", ""},
                     {"title", "Karvo Node - " + node_id},
                     {"uid", "karvo-" + node_id},
                     {"version", 1},
                     {"weekStart", ""}};
    // Bytes that are not UTF-8 in the node id come out as U+FFFD: the writer never fails.
    return to_pretty_json(doc);
}

}  // namespace karvo::monitor
