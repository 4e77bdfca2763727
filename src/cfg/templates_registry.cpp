// The five built-in templates: their contents byte for byte, and their variables.
#include "cfg/templates.hpp"

namespace karvo::cfg {

namespace {

// The patterns of the built-in variables. Each carries its own anchors: the search does not anchor.
constexpr const char* LEVEL = "^(trace|debug|info|warn|error)$";
constexpr const char* NETWORK = "^(mainnet|testnet|canary|dev)$";
constexpr const char* IDENTIFIER = "^[a-zA-Z][a-zA-Z0-9_-]*$";
constexpr const char* ROLE = "^(validator|prover|client)$";
constexpr const char* DIGITS = "^[0-9]+$";
constexpr const char* BOOLEAN = "^(true|false)$";
constexpr const char* DESTINATION = "^(local|s3|sftp)$";
constexpr const char* DEVICE_LIST = "^[0-9,\\s]+$";

constexpr const char* NODE_BASIC = R"toml(# Karvo Node Configuration
# Generated from template: node-basic

version = "1.0.0"

# Global settings
data_dir = "{{data_dir}}"
log_level = "{{log_level}}"
network = "{{network}}"

# Node configuration
[node]
name = "{{node_name}}"
role = "{{node_role}}"

[node.lunor]
rest_port = {{lunor_rest_port}}
p2p_port = {{lunor_p2p_port}}

[node.varek]
rest_port = {{varek_rest_port}}
p2p_port = {{varek_p2p_port}}
)toml";

constexpr const char* NODE_FULL = R"toml(# Karvo Node Configuration
# Generated from template: node-full

version = "1.0.0"

# Global settings
data_dir = "{{data_dir}}"
log_level = "{{log_level}}"
network = "{{network}}"

# Node configuration
[node]
name = "{{node_name}}"
role = "{{node_role}}"

[node.lunor]
rest_port = {{lunor_rest_port}}
p2p_port = {{lunor_p2p_port}}
rest_enabled = true

[node.varek]
rest_port = {{varek_rest_port}}
p2p_port = {{varek_p2p_port}}
rest_enabled = true

# Monitoring configuration
[monitoring]
[monitoring.prometheus]
enabled = {{prometheus_enabled}}
port = {{prometheus_port}}
path = "/metrics"

# Alert thresholds
[thresholds]
cpu_warning = {{cpu_warning}}
cpu_critical = {{cpu_critical}}
memory_warning = {{memory_warning}}
memory_critical = {{memory_critical}}
disk_warning = {{disk_warning}}
disk_critical = {{disk_critical}}

# Security settings
[security]
firewall_enabled = {{firewall_enabled}}
tls_enabled = {{tls_enabled}}
audit_logging = {{audit_logging}}

# Backup settings
[backup]
enabled = {{backup_enabled}}
destination = "{{backup_destination}}"
retention_days = {{backup_retention}}
schedule = "{{backup_schedule}}"
)toml";

constexpr const char* VALIDATOR = R"toml(# Karvo Validator Configuration
# Generated from template: validator

version = "1.0.0"

# Global settings
data_dir = "{{data_dir}}"
log_level = "info"
network = "{{network}}"

# Validator configuration
[node]
name = "{{node_name}}"
role = "validator"
sync_mode = "full"

[node.lunor]
rest_port = {{lunor_rest_port}}
p2p_port = {{lunor_p2p_port}}
rest_enabled = true

[node.varek]
rest_port = {{varek_rest_port}}
p2p_port = {{varek_p2p_port}}
rest_enabled = true

# Keys
[keys]
private_key_file = "{{private_key_file}}"

# Monitoring - required for validators
[monitoring]
[monitoring.prometheus]
enabled = true
port = {{prometheus_port}}
path = "/metrics"

# Strict thresholds for validators
[thresholds]
cpu_warning = 60
cpu_critical = 80
memory_warning = 70
memory_critical = 85
disk_warning = 70
disk_critical = 85

# Security - required for validators
[security]
firewall_enabled = true
tls_enabled = true
audit_logging = true

# Backup - required for validators
[backup]
enabled = true
destination = "{{backup_destination}}"
retention_days = 90
schedule = "0 */6 * * *"
encrypt = true
)toml";

constexpr const char* PROVER = R"toml(# Karvo Prover Configuration
# Generated from template: prover

version = "1.0.0"

# Global settings
data_dir = "{{data_dir}}"
log_level = "info"
network = "{{network}}"

# Prover configuration
[node]
name = "{{node_name}}"
role = "prover"

[node.lunor]
rest_port = {{lunor_rest_port}}
p2p_port = {{lunor_p2p_port}}
rest_enabled = false

[node.varek]
rest_port = {{varek_rest_port}}
p2p_port = {{varek_p2p_port}}
rest_enabled = false

# GPU configuration
[gpu]
enabled = {{gpu_enabled}}
device_ids = [{{gpu_devices}}]

# Keys
[keys]
private_key_file = "{{private_key_file}}"

# Monitoring
[monitoring]
[monitoring.prometheus]
enabled = true
port = {{prometheus_port}}
path = "/metrics"

# Higher thresholds for prover workloads
[thresholds]
cpu_warning = 85
cpu_critical = 95
memory_warning = 85
memory_critical = 95
disk_warning = 80
disk_critical = 95

# Security
[security]
firewall_enabled = true
tls_enabled = true
audit_logging = false
)toml";

constexpr const char* FLEET = R"toml(# Karvo Fleet Configuration
# Generated from template: fleet

version = "1.0.0"

# Fleet settings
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

