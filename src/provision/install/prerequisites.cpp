/*
 * Installs system packages through apt, the CUDA toolkit on request and the Rust toolchain.
 * install_prerequisites sets the order: package lists are refreshed before the installs that
 * depend on them, and Rust comes last, on hosts outside the Debian family too. What the host
 * already has is found out by time-limited probes, while a failing install command ends in a
 * KarvoError. Failures of the optional packages and of updating an existing Rust are logged
 * instead, and the run goes on.
 */
#include "provision/install/prerequisites.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/probe.hpp"
#include "base/process.hpp"
#include "base/temporary.hpp"
#include "base/text.hpp"
#include "config/settings.hpp"
#include "provision/install/steps.hpp"
#include "ui/output.hpp"

namespace karvo::provision {

namespace {

using steps::run_as_root;
using steps::run_program;
using steps::stderr_of;

constexpr std::string_view kPrerequisitesLog = "karvo_install::prerequisites";

// Whether the program starts and exits 0; a program that is missing is a no, and so is one that
// hangs or floods (said: it is there, and its no is not an absence).
bool probe(std::vector<std::string> argv) {
    const auto o = run_probe({.argv = std::move(argv), .timeout = QUERY_LIMIT}, kPrerequisitesLog);
    return o && o->status.success();
}

std::vector<std::string> words(std::initializer_list<std::string_view> head,
                               std::span<const std::string_view> tail) {
    std::vector<std::string> argv(head.begin(), head.end());
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
}

// A download by curl: `options`, then the limits karvo's own downloads have (http::Options: 30 s to
// connect, a minute without a byte, half an hour in all), then the file and the URL. A server that
// stalls ends the step, never the whole run's progress.
std::vector<std::string> curl_download(std::initializer_list<std::string_view> options,
                                       const std::string& file, const std::string& url) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const http::Options limits;
    std::vector<std::string> argv(options.begin(), options.end());
    // The options carry the program itself, "curl", as the first argument, so they have to lead.
    // curl is given plain seconds, hence the casts. With a stall limit of a minute, --speed-limit
    // 1 and --speed-time 60 make it give up once less than one byte a second has arrived for 60
    // seconds.
    argv.insert(
        argv.end(),
        {"--connect-timeout", std::to_string(duration_cast<seconds>(limits.connect_timeout).count()),
         "--speed-limit", "1", "--speed-time", std::to_string(limits.stall_timeout.count()), "--max-time",
         std::to_string(duration_cast<seconds>(limits.max_time).count()), "-o", file, url});
    return argv;
}

}  // namespace

bool is_debian_family() {
    struct stat st {};
    // The file is looked for first, as that starts no process; an apt-get that answers is enough
    // for a system without the file.
    if (::stat(DEBIAN_VERSION_FILE, &st) == 0) return true;
    return probe({"apt-get", "--version"});
}

bool has_nvidia_gpu() {
    // The exit status is not looked at, just the output, lowercased so that "NVIDIA Corporation"
    // matches. When lspci gives no result the answer is no, and install_cuda_toolkit then skips
    // its work even if a card is present.
    const auto o = run_probe({.argv = {"lspci"}, .timeout = QUERY_LIMIT}, kPrerequisitesLog);
    if (!o) return false;
    return ascii_lowercase(utf8_lossy(o->out)).find("nvidia") != std::string::npos;
}

bool has_nvcc() { return probe({"nvcc", "--version"}); }

std::string rustup_program() {
    // rustup's folder may not be on this process's PATH, so its usual place below the home folder
    // is tried by full path first; the bare name leaves the search to PATH.
    if (auto home = home_dir()) {
        const std::string path = *home + "/.cargo/bin/rustup";
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return path;
    }
    return "rustup";
}

void apt_update() {
    ui::print_step("Updating package lists...");
    const Output o = run_as_root({.argv = {"apt-get", "update", "-qq"}});
    if (!o.status.success()) throw KarvoError::installation("apt-get update failed: " + stderr_of(o));
}

void apt_install(std::span<const std::string_view> packages) {
    if (packages.empty()) return;
    ui::print_step(fmt::format("Installing packages: {}", fmt::join(packages, ", ")));
    // The names go into one call, and apt-get installs none of them when it cannot find one.
    // Required and optional packages therefore have to stay separate calls in
    // install_prerequisites.
    const Output o = run_as_root({.argv = words({"apt-get", "install", "-y", "-qq"}, packages)});
    if (!o.status.success()) throw KarvoError::installation("apt-get install failed: " + stderr_of(o));
    ui::print_success(fmt::format("Installed {} packages", packages.size()));
}

