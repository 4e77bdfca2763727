#include "cfg/migrate.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <utility>

#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/printable.hpp"
#include "base/rewrite.hpp"
#include "base/safe_dir.hpp"
#include "cfg/document.hpp"
#include "cfg/text.hpp"

namespace karvo::cfg {

using toml_doc::Table;
using toml_doc::Value;

namespace {

// A table of fixed settings, inserted as the steps give them: integers, booleans and strings.
using Setting = std::pair<const char*, Value>;

Value table_of(std::initializer_list<Setting> settings) {
    Table t;
    for (const auto& [key, value] : settings) t.set(key, value);
    return Value(std::move(t));
}

Value integer(std::int64_t v) { return Value(v); }
Value boolean(bool v) { return Value(v); }
Value string(const char* v) { return Value(std::string(v)); }

// Inserts `key` when the root does not hold it, whatever the type of a value it holds.
void add_if_absent(Table& document, std::vector<MigrationChange>& changes, const char* key, Value value,
                   const char* description, const char* details) {
    if (document.find(key) != nullptr) return;
    document.set(key, std::move(value));
    changes.push_back({MigrationChange::Added{key, description, std::string(details)}});
}

bool starts_a_step(const std::vector<Migration>& migrations, std::string_view version) {
    for (const Migration& m : migrations) {
        if (m.from_version == version) return true;
    }
    return false;
}

}  // namespace

std::vector<MigrationChange> add_monitoring_section(Table& document) {
    std::vector<MigrationChange> changes;
    add_if_absent(document, changes, "monitoring",
                  table_of({{"prometheus", table_of({{"enabled", boolean(false)},
                                                     {"port", integer(9100)},
                                                     {"path", string("/metrics")}})}}),
                  "Added monitoring configuration for Prometheus metrics",
                  "prometheus.enabled=false, prometheus.port=9100");
    add_if_absent(document, changes, "thresholds",
                  table_of({{"cpu_warning", integer(80)},
                            {"cpu_critical", integer(95)},
                            {"memory_warning", integer(80)},
                            {"memory_critical", integer(95)},
                            {"disk_warning", integer(80)},
                            {"disk_critical", integer(95)}}),
                  "Added alert threshold configuration", "cpu/memory/disk warning=80, critical=95");
    return changes;
}

std::vector<MigrationChange> add_fleet_section(Table& document) {
    std::vector<MigrationChange> changes;
    add_if_absent(
        document, changes, "fleet",
        table_of(
            {{"enabled", boolean(false)}, {"ssh_timeout", integer(30)}, {"parallel_limit", integer(10)}}),
        "Added fleet management configuration", "enabled=false, ssh_timeout=30, parallel_limit=10");
    // The old list moves to `nodes` itself, replacing whatever `nodes` held.
    if (Value* old = document.find("node_instances")) {
        Value moved = std::move(*old);
        document.erase("node_instances");
        document.set("nodes", std::move(moved));
        changes.push_back({MigrationChange::Renamed{"node_instances", "nodes", "0.3.0"}});
    }
    return changes;
}

std::vector<MigrationChange> add_security_section(Table& document) {
    std::vector<MigrationChange> changes;
    add_if_absent(document, changes, "security",
                  table_of({{"firewall_enabled", boolean(true)},
                            {"tls_enabled", boolean(true)},
                            {"audit_logging", boolean(false)}}),
                  "Added security configuration section",
                  "firewall_enabled=true, tls_enabled=true, audit_logging=false");
    add_if_absent(document, changes, "backup",
                  table_of({{"enabled", boolean(false)},
                            {"destination", string("local")},
                            {"retention_days", integer(30)},
                            {"schedule", string("0 2 * * *")}}),
                  "Added backup configuration section",
                  "enabled=false, destination=local, retention_days=30");
    if (document.erase("debug_mode"))
        changes.push_back({MigrationChange::Removed{"debug_mode", "Replaced by log_level setting"}});
    return changes;
}

std::vector<Migration> builtin_migrations() {
    return {
        {"0.1.0", "0.2.0", "Add monitoring configuration section", add_monitoring_section},
        {"0.2.0", "0.3.0", "Add fleet management configuration", add_fleet_section},
        {"0.3.0", "1.0.0", "Stable release configuration format", add_security_section},
    };
}

std::string document_version(const Table& document) {
    const Value* version = document.find("version");
    if (version != nullptr && version->as_string() != nullptr) return *version->as_string();
    return "0.1.0";
}

MigrationResult migrate_config(const std::vector<Migration>& migrations, Table& document) {
    MigrationResult result;
    result.from_version = document_version(document);
    result.to_version = std::string(LATEST_VERSION);
    if (result.from_version == LATEST_VERSION) return result;

    std::vector<const Migration*> chain;
    std::string in_hand = result.from_version;
    while (in_hand != LATEST_VERSION) {
        const Migration* next = nullptr;
        for (const Migration& m : migrations) {
            if (m.from_version == in_hand) {
                next = &m;
                break;
            }
        }
        // The built-in list has no cycle; a given one might, and a chain never needs a step twice.
        if (next == nullptr || chain.size() > migrations.size()) break;
        chain.push_back(next);
        in_hand = next->to_version;
    }

    for (const Migration* m : chain) {
        result.migrations_applied.push_back(
            fmt::format("{} -> {}: {}", m->from_version, m->to_version, m->description));
        for (MigrationChange& change : m->apply(document)) {
            if (auto* a = std::get_if<MigrationChange::Added>(&change.change))
                result.fields_added.push_back(std::move(*a));
            else if (auto* r = std::get_if<MigrationChange::Removed>(&change.change))
                result.fields_removed.push_back(std::move(*r));
            else
                result.fields_renamed.push_back(std::get<MigrationChange::Renamed>(std::move(change.change)));
        }
    }
    if (!chain.empty()) document.set("version", Value(std::string(LATEST_VERSION)));
    return result;
}

std::filesystem::path backup_path_for(const std::filesystem::path& path) {
    std::filesystem::path out = path;
    out.replace_extension("toml.bak");
    return out;
}

namespace {

// The backup's owner, group and mode, from the file read: root's keeps the original's; a user's is
// the user's own, with the original's group where the user is a member of it, else with no group
// bits (a group the user may not give must not gain the copy).
std::pair<mode_t, std::optional<FileOwner>> backup_attributes(const struct stat& original) {
    const mode_t mode = original.st_mode & 07777;
    if (::geteuid() == 0) return {mode, FileOwner{original.st_uid, original.st_gid}};
    if (member_of_group(original.st_gid)) return {mode, FileOwner{::geteuid(), original.st_gid}};
    return {mode & ~static_cast<mode_t>(S_ISGID | S_IRWXG), std::nullopt};
}

// Where the backup goes: its folder, its name there, and its path as the report shows it.
struct BackupPlace {
    SafeDir folder;
    std::string name;
    std::filesystem::path shown;
};

// Beside the name typed, in the folder reached now; where that name is a descriptor of karvo's own
// (/dev/fd/N), whose folder takes no file, beside the file it names, after that file's own name.
BackupPlace backup_place_for(const std::filesystem::path& path) {
    SafeDir::Located typed = SafeDir::locate(path);
    if (typed.through) {
        SafeDir::Located file = std::move(typed).in_its_folder(path);
        std::string name = backup_path_for(file.name).native();
        std::filesystem::path shown = file.folder.path() / name;
        return {std::move(file.folder), std::move(name), std::move(shown)};
    }
    const std::filesystem::path parent = path.parent_path();
    return {SafeDir::open(parent.empty() ? "." : parent), backup_path_for(path).filename().native(),
            backup_path_for(path)};
}

}  // namespace

MigrationResult migrate_file(const std::filesystem::path& path, bool preview) {
    // A migration rewrites what it read, and its backup must be of that very text: no other run may
    // change the file in between. A preview changes nothing and takes no lock.
    std::optional<FileLock> lock;
    std::optional<BackupPlace> backup_place;
    if (!preview) {
        lock = io_as_karvo([&] { return FileLock::take(path); });
        backup_place = io_as_karvo([&] { return backup_place_for(path); });
    }
    ReadDocument read = read_document(path);
    Table document = std::move(read.tree);

    const std::vector<Migration> migrations = builtin_migrations();
    const std::string version = document_version(document);
    // A version no step starts from is one this build does not know (a newer layout, or a typo): a
    // migration would only stamp it "1.0.0" unchanged, so nothing is touched.
    if (version != LATEST_VERSION && !starts_a_step(migrations, version))
        throw KarvoError::config("Unsupported configuration version: " + version);

    std::optional<std::filesystem::path> backup;
    if (!preview && version != LATEST_VERSION) {
        // The bytes read are the copy: what is migrated is exactly what is kept.
        const std::pair<mode_t, std::optional<FileOwner>> kept = backup_attributes(read.file.status);
        // Its ACL too: one inherited from the folder, or the file's own lost, could let others
        // read the copy of a file they may not read.
        io_as_karvo([&] {
            backup_place->folder.replace_access_of(backup_place->name, read.text, kept.first, kept.second,
                                                   read.file.fd.get());
        });
        backup = backup_place->shown;
    }

    MigrationResult result = migrate_config(migrations, document);
    result.backup_path = backup;
    if (!preview && !result.migrations_applied.empty()) rewrite_document(read, document);
    return result;
}

std::string format_migration_report(const MigrationResult& result, bool preview, bool styled) {
    const Painter paint(styled);
    std::string out = title_block("Configuration Migration", 50, paint);
    // The version is the file's own text.
    out += fmt::format("From: {}\nTo: {}\n\n", printable(result.from_version), result.to_version);
    if (result.migrations_applied.empty()) {
        out += paint("No migration needed - already at latest version", GREEN) + "\n";
        return out;
    }
    out += (preview ? paint("Preview (no changes made):", BOLD_YELLOW)
                    : paint("Migrations applied:", BOLD_GREEN)) +
           "\n";
    const std::string arrow = paint("\u2192", CYAN);
    for (const std::string& m : result.migrations_applied) out += "  " + arrow + " " + m + "\n";

    if (!result.fields_added.empty()) {
        out += "\n" + paint("Fields added:", BOLD) + "\n";
        for (const auto& a : result.fields_added)
            out += "  " + paint("+", GREEN) + " " + paint(a.field, BOLD) + " = " +
                   a.details.value_or("(default)") + "\n";
    }
    if (!result.fields_removed.empty()) {
        out += "\n" + paint("Fields removed:", BOLD) + "\n";
        for (const auto& r : result.fields_removed)
            out += "  " + paint("-", RED) + " " + paint(r.field, BOLD) + " (" + r.reason + ")\n";
    }
    if (!result.fields_renamed.empty()) {
        out += "\n" + paint("Fields renamed:", BOLD) + "\n";
        for (const auto& r : result.fields_renamed)
            out += "  " + paint(r.from, DIM) + " " + arrow + " " + paint(r.to, BOLD) + " " +
                   paint("(v" + r.version + ")", DIM) + "\n";
    }
    if (result.backup_path)
        out += "\n" + paint("Backup created", DIM) + ": " + printable(result.backup_path->string()) + "\n";
    return out;
}

}  // namespace karvo::cfg
