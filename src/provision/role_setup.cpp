/*
 * Runs the follow-up dialogues for a developer workspace and for an archive node, and does the
 * work the first one leads to. setup_developer_environment collects its answers, then passes the
 * workspace to clone_repositories and setup_tindle_ide in that order. Both run git on the
 * operator's terminal through clone, with the address from repository_base_url. setup_archive_node
 * asks and prints, and changes nothing on disk. A missing answer to a text or selection prompt
 * ends the dialogue with a KarvoError.
 */
#include "provision/role_setup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/atomic_write.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/printable.hpp"
#include "base/process.hpp"
#include "config/settings.hpp"
#include "provision/wizard.hpp"
#include "ui/output.hpp"
#include "ui/prompt.hpp"
#include "ui/style.hpp"

namespace karvo::provision {

namespace {

namespace stdfs = std::filesystem;
namespace settings = config::settings;

// The error_code overload doesn't throw: a path that cannot be examined counts as absent, and so
// does a link whose target is gone.
bool path_exists(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(p, ec);
}

// `git clone --depth 1 <base>/<name>.git` in `dir`, on the operator's terminal. Throws IoError when
// git cannot start (the folder missing included).
bool clone(const std::string& base, std::string_view name, const stdfs::path& dir) {
    const std::string url = base + "/" + std::string(name) + ".git";
    return run_inherit({.argv = {"git", "clone", "--depth", "1", url}, .cwd = dir.string()}).success();
}

// Turns the operator's choice into repository names; the first three options stand for fixed sets,
// the last asks about the repositories one by one.
std::vector<std::string_view> choose_repositories() {
    const std::string core = fmt::format("Core repos only ({})", fmt::join(settings::CORE_REPOS, ", "));
    // The order of the labels is tied to the case numbers of the switch below: moving one without
    // the other would clone a different set than the one shown.
    const std::vector<std::string> labels = {core, "Frontend repos (design, wallet, governor, vistrel, etc.)",
                                             "All repositories", "Select specific repos"};
    auto choice = ui::prompt_select("Which repositories to clone?", labels);
    if (!choice) throw KarvoError::other("No option selected");
    switch (*choice) {
        case 0:
            return {settings::CORE_REPOS.begin(), settings::CORE_REPOS.end()};
        case 1:
            return {settings::FRONTEND_REPOS.begin(), settings::FRONTEND_REPOS.end()};
        case 2:
            return {settings::MAKER_REPOS.begin(), settings::MAKER_REPOS.end()};
        default:
            break;
    }
    ui::empty_line();
    ui::print_list_item("Available repos", "Select which to clone (space to toggle)");
    std::vector<std::string_view> kept;
    for (std::string_view name : settings::MAKER_REPOS) {
        if (ui::confirm_default_no("Clone " + std::string(name) + "?")) kept.push_back(name);
    }
    // Choosing nothing ends the setup here, before the workspace folder is made.
    if (kept.empty()) throw KarvoError::other("No repositories selected");
    return kept;
}

// Clones the names one after another into the workspace. A clone that fails, or a git that cannot
// start, is reported and the loop goes on; a workspace that cannot be made ends the setup.
void clone_repositories(const stdfs::path& workspace, const std::vector<std::string_view>& names) {
    ui::print_section("Cloning Repositories");
    try {
        make_directories(workspace);
    } catch (const IoError& e) {
        throw KarvoError::other("Failed to create workspace directory: " + e.message());
    }
    // Resolved once for the whole run, so a refused override throws before the first clone and not
    // once per repository.
    const std::string base = repository_base_url();
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name(names[i]);
        const std::string counter = fmt::format("[{}/{}] ", i + 1, n);
        // The name alone decides, whatever stands there: a second run leaves existing folders
        // untouched and clones the ones still missing.
        if (path_exists(workspace / name)) {
            ui::print_warning(counter + name + " already exists, skipping");
            continue;
        }
        ui::print_step(counter + "Cloning " + name + "...");
        try {
            if (clone(base, name, workspace)) {
                ui::print_success("Cloned " + name);
            } else {
                ui::print_error("Failed to clone " + name);
            }
        } catch (const IoError& e) {
            ui::print_error("Error cloning " + name + ": " + e.message());
        }
    }
    ui::print_success("Repositories cloned to " + workspace.string());
}

}  // namespace

std::string repository_base_url() {
    // A variable that is set but empty is not the same as an unset one: it is refused below
    // instead of falling back to the built-in address.
    const auto override_value = env_var(settings::REPOSITORY_BASE_URL_ENV);
    if (!override_value) return std::string(settings::REPOSITORY_BASE_URL);
    if (override_value->empty() || override_value->front() == '-') {
        throw KarvoError::config(std::string(settings::REPOSITORY_BASE_URL_ENV) +
                                 " is not a repository address: " + debug_quote(*override_value));
    }
    return *override_value;
}

// Bash knows no escape inside single quotes, so a quote in the text closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'. Other characters, `$` and spaces among
// them, pass unchanged and stay literal; an empty text gives ''.
std::string bash_single_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