TemplateVariable var(const char* name, const char* description, const char* default_value,
                     const char* pattern, bool required) {
    TemplateVariable v{name, description, std::nullopt, std::nullopt, required};
    if (default_value != nullptr) v.default_value = default_value;
    if (pattern != nullptr) v.pattern = pattern;
    return v;
}

}  // namespace

std::vector<ConfigTemplate> builtin_templates() {
    return {
        {
            "node-basic",
            "Basic node configuration with essential settings",
            NODE_BASIC,
            {
                var("data_dir", "Data directory for node storage", "/var/lib/karvo", nullptr, false),
                var("log_level", "Logging level (trace, debug, info, warn, error)", "info", LEVEL, false),
                var("network", "Network to connect to", "mainnet", NETWORK, false),
                var("node_name", "Node identifier name", nullptr, IDENTIFIER, true),
                var("node_role", "Node role (validator, prover, client)", "client", ROLE, false),
                var("lunor_rest_port", "LUNOR chain REST API port", "3030", DIGITS, false),
                var("lunor_p2p_port", "LUNOR chain P2P port", "4130", DIGITS, false),
                var("varek_rest_port", "VAREK chain REST API port", "3031", DIGITS, false),
                var("varek_p2p_port", "VAREK chain P2P port", "4131", DIGITS, false),
            },
        },
        {
            "node-full",
            "Full node configuration with all options",
            NODE_FULL,
            {
                var("data_dir", "Data directory for node storage", "/var/lib/karvo", nullptr, false),
                var("log_level", "Logging level", "info", LEVEL, false),
                var("network", "Network to connect to", "mainnet", NETWORK, false),
                var("node_name", "Node identifier name", nullptr, IDENTIFIER, true),
                var("node_role", "Node role", "client", ROLE, false),
                var("lunor_rest_port", "LUNOR REST port", "3030", DIGITS, false),
                var("lunor_p2p_port", "LUNOR P2P port", "4130", DIGITS, false),
                var("varek_rest_port", "VAREK REST port", "3031", DIGITS, false),
                var("varek_p2p_port", "VAREK P2P port", "4131", DIGITS, false),
                var("prometheus_enabled", "Enable Prometheus metrics", "true", BOOLEAN, false),
                var("prometheus_port", "Prometheus metrics port", "9100", DIGITS, false),
                var("cpu_warning", "CPU warning threshold %", "80", DIGITS, false),
                var("cpu_critical", "CPU critical threshold %", "95", DIGITS, false),
                var("memory_warning", "Memory warning threshold %", "80", DIGITS, false),
                var("memory_critical", "Memory critical threshold %", "95", DIGITS, false),
                var("disk_warning", "Disk warning threshold %", "80", DIGITS, false),
                var("disk_critical", "Disk critical threshold %", "95", DIGITS, false),
                var("firewall_enabled", "Enable firewall", "true", BOOLEAN, false),
                var("tls_enabled", "Enable TLS", "true", BOOLEAN, false),
                var("audit_logging", "Enable audit logging", "false", BOOLEAN, false),
                var("backup_enabled", "Enable backups", "false", BOOLEAN, false),
                var("backup_destination", "Backup destination (local, s3, sftp)", "local", DESTINATION,
                    false),
                var("backup_retention", "Backup retention in days", "30", DIGITS, false),
                var("backup_schedule", "Backup cron schedule", "0 2 * * *", nullptr, false),
            },
        },
        {
            "validator",
            "Validator node configuration",
            VALIDATOR,
            {
                var("data_dir", "Data directory", "/var/lib/karvo", nullptr, false),
                var("network", "Network", "mainnet", NETWORK, false),
                var("node_name", "Validator name", nullptr, IDENTIFIER, true),
                var("lunor_rest_port", "LUNOR REST port", "3030", DIGITS, false),
                var("lunor_p2p_port", "LUNOR P2P port", "4130", DIGITS, false),
                var("varek_rest_port", "VAREK REST port", "3031", DIGITS, false),
                var("varek_p2p_port", "VAREK P2P port", "4131", DIGITS, false),
                var("private_key_file", "Path to validator private key", nullptr, nullptr, true),
                var("prometheus_port", "Prometheus port", "9100", DIGITS, false),
                var("backup_destination", "Backup destination", "local", DESTINATION, false),
            },
        },
        {
            "prover",
            "Prover node configuration with GPU support",
            PROVER,
            {
                var("data_dir", "Data directory", "/var/lib/karvo", nullptr, false),
                var("network", "Network", "mainnet", NETWORK, false),
                var("node_name", "Prover name", nullptr, IDENTIFIER, true),
                var("lunor_rest_port", "LUNOR REST port", "3030", DIGITS, false),
                var("lunor_p2p_port", "LUNOR P2P port", "4130", DIGITS, false),
                var("varek_rest_port", "VAREK REST port", "3031", DIGITS, false),
                var("varek_p2p_port", "VAREK P2P port", "4131", DIGITS, false),
                var("gpu_enabled", "Enable GPU", "true", BOOLEAN, false),
                var("gpu_devices", "GPU device IDs (comma-separated)", "0", DEVICE_LIST, false),
                var("private_key_file", "Path to prover private key", nullptr, nullptr, true),
                var("prometheus_port", "Prometheus port", "9100", DIGITS, false),
            },
        },
        {
            "fleet",
            "Fleet management configuration",
            FLEET,
            {
                var("fleet_name", "Fleet name", nullptr, IDENTIFIER, true),
                var("ssh_timeout", "SSH connection timeout (seconds)", "30", DIGITS, false),
                var("parallel_limit", "Max parallel operations", "10", DIGITS, false),
                var("health_check_interval", "Health check interval (seconds)", "60", DIGITS, false),
            },
        },
    };
}

}  // namespace karvo::cfg
