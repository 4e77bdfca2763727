/*
 * Maintains the fleet file and runs operations over the enabled nodes in it. handle_fleet picks a
 * handler by the command's type. add, remove and init lock the file, then read or look for it,
 * save the changed fleet and hold the lock until they return. status, ping, exec and update load
 * the fleet, prepare the SSH client, contact the nodes through ssh_remote and print the outcome.
 * exec and update turn failures into an exception only after the report has been written in full.
 */
#include "cli/commands/fleet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/open_files.hpp"
#include "base/printable.hpp"
#include "fleet/config.hpp"
#include "fleet/connection.hpp"
#include "fleet/operations.hpp"
#include "fleet/report.hpp"
#include "ui/columns.hpp"
#include "ui/style.hpp"
#include "update/version.hpp"

namespace karvo::cli {

namespace {

using fleet::FleetCommands;
using fleet::FleetConfig;
using fleet::NodeConfig;

// The file commands need the path itself, for the lock as well as the save, so the default
// location is resolved here; load leaves that to load_fleet_config.
std::filesystem::path chosen(const std::optional<std::string>& path) {
    return path ? std::filesystem::path(*path) : fleet::fleet_config_path();
}

bool file_exists(const std::filesystem::path& path) {
    return io_as_karvo([&] { return path_exists(path); });
}

// Widths for ID, HOST, PORT, ROLE and ENABLED. The columns go by position, so the header and each
// node row must give their five cells in this order.
constexpr std::array<ui::Column, 5> LIST_COLUMNS = {{{20, ui::Align::Left},
                                                     {30, ui::Align::Left},
                                                     {6, ui::Align::Right},
                                                     {10, ui::Align::Left},
                                                     {10, ui::Align::Left}}};

std::string list_row(const std::vector<std::string>& cells) { return ui::table_row(LIST_COLUMNS, cells); }

FleetConfig load(const std::optional<std::string>& path) {
    return path ? fleet::parse_fleet_config(*path) : fleet::load_fleet_config();
}

// Before the first node is contacted: a missing SSH library ends the command with nothing done,
// and a thousand sessions at once must not meet the usual 1024 open files.
void prepare_contact(const FleetConfig& fleet) {
    // With no node enabled nobody is contacted, so a machine without the SSH library can still run
    // the command.
    if (fleet::enabled_nodes(fleet).empty()) return;
    fleet::load_ssh_client();
    raise_open_file_limit();
}

// A report of the operator's commands to standard output (and standard error), piece by piece:
// runs of standard output are joined up to a bound, so that a block reaches the terminal in one
// write and a node's hundred megabytes in pieces.
class ReportOut {
public:
    static constexpr std::size_t JOINED = std::size_t{64} << 10;