void install_cuda_toolkit() {
    ui::print_section("CUDA Toolkit");
    if (!has_nvidia_gpu()) {
        ui::print_warning("No NVIDIA GPU detected, skipping CUDA installation");
        return;
    }
    ui::print_step("Installing CUDA toolkit...");
    // Any failure of the distribution's packages leads to NVIDIA's repository, whether a name is
    // unknown or the download broke off. Errors thrown inside the handler leave the function.
    try {
        apt_install(CUDA_PACKAGES);
    } catch (const KarvoError& e) {
        log::debug(kPrerequisitesLog, "Distribution CUDA packages failed: " + e.message());
        ui::print_warning("Standard CUDA packages not available");
        ui::print_list_item("Alternative", "Install CUDA from NVIDIA's repository");
        ui::print_step("Setting up NVIDIA CUDA repository...");
        // A folder of our own, not a fixed name in /tmp that another user could plant before root
        // installs it.
        const TempDir dir = io_as_karvo([] { return TempDir("cuda"); });
        const std::string keyring = (dir.path() / "cuda-keyring.deb").string();
        const std::string url =
            std::string(config::settings::CUDA_REPOSITORY_URL) + std::string(CUDA_KEYRING_PATH);
        // -f makes curl exit non-zero on an HTTP error, so an error page is not handed to dpkg as
        // a package; -L follows redirects.
        if (!run_program({.argv = curl_download({"curl", "-fsSL"}, keyring, url)}).status.success())
            throw KarvoError::installation("Failed to download CUDA keyring");
        const Output dpkg = run_as_root({.argv = {"dpkg", "-i", keyring}});
        if (!dpkg.status.success())
            throw KarvoError::installation("Failed to install CUDA keyring: " + stderr_of(dpkg));
        // apt finds packages through its downloaded lists, so these must be refreshed after the
        // keyring package is in and before cuda-toolkit is asked for.
        apt_update();
        const Output apt = run_as_root({.argv = {"apt-get", "install", "-y", "cuda-toolkit"}});
        if (!apt.status.success())
            throw KarvoError::installation("Failed to install CUDA toolkit: " + stderr_of(apt));
    }
    if (has_nvcc()) {
        ui::print_success("CUDA toolkit installed successfully");
    } else {
        ui::print_warning("CUDA installed but nvcc not in PATH. You may need to add it manually.");
        ui::print_list_item("Hint", "Add to ~/.bashrc: export PATH=/usr/local/cuda/bin:$PATH");
    }
}

void install_rust_toolchain() {
    if (probe({"rustc", "--version"})) {
        ui::print_success("Rust toolchain already installed");
        ui::print_step("Updating Rust toolchain...");
        // The toolchain already there has just answered the probe, so an update that exits
        // non-zero is logged and the step still counts as done.
        const Output o = run_program({.argv = {rustup_program(), "update", "stable"}});
        if (o.status.success())
            log::debug(kPrerequisitesLog, "Rust updated successfully");
        else
            log::warn(kPrerequisitesLog, "rustup update failed, continuing anyway");
        return;
    }
    ui::print_section("Rust Toolchain");
    ui::print_step("Installing Rust via rustup...");
    // Fetched whole to a file first: in `curl | sh` the status is the shell's, so a download that
    // breaks off would pass as an installation.
    const TempDir dir = io_as_karvo([] { return TempDir("rustup"); });
    const std::string script = (dir.path() / "rustup-init.sh").string();
    const std::string url(config::settings::RUSTUP_INSTALLER_URL);
    if (!run_program({.argv = curl_download({"curl", "--proto", "=https", "--tlsv1.2", "-sSf"}, script, url)})
             .status.success())
        throw KarvoError::installation("Failed to download rustup installer");
    // Run without root, since rustup installs below the user's home by default; -y answers its
    // prompts, so the installer does not wait for input.
    const Output o =
        run_program({.argv = {"sh", script, "-y"}, .env = {{"RUSTUP_INIT_SKIP_PATH_CHECK", "yes"}}});
    if (!o.status.success()) throw KarvoError::installation("Rust installation failed: " + stderr_of(o));
    ui::print_success("Rust installed successfully");
    ui::print_list_item("Note", "Run 'source ~/.cargo/env' or restart your shell");
}

void install_prerequisites(bool cuda) {
    ui::print_header("Installing Prerequisites");
    if (is_debian_family()) {
        apt_update();
        apt_install(REQUIRED_PACKAGES);
        try {
            apt_install(OPTIONAL_PACKAGES);
        } catch (const KarvoError& e) {
            log::warn(kPrerequisitesLog, "Optional packages failed to install: " + e.message());
        }
        // An error here ends the method, so the Rust step below is not reached.
        if (cuda) install_cuda_toolkit();
    } else {
        ui::print_warning("Non-Debian system detected. Manual package installation may be required.");
        ui::print_list_item("Required packages", fmt::format("{}", fmt::join(REQUIRED_PACKAGES, ", ")));
    }
    install_rust_toolchain();
    ui::print_success("Prerequisites installation complete");
}

}  // namespace karvo::provision
