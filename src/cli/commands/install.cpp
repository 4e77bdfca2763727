/*
 * Turns the typed method into one of two install paths, prints a summary, asks for consent and
 * hands the work to the provision functions. Only the source path reads the git base and installs
 * prerequisites; the binary path goes straight to the components. Nothing is caught here, so an
 * exception from a step leaves before "Installation complete!" is printed.
 */
#include "cli/commands/install.hpp"

#include "provision/install/binary.hpp"
#include "provision/install/prerequisites.hpp"
#include "provision/install/source.hpp"
#include "ui/output.hpp"
#include "ui/prompt.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

enum class Method { Binary, Source };

// Matches without regard to ASCII case: "SRC" becomes "src" and gives Source. Other text, the
// empty string included, draws a warning that quotes it as typed and falls back to Binary.
Method resolve_method(const std::string& typed) {
    std::string lower = typed;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "binary" || lower == "bin") return Method::Binary;
    if (lower == "source" || lower == "src") return Method::Source;
    ui::print_warning("Unknown method '" + typed + "', defaulting to binary installation");
    return Method::Binary;
}

}  // namespace

void run_install(const std::string& method_text, bool cuda, bool yes) {
    ui::print_header("Karvo Installation");
    const Method method = resolve_method(method_text);
    ui::print_kv("Installation method",
                 method == Method::Binary ? "pre-built binaries" : "building from source");
    ui::print_kv("CUDA support", cuda ? "yes" : "no");
    ui::write_line("");
    ui::print_step("Components to install:");
    ui::write_line("  - ossinet (unified network binary)");
    ui::write_line("  - lunoros (Lunor chain node)");
    ui::write_line("  - varekos (Varek chain node)");
    ui::write_line("");

    if (!yes) {
        if (!ui::confirm_plain("Proceed with installation?")) {
            ui::print_step("Installation cancelled");
            // A refusal is a normal return, not an error, and comes before any provision call.
            return;
        }
        ui::write_line("");
    }

    if (method == Method::Source) {
        provision::source_git_base();  // a bad setting stops the build before anything runs
        ui::print_step("Installing prerequisites...");
        // `cuda` matters only here and in the summary; neither install call below takes it.
        provision::install_prerequisites(cuda);
        ui::print_success("Prerequisites installed");
        ui::write_line("");
    }

    ui::print_step("Installing components...");
    if (method == Method::Binary)
        provision::install_binaries();
    else
        provision::install_from_source();

    ui::write_line("");
    ui::print_success("Installation complete!");
    ui::write_line("");
    ui::print_section("Next steps");
    ui::write_line("  1. Run 'karvo setup' to configure your node");
    ui::write_line("  2. Run 'karvo start' to start services");
    ui::write_line("  3. Run 'karvo status' to check node status");
}

}  // namespace karvo::cli