std::string tindle_start_script(const stdfs::path& tindle_dir) {
    // Absolute, so the script works from wherever it is started.
    std::error_code ec;
    // Where the absolute path cannot be worked out, the path as given is used, and the script then
    // depends on the folder it is started from.
    stdfs::path dir = stdfs::absolute(tindle_dir, ec);
    if (ec) dir = tindle_dir;
    // Normalizing drops parts such as `.` and `..` by text alone, without looking at the disk. The
    // folder is quoted because it comes from what the operator typed and may hold spaces or
    // quotes.
    return "#!/bin/bash\n# Start Tindle IDE\ncd " + bash_single_quote(dir.lexically_normal().native()) +
           "\nnpm run dev\n";
}

// The steps differ in what a failure means: without the clone there is nothing to set up, so that
// throws, while a failed dependency install gives a warning and the start script is still written.
void setup_tindle_ide(const stdfs::path& workspace) {
    ui::print_section("Setting up Tindle IDE");
    const stdfs::path tindle = workspace / std::string(settings::TINDLE_REPO);
    if (!path_exists(tindle)) {
        ui::print_warning("karvo-tindle not found in workspace");
        ui::print_list_item("Cloning", "karvo-tindle for IDE setup");
        // Stays false both when git reports a failure and when it cannot start, so the two end in
        // the same error.
        bool cloned = false;
        try {
            cloned = clone(repository_base_url(), settings::TINDLE_REPO, workspace);
        } catch (const IoError&) {
        }
        if (!cloned) throw KarvoError::other("Failed to clone karvo-tindle");
    }

    ui::print_step("Installing Tindle IDE dependencies...");
    // As with the clone, an npm that cannot start counts as a failed install.
    bool installed = false;
    try {
        installed =
            run_inherit({.argv = {"npm", "ci", "--legacy-peer-deps"}, .cwd = tindle.string()}).success();
    } catch (const IoError&) {
    }
    if (installed) {
        ui::print_success("Dependencies installed");
    } else {
        ui::print_warning("npm install failed - you may need to run it manually");
    }

    const stdfs::path script = workspace / "start-tindle.sh";
    try {
        write_file_atomic(script, tindle_start_script(tindle), 0755);
    } catch (const IoError& e) {
        // The script is a convenience; what follows says whether one is there.
        ui::print_warning("Could not write " + script.string() + ": " + e.message());
    }
    // A script left by an earlier run is enough to go on after a failed write; with none there,
    // the setup ends with the error of this stat, taken before another call can change errno. The
    // chmod after it is best effort and makes such an older script executable too.
    struct stat st {};
    if (::stat(script.c_str(), &st) != 0) throw KarvoError::io(IoError::last_os_error());
    (void)::chmod(script.c_str(), 0755);

    ui::print_success("Tindle IDE ready!");
    ui::print_list_item("Start with", script.string());
    ui::print_list_item("Or run", "npm run dev in karvo-tindle directory");
}

void setup_developer_environment() {
    ui::print_header("Developer Environment Setup");
    ui::empty_line();
    ui::print_list_item("Dev Setup", "Configure your local development environment");
    ui::empty_line();

    // Without a known home folder the suggestion becomes ./lunor-varek, relative to where karvo
    // was started.
    const stdfs::path home = home_dir().value_or(".");
    auto answer =
        ui::prompt_text("Workspace directory for repos", utf8_lossy((home / "lunor-varek").native()));
    if (!answer) throw KarvoError::other("No workspace directory provided");
    const stdfs::path workspace(*answer);

    std::vector<std::string_view> names;
    const bool cloning = ui::confirm("Clone Lunor/Varek repositories?");
    // The questions come before the work: leaving at one of them, or selecting no repository, ends
    // the setup with nothing made or cloned.
    if (cloning) names = choose_repositories();
    const bool tindle = ui::confirm("Set up Tindle IDE for contract development?");

    // Cloning goes first so that a Tindle repository among the chosen ones is already in the
    // workspace when setup_tindle_ide looks for it, and isn't cloned a second time.
    if (cloning) clone_repositories(workspace, names);
    if (tindle) setup_tindle_ide(workspace);
    ui::print_success("Developer environment configured!");
}

// The port goes into the printed lines and is not stored; saying no to the explorer leads straight
// to the closing message.
void setup_archive_node() {
    ui::print_header("Archive Node Setup");
    ui::empty_line();
    ui::print_list_item("Archive Setup", "Configure optional components");
    ui::empty_line();
    if (ui::confirm("Enable block explorer (Vistrel) on this node?")) {
        auto answer = ui::prompt_text("Vistrel web UI port", "3001");
        if (!answer) throw KarvoError::other("No port provided");
        // An answer that parse_port_answer doesn't accept is replaced by 3001 without asking
        // again; the lines below show the port that was settled on.
        const std::string port = std::to_string(parse_port_answer(*answer).value_or(3001));
        ui::print_section("Setting up Vistrel");
        ui::print_list_item("Vistrel", "Will run on port " + port);
        ui::print_list_item("Access", "http://localhost:" + port);
        ui::print_success("Vistrel will be configured during install");
        ui::print_list_item("Note", "Run 'karvo install' to download and set up the vistrel");
    }
    ui::print_success("Archive node configured!");
}

}  // namespace karvo::provision