    void operator()(bool to_stderr, std::string_view text) {
        if (to_stderr) {
            // Joined text goes out before the piece for standard error, so the two keep their
            // order when both streams end at the same terminal.
            flush();
            ui::write_err_text(text);
            return;
        }
        // With 65000 bytes joined, a piece of 1000 would pass the bound of 65536, so the 65000 are
        // written first and the piece starts a new run. A piece of 65536 or more goes straight out
        // without being copied. Order still holds then, because whatever was pending has just been
        // flushed by this test.
        if (pending_.size() + text.size() > JOINED) flush();
        if (text.size() >= JOINED)
            ui::write_out(text);
        else
            pending_ += text;
    }
    // Writes what is joined, then fails as ui::check_stdout does when standard output did.
    void finish() {
        // No destructor flushes, so a report that ends without finish() would lose its last joined
        // run.
        flush();
        ui::check_stdout();
    }

private:
    void flush() {
        if (!pending_.empty()) ui::write_out(pending_);
        pending_.clear();
    }
    std::string pending_;
};

FleetConfig example_fleet() {
    FleetConfig config;
    config.name = "my-fleet";
    // Filled by position: id, host, port, user, a member left empty, then role. A member inserted
    // in between would shift these values, here and in fleet_add. The port stays unset, so
    // fleet_list would show the fleet's SSH port for both nodes.
    config.nodes = {NodeConfig{"node-01", "192.168.1.10", {}, {}, {}, "validator"},
                    NodeConfig{"node-02", "192.168.1.11", {}, {}, {}, "prover"}};
    return config;
}

}  // namespace

void fleet_list(const FleetCommands::List& args) {
    const FleetConfig config = load(args.config);
    if (args.json) {
        std::string text;
        try {
            // Strict: a key path that is not UTF-8 must fail, not print as something else.
            text = json_array_of(config.nodes).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::exception& e) {
            // With the strict handler, dump throws on invalid UTF-8. The text is complete before
            // it is printed, so this failure leaves no half document on standard output.
            throw KarvoError::config(std::string("JSON serialization failed: ") + e.what());
        }
        ui::write_line(text);
        return;
    }
    // The name is free text from the configuration file, so it is made printable before it reaches
    // the terminal.
    ui::write_line("Fleet: " + printable(config.name));
    ui::write_line("");
    ui::write_line(list_row({"ID", "HOST", "PORT", "ROLE", "ENABLED"}));
    std::string rule;
    // Appended in a loop because the line character takes three bytes in UTF-8, and the fill
    // constructor of std::string repeats a single char.
    for (int i = 0; i < 80; ++i) rule += "\u2500";
    ui::write_line(rule);
    for (const auto& node : config.nodes) {
        // A node without a port of its own shows the fleet's: with ssh.port at 22 and no port on
        // the node, the cell reads 22. A missing role shows as a dash.
        ui::write_line(list_row({node.id, node.host, std::to_string(node.port.value_or(config.ssh.port)),
                                 node.role.value_or("-"), node.enabled ? "yes" : "no"}));
    }
}

void fleet_add(const FleetCommands::Add& args) {
    const std::filesystem::path path = chosen(args.config);
    // Held across the read, the duplicate check and the save. Without it two adds could read the
    // same list, and the later save would drop the other's node. The flag is true here and in
    // fleet_init, where the file may be made for the first time; fleet_remove passes false because
    // it needs a file that is already there.
    const FileLock lock = fleet::lock_fleet_config(path, true);
    // A file that does not exist counts as an empty fleet, so add works without a prior init. One
    // that exists but does not parse throws here and is not overwritten.
    FleetConfig config = file_exists(path) ? fleet::parse_fleet_config(path) : FleetConfig{};
    const bool taken = std::any_of(config.nodes.begin(), config.nodes.end(),
                                   [&](const NodeConfig& n) { return n.id == args.id; });
    // Ids are compared exactly, case included. The throw comes before the list changes, so the
    // file stays as it was.
    if (taken) throw KarvoError::config("Node '" + args.id + "' already exists");
    config.nodes.push_back(NodeConfig{args.id, args.host, args.port, args.user, {}, args.role});
    fleet::save_fleet_config(config, path);
    ui::write_line("Added node '" + args.id + "' to fleet");
}

void fleet_remove(const FleetCommands::Remove& args) {
    const std::filesystem::path path = chosen(args.config);
    const FileLock lock = fleet::lock_fleet_config(path, false);
    FleetConfig config = fleet::parse_fleet_config(path);
    const auto it = std::find_if(config.nodes.begin(), config.nodes.end(),
                                 [&](const NodeConfig& n) { return n.id == args.id; });
    if (it == config.nodes.end()) throw KarvoError::config("Node '" + args.id + "' not found");
    // One entry is erased, the first with this id; fleet_add refuses a second node under an id
    // already in use.
    config.nodes.erase(it);
    fleet::save_fleet_config(config, path);
    ui::write_line("Removed node '" + args.id + "' from fleet");
}

void fleet_init(const FleetCommands::Init& args) {
    const std::filesystem::path path = chosen(args.output);
    // Looked for under the lock, as a change reads its file: a `fleet add` beside it must not write
    // between the look and the save.
    const FleetConfig example = example_fleet();
    // Rendered before the lock makes any folder: a text that cannot be written leaves nothing.
    (void)example.to_toml();
    const FileLock lock = fleet::lock_fleet_config(path, true);
    // Refusing here keeps init from replacing a fleet the operator has already filled in.
    if (file_exists(path)) throw KarvoError::config("Configuration already exists at " + path.string());
    fleet::save_fleet_config(example, path);
    ui::write_line("Created fleet configuration at: " + path.string());
    ui::write_line("");
    ui::write_line("Edit the file to add your nodes, then use:");
    ui::write_line("  karvo fleet ping    # Check connectivity");
    ui::write_line("  karvo fleet status  # View fleet status");
}

void fleet_status(const FleetCommands::Status& args) {
    const FleetConfig fleet = load(args.config);
    prepare_contact(fleet);
    const fleet::FleetStatus status = fleet::get_fleet_status(fleet, fleet::ssh_remote());
    if (args.json)
        ui::write_document(to_pretty_json(status.to_json()) + "\n");
    else
        ui::write_document(fleet::render_dashboard(status) + "\n");
}

void fleet_ping(const FleetCommands::Ping& args) {
    const FleetConfig fleet = load(args.config);
    prepare_contact(fleet);
    // With --json, standard output carries the document alone.
    const std::string announce =
        fmt::format("Checking connectivity to {} nodes...\n", fleet::enabled_nodes(fleet).size());
    if (args.json)
        ui::write_err_text(announce);
    else
        ui::write_out(announce);
    const std::vector<fleet::PingResult> results = fleet::ping_nodes(fleet, fleet::ssh_remote());
    if (args.json)
        ui::write_document(to_pretty_json(json_array_of(results)) + "\n");
    else
        ui::write_document(fleet::render_ping(results));
}

void fleet_exec(const FleetCommands::Exec& args) {
    const FleetConfig fleet = load(args.config);
    prepare_contact(fleet);
    const std::vector<NodeConfig> nodes = fleet::enabled_nodes(fleet);
    // The run's reading of known_hosts goes with its Remote, before the report takes memory.
    const std::vector<fleet::OperationResult> results =
        args.parallel ? fleet::execute_parallel(nodes, fleet.ssh, args.command, fleet::ssh_remote())
                      : fleet::execute_sequential(nodes, fleet.ssh, args.command, fleet::ssh_remote());
    ReportOut out;
    if (args.json) {
        // The JSON document goes to standard output alone. The text form can send pieces to either
        // stream, so it is given the ReportOut itself.
        fleet::write_results_json(results, [&](std::string_view text) { out(false, text); });
        out(false, "\n");
    } else {
        // Passed by reference: a copy would join text in its own buffer, and out.finish() below
        // would never write it.
        fleet::write_exec(results, std::ref(out));
    }
    // Comes before the failed nodes are counted, so the report is complete and a failed standard
    // output is reported ahead of failed nodes.
    out.finish();
    const std::size_t failed = fleet::failed_nodes(results).size();
    // Three failures among ten results read "3 of 10 node(s) failed". With no enabled nodes and so
    // no results, the command succeeds.
    if (failed > 0) throw ChainedError(fmt::format("{} of {} node(s) failed", failed, results.size()));
}

void fleet_update(const FleetCommands::Update& args) {
    const FleetConfig fleet = load(args.config);
    // Both refusals come before anything is printed or any node contacted: the version travels
    // inside the remote command line.
    update::parse_target_version(args.version);
    const std::vector<NodeConfig> nodes = fleet::enabled_nodes(fleet);
    // The rolling settings are checked only if there is a node to update, so an empty fleet is not
    // refused over settings it does not use.
    if (!nodes.empty()) fleet::check_rolling_update_settings(fleet.rolling_update);
    prepare_contact(fleet);
    const std::string announce = "Starting rolling update to version " + args.version + "...\n";
    if (args.json)
        ui::write_err_text(announce);
    else
        ui::write_out(announce);
    // Kept whole, because update_failure judges the run together with the nodes that were meant to
    // be updated, not by the results alone.
    const fleet::RollingUpdate update = fleet::rolling_update(fleet, args.version, args.skip_health, fleet::ssh_remote());
    const std::vector<fleet::OperationResult>& results = update.results;
    ReportOut out;
    // Fixes the stream to standard output, which carries both forms of this report.
    const auto text = [&](std::string_view piece) { out(false, piece); };
    if (args.json) {
        fleet::write_results_json(results, text);
        out(false, "\n");
    } else {
        fleet::write_update(results, text);
    }
    out.finish();
    if (const auto failure = fleet::update_failure(update, nodes)) throw ChainedError(*failure);
}

void handle_fleet(const fleet::FleetCommands& command) {
    std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            // T has const and the reference stripped; without that, none of these comparisons
            // would match. The last branch takes any type not named before it, so a new command
            // needs its own branch above the final else.
            if constexpr (std::is_same_v<T, FleetCommands::List>)
                fleet_list(c);
            else if constexpr (std::is_same_v<T, FleetCommands::Add>)
                fleet_add(c);
            else if constexpr (std::is_same_v<T, FleetCommands::Remove>)
                fleet_remove(c);
            else if constexpr (std::is_same_v<T, FleetCommands::Init>)
                fleet_init(c);
            else if constexpr (std::is_same_v<T, FleetCommands::Status>)
                fleet_status(c);
            else if constexpr (std::is_same_v<T, FleetCommands::Ping>)
                fleet_ping(c);
            else if constexpr (std::is_same_v<T, FleetCommands::Exec>)
                fleet_exec(c);
            else
                fleet_update(c);
        },
        command.command);
}

}  // namespace karvo::cli
