// The five built-in templates: their contents byte for byte, and their variables. A node's file
// has the same sections in every template, written here once; each template gives its values and
// its comments.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cfg/templates.hpp"

namespace karvo::cfg {

namespace {

// The patterns of the built-in variables. Each carries its own anchors: the search does not anchor.
constexpr const char* LEVEL = "^(trace|debug|info|warn|error)$";
// The group keeps both anchors on all four names. Written as `^mainnet|testnet|canary|dev$`, the
// unanchored search would find "testnet" inside "testnet2" and accept it. Case counts, so
// "Mainnet" is refused.
constexpr const char* NETWORK = "^(mainnet|testnet|canary|dev)$";
// A letter must come first and one is enough: "node-1" and "n" match, "1node" and an empty value
// do not.
constexpr const char* IDENTIFIER = "^[a-zA-Z][a-zA-Z0-9_-]*$";
constexpr const char* ROLE = "^(validator|prover|client)$";
// For values that stand without quotes in the content, where render inserts them unescaped: digits
// alone cannot start another key or table. The pattern is looser than a TOML integer, so "007"
// matches here and is refused only when render parses its result.
constexpr const char* DIGITS = "^[0-9]+$";
// Lower case only, because these values become bare TOML booleans and TOML has no `True` or
// `TRUE`.
constexpr const char* BOOLEAN = "^(true|false)$";
constexpr const char* DESTINATION = "^(local|s3|sftp)$";
// The value lands between the brackets of `device_ids = [...]`, so "0, 1" becomes `[0, 1]`. The
// pattern limits the characters, not their order: a lone "," matches and is left to render's TOML
// parse.
constexpr const char* DEVICE_LIST = "^[0-9,\\s]+$";

// Joins the parts with nothing between them. Each part must convert to a string view, so numbers
// are passed as text. Braces have no special meaning here, unlike in a format string, so "{{"
// yields the two braces of a placeholder.
template <typename... Parts>
std::string concatenated(const Parts&... parts) {
    std::string out;
    (out.append(std::string_view(parts)), ...);
    return out;
}

// The sections of a template's content, one empty line between two.
std::string joined_sections(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) {
        // The extra line feed goes before a part, never after the last, so the content keeps the
        // single final line feed its sections end with: "a\n" and "b\n" give "a\n\nb\n". This
        // relies on each part ending its own last line. An empty part after the first would still
        // add an empty line.
        if (!out.empty()) out += '\n';
        out += part;
    }
    return out;
}

// Each text and its line feed.
std::string text_lines(std::initializer_list<std::string> texts) {
    std::string out;
    // An empty text still gets its line feed, which is how template_header puts an empty line
    // above `version`.
    for (const std::string& text : texts) out += text + '\n';
    return out;
}

// `version` is a root key, so this section has to come before the first `[table]` line. `name` is
// written by hand and has to agree with the name given in builtin_templates.
std::string template_header(std::string_view kind, std::string_view name) {
    return text_lines({concatenated("# Karvo ", kind, " Configuration"),
                       concatenated("# Generated from template: ", name), "", R"(version = "1.0.0")"});
}

// `log_level` as it stands after "log_level = ".
std::string global_section(std::string_view log_level) {
    // These are root keys too: placed after a table header they would belong to that table. The
    // level brings its own quotes, so `"info"` is a fixed string, while `"{{log_level}}"` leaves
    // the placeholder directly between quotes, the condition under which render escapes the value.
    return text_lines({"# Global settings", R"(data_dir = "{{data_dir}}")",
                       concatenated("log_level = ", log_level), R"(network = "{{network}}")"});
}

// `role` as it stands after "role = ".
std::string node_section(std::string_view comment, std::string_view role) {
    // The section ends inside the `[node]` table with no empty line after it, so a caller can
    // append further keys of that table, as the validator does with `sync_mode`.
    return text_lines(
        {concatenated("# ", comment), "[node]", R"(name = "{{node_name}}")", concatenated("role = ", role)});
}

// The two chains' ports; an empty `rest_enabled` leaves that key out.
std::string chain_ports_section(std::string_view rest_enabled) {
    std::string out;
    // The chain name goes into both the table and the placeholder names: "lunor" gives
    // `[node.lunor]` with `{{lunor_rest_port}}` and `{{lunor_p2p_port}}`. A template using this
    // section must declare the four resulting variables under exactly these names; a chain added
    // here needs its two variables as well.
    for (std::string_view chain : {"lunor", "varek"}) {
        if (!out.empty()) out += '\n';
        out += text_lines({concatenated("[node.", chain, "]"),
                           concatenated("rest_port = {{", chain, "_rest_port}}"),
                           concatenated("p2p_port = {{", chain, "_p2p_port}}")});
        // Follows the port lines directly and so stays in the table of the current chain; both
        // chains get the same value.
        if (!rest_enabled.empty()) out += text_lines({concatenated("rest_enabled = ", rest_enabled)});
    }
    return out;
}

// The path has no pattern in the templates that declare it, so its quotes matter: render escapes
// what stands between them, and a path such as `a"b` is written as `a\"b` instead of ending the
// string.
std::string keys_section() {
    return text_lines({"# Keys", "[keys]", R"(private_key_file = "{{private_key_file}}")"});
}

// `enabled`, `port` and `path` belong to `[monitoring.prometheus]`, the last header before them.
// `enabled` is inserted bare, so it must be `true`, `false` or a placeholder whose variable is
// held to BOOLEAN.
std::string monitoring_section(std::string_view comment, std::string_view enabled) {
    return text_lines({concatenated("# ", comment), "[monitoring]", "[monitoring.prometheus]",
                       concatenated("enabled = ", enabled), "port = {{prometheus_port}}",
                       R"(path = "/metrics")"});
}

// The six values in the order of the keys: CPU, memory and disk, each warning then critical.
std::string thresholds_section(std::string_view comment, const std::string_view (&values)[6]) {
    std::string out = text_lines({concatenated("# ", comment), "[thresholds]"});
    // One pointer runs through both loops, three resources times two levels, and so reads exactly
    // the six values. The validator's {60, 80, 70, 85, 70, 85} become cpu 60/80, memory 70/85 and
    // disk 70/85. A list of more than six does not compile; a shorter one does, and leaves empty
    // values after the equals signs.
    const std::string_view* value = values;
    for (std::string_view resource : {"cpu", "memory", "disk"}) {
        for (std::string_view level : {"warning", "critical"})
            out += text_lines({concatenated(resource, "_", level, " = ", *value++)});
    }
    return out;
}

// The three switches have the same type, so the compiler does not notice a swapped pair. The
// prover's "true", "true", "false" turn on the firewall and TLS and leave audit logging off.
std::string security_section(std::string_view comment, std::string_view firewall, std::string_view tls,
                             std::string_view audit) {
    return text_lines({concatenated("# ", comment), "[security]",
                       concatenated("firewall_enabled = ", firewall), concatenated("tls_enabled = ", tls),
                       concatenated("audit_logging = ", audit)});
}

// `schedule` as it stands between its quotes.
std::string backup_section(std::string_view comment, std::string_view enabled,
                           std::string_view retention_days, std::string_view schedule) {
    // The quotes around the schedule are added here, unlike those of the log level and the role,
    // so a caller passes `0 2 * * *` or a bare placeholder. `retention_days` gets no quotes and
    // must be a number or a placeholder for one. The validator appends `encrypt` to this table.
    return text_lines({concatenated("# ", comment), "[backup]", concatenated("enabled = ", enabled),
                       R"(destination = "{{backup_destination}}")",
                       concatenated("retention_days = ", retention_days),
                       concatenated("schedule = \"", schedule, "\"")});
}

std::string node_basic_content() {
    return joined_sections({template_header("Node", "node-basic"), global_section(R"("{{log_level}}")"),
                            node_section("Node configuration", R"("{{node_role}}")"),
                            chain_ports_section("")});
}

// Nearly every setting here is a placeholder, so a new one needs a variable of the same name in
// the node-full entry of builtin_templates.
std::string node_full_content() {
    return joined_sections(
        {template_header("Node", "node-full"), global_section(R"("{{log_level}}")"),
         node_section("Node configuration", R"("{{node_role}}")"), chain_ports_section("true"),
         monitoring_section("Monitoring configuration", "{{prometheus_enabled}}"),
         thresholds_section("Alert thresholds",
                            {"{{cpu_warning}}", "{{cpu_critical}}", "{{memory_warning}}",
                             "{{memory_critical}}", "{{disk_warning}}", "{{disk_critical}}"}),
         security_section("Security settings", "{{firewall_enabled}}", "{{tls_enabled}}",
                          "{{audit_logging}}"),
         backup_section("Backup settings", "{{backup_enabled}}", "{{backup_retention}}",
                        "{{backup_schedule}}")});
}

// The log level, role, thresholds, security switches and backup schedule are fixed text, not
// placeholders. Their names are not declared for this template either, so a `--var
// log_level=debug` is ignored without an error.
std::string validator_content() {
    return joined_sections(
        {template_header("Validator", "validator"), global_section(R"("info")"),
         node_section("Validator configuration", R"("validator")") + text_lines({R"(sync_mode = "full")"}),
         chain_ports_section("true"), keys_section(),
         monitoring_section("Monitoring - required for validators", "true"),
         thresholds_section("Strict thresholds for validators", {"60", "80", "70", "85", "70", "85"}),
         security_section("Security - required for validators", "true", "true", "true"),
         backup_section("Backup - required for validators", "true", "90", "0 */6 * * *") +
             text_lines({"encrypt = true"})});
}

std::string prover_content() {
    // The brackets of `device_ids` belong to the content and the variable supplies only what goes
    // between them: the default "0" gives `device_ids = [0]`.
    return joined_sections(
        {template_header("Prover", "prover"), global_section(R"("info")"),
         node_section("Prover configuration", R"("prover")"), chain_ports_section("false"),
         text_lines(
             {"# GPU configuration", "[gpu]", "enabled = {{gpu_enabled}}", "device_ids = [{{gpu_devices}}]"}),
         keys_section(), monitoring_section("Monitoring", "true"),
         thresholds_section("Higher thresholds for prover workloads", {"85", "95", "85", "95", "80", "95"}),
         security_section("Security", "true", "true", "false")});
}

// The `{{#nodes}}` and `{{/nodes}}` lines must stand alone, without spaces around them, for render
// to recognise the block. It then comments out all eight lines, markers included. That is why
// `port = {{port}}`, which is not TOML as it stands, does no harm. The names inside the block are
// not declared, so they stay as written; a fleet variable called `name` would be filled in there
// too.
constexpr const char* FLEET_SETTINGS = R"toml(# Fleet settings
[fleet]
name = "{{fleet_name}}"
ssh_timeout = {{ssh_timeout}}
parallel_limit = {{parallel_limit}}
health_check_interval = {{health_check_interval}}

# Node definitions
{{#nodes}}
[[nodes]]
name = "{{name}}"
host = "{{host}}"
port = {{port}}
user = "{{user}}"
role = "{{role}}"
{{/nodes}}
)toml";

std::string fleet_content() { return joined_sections({template_header("Fleet", "fleet"), FLEET_SETTINGS}); }

// Render checks the pattern against given values only, never against the default, so a default has
// to satisfy its own pattern by hand. Only `pattern` may be null.
TemplateVariable variable_with_default(const char* name, const char* description, const char* default_value,
                                       const char* pattern = nullptr) {
    TemplateVariable v{name, description, default_value, std::nullopt, false};
    if (pattern != nullptr) v.pattern = pattern;
    return v;
}

// With no default to fall back on, a variable made here is listed by `missing` and stops render
// when its key is absent. A key given with an empty value counts as provided, and then only a
// pattern can refuse it.
TemplateVariable required_variable(const char* name, const char* description, const char* pattern = nullptr) {
    TemplateVariable v{name, description, std::nullopt, std::nullopt, true};
    if (pattern != nullptr) v.pattern = pattern;
    return v;
}

// The lists in order, one after another.
std::vector<TemplateVariable> variables_in_order(std::initializer_list<std::vector<TemplateVariable>> lists) {
    std::vector<TemplateVariable> out;
    // The resulting order is that of the listings and of render's checks, so it decides which of
    // several bad values is reported first. Repeated names are not merged: a listing would show
    // both, while render keeps the value resolved first.
    for (const std::vector<TemplateVariable>& list : lists) out.insert(out.end(), list.begin(), list.end());
    return out;
}

// As node-full, the validator and the prover declare them.
std::vector<TemplateVariable> chain_port_variables() {
    // The names must equal the placeholders built by chain_ports_section. node-basic declares the
    // same four with longer descriptions of its own, so a changed default has to be changed there
    // as well.
    return {
        variable_with_default("lunor_rest_port", "LUNOR REST port", "3030", DIGITS),
        variable_with_default("lunor_p2p_port", "LUNOR P2P port", "4130", DIGITS),
        variable_with_default("varek_rest_port", "VAREK REST port", "3031", DIGITS),
        variable_with_default("varek_p2p_port", "VAREK P2P port", "4131", DIGITS),
    };
}

}  // namespace

// Contents and variables meet only by name, and nothing here compares them. Render leaves an
// undeclared placeholder as written: bare, as in `port = {{x}}`, it fails the TOML parse, but
// between quotes it is a valid string and reaches the written file unnoticed. Since each call
// builds a new list, lookup_template can move its match out without affecting later calls.
std::vector<ConfigTemplate> builtin_templates() {
    return {
        {
            "node-basic",
            "Basic node configuration with essential settings",
            node_basic_content(),
            {
                variable_with_default("data_dir", "Data directory for node storage", "/var/lib/karvo"),
                variable_with_default("log_level", "Logging level (trace, debug, info, warn, error)", "info",
                                      LEVEL),
                variable_with_default("network", "Network to connect to", "mainnet", NETWORK),
                required_variable("node_name", "Node identifier name", IDENTIFIER),
                variable_with_default("node_role", "Node role (validator, prover, client)", "client", ROLE),
                variable_with_default("lunor_rest_port", "LUNOR chain REST API port", "3030", DIGITS),
                variable_with_default("lunor_p2p_port", "LUNOR chain P2P port", "4130", DIGITS),
                variable_with_default("varek_rest_port", "VAREK chain REST API port", "3031", DIGITS),
                variable_with_default("varek_p2p_port", "VAREK chain P2P port", "4131", DIGITS),
            },
        },
        {
            "node-full",
            "Full node configuration with all options",
            node_full_content(),
            variables_in_order({
                {
                    variable_with_default("data_dir", "Data directory for node storage", "/var/lib/karvo"),
                    variable_with_default("log_level", "Logging level", "info", LEVEL),
                    variable_with_default("network", "Network to connect to", "mainnet", NETWORK),
                    required_variable("node_name", "Node identifier name", IDENTIFIER),
                    variable_with_default("node_role", "Node role", "client", ROLE),
                },
                chain_port_variables(),
                {
                    variable_with_default("prometheus_enabled", "Enable Prometheus metrics", "true", BOOLEAN),
                    variable_with_default("prometheus_port", "Prometheus metrics port", "9100", DIGITS),
                    variable_with_default("cpu_warning", "CPU warning threshold %", "80", DIGITS),
                    variable_with_default("cpu_critical", "CPU critical threshold %", "95", DIGITS),
                    variable_with_default("memory_warning", "Memory warning threshold %", "80", DIGITS),
                    variable_with_default("memory_critical", "Memory critical threshold %", "95", DIGITS),
                    variable_with_default("disk_warning", "Disk warning threshold %", "80", DIGITS),
                    variable_with_default("disk_critical", "Disk critical threshold %", "95", DIGITS),
                    variable_with_default("firewall_enabled", "Enable firewall", "true", BOOLEAN),
                    variable_with_default("tls_enabled", "Enable TLS", "true", BOOLEAN),
                    variable_with_default("audit_logging", "Enable audit logging", "false", BOOLEAN),
                    variable_with_default("backup_enabled", "Enable backups", "false", BOOLEAN),
                    variable_with_default("backup_destination", "Backup destination (local, s3, sftp)",
                                          "local", DESTINATION),
                    variable_with_default("backup_retention", "Backup retention in days", "30", DIGITS),
                    variable_with_default("backup_schedule", "Backup cron schedule", "0 2 * * *"),
                },
            }),
        },
        {
            "validator",
            "Validator node configuration",
            validator_content(),
            variables_in_order({
                {
                    variable_with_default("data_dir", "Data directory", "/var/lib/karvo"),
                    variable_with_default("network", "Network", "mainnet", NETWORK),
                    required_variable("node_name", "Validator name", IDENTIFIER),
                },
                chain_port_variables(),
                {
                    required_variable("private_key_file", "Path to validator private key"),
                    variable_with_default("prometheus_port", "Prometheus port", "9100", DIGITS),
                    variable_with_default("backup_destination", "Backup destination", "local", DESTINATION),
                },
            }),
        },
        {
            "prover",
            "Prover node configuration with GPU support",
            prover_content(),
            variables_in_order({
                {
                    variable_with_default("data_dir", "Data directory", "/var/lib/karvo"),
                    variable_with_default("network", "Network", "mainnet", NETWORK),
                    required_variable("node_name", "Prover name", IDENTIFIER),
                },
                chain_port_variables(),
                {
                    variable_with_default("gpu_enabled", "Enable GPU", "true", BOOLEAN),
                    variable_with_default("gpu_devices", "GPU device IDs (comma-separated)", "0",
                                          DEVICE_LIST),
                    required_variable("private_key_file", "Path to prover private key"),
                    variable_with_default("prometheus_port", "Prometheus port", "9100", DIGITS),
                },
            }),
        },
        {
            "fleet",
            "Fleet management configuration",
            fleet_content(),
            {
                required_variable("fleet_name", "Fleet name", IDENTIFIER),
                variable_with_default("ssh_timeout", "SSH connection timeout (seconds)", "30", DIGITS),
                variable_with_default("parallel_limit", "Max parallel operations", "10", DIGITS),
                variable_with_default("health_check_interval", "Health check interval (seconds)", "60",
                                      DIGITS),
            },
        },
    };
}

}  // namespace karvo::cfg
