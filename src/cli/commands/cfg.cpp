/*
 * Turns a parsed cfg command into calls on the cfg library and prints the text that comes back.
 * dispatch_cfg picks a handler by the alternative the variant holds, with a second visit for the
 * profile and template groups, and passes the command's fields on as plain arguments. The handlers
 * share no state: each obtains its result first and formats it afterwards, so an exception from a
 * lookup or a load leaves standard output untouched. Styling is passed to the text formatters
 * alone; the JSON ones take no such flag.
 */
#include "cli/commands/cfg.hpp"

#include "base/error.hpp"
#include "base/output_file.hpp"
#include "base/overloaded.hpp"
#include "cfg/migrate.hpp"
#include "cfg/profiles.hpp"
#include "cfg/schema.hpp"
#include "cfg/templates.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

// Answers for standard output alone. cfg_template_render asks separately about the stream that
// carries its confirmation when it writes a file.
bool styled() { return ui::styling_enabled(ui::Stream::Stdout); }

void dispatch_profile(const cfg::ProfileCommands& p) {
    using P = cfg::ProfileCommands;
    std::visit(overloaded{
                   [](const P::List&) { cfg_profile_list(); },
                   [](const P::Apply& a) { cfg_profile_apply(a.profile, a.path); },
                   [](const P::Show& s) { cfg_profile_show(s.profile, s.json); },
               },
               p.command);
}

void dispatch_template(const cfg::TemplateCommands& t) {
    using T = cfg::TemplateCommands;
    std::visit(overloaded{
                   [](const T::List&) { cfg_template_list(); },
                   [](const T::Show& s) { cfg_template_show(s.template_name, s.json); },
                   [](const T::Render& r) { cfg_template_render(r.template_name, r.output, r.var); },
               },
               t.command);
}

}  // namespace

void dispatch_cfg(const cfg::CfgCommand& command) {
    using C = cfg::CfgCommand;
    // There is one lambda per alternative and no catch-all, so a new subcommand without its own
    // lambda fails to compile instead of being ignored.
    std::visit(overloaded{
                   [](const C::Validate& v) { cfg_validate(v.path, v.json); },
                   [](const C::Migrate& m) { cfg_migrate(m.path, m.preview); },
                   [](const C::Profile& p) { dispatch_profile(p.command); },
                   [](const C::Template& t) { dispatch_template(t.command); },
               },
               command.command);
}

void cfg_validate(const std::string& path, bool json) {
    const cfg::ValidationReport report = cfg::validate_file(path);
    ui::write_out(json ? cfg::format_report_json(report) : cfg::format_report_text(report, path, styled()));
}

void cfg_migrate(const std::string& path, bool preview) {
    const cfg::MigrationResult result = cfg::migrate_file(path, preview);
    ui::write_out(cfg::format_migration_report(result, preview, styled()));
}

void cfg_profile_list() { ui::write_out(cfg::format_profile_list(cfg::builtin_profiles(), styled())); }

void cfg_profile_show(const std::string& profile, bool json) {
    const cfg::ConfigProfile found = cfg::lookup_profile(profile);
    ui::write_out(json ? cfg::format_profile_json(found) : cfg::format_profile_text(found, styled()));
}

void cfg_profile_apply(const std::string& profile, const std::string& path) {
    // The file is dealt with before anything is printed, so an apply that throws never shows the
    // success text.
    const std::vector<std::string> changes = cfg::apply_profile_to_file(profile, path);
    ui::write_out(cfg::format_profile_applied(profile, path, changes, styled()));
}

void cfg_template_list() { ui::write_out(cfg::format_template_list(cfg::builtin_templates(), styled())); }

void cfg_template_show(const std::string& template_name, bool json) {
    const cfg::ConfigTemplate found = cfg::lookup_template(template_name);
    ui::write_out(json ? cfg::format_template_json(found) : cfg::format_template_text(found, styled()));
}

void cfg_template_render(const std::string& template_name, const std::optional<std::string>& output,
                         const std::vector<args::KeyValue>& var) {
    const cfg::TemplateValues values = cfg::values_from_pairs(var);
    const cfg::ConfigTemplate found = cfg::lookup_template(template_name);
    // Checked before rendering and before the output file is touched, so an incomplete set of
    // values leaves an existing file as it was.
    if (const auto missing = found.missing(values); !missing.empty()) {
        ui::write_out(cfg::format_missing_variables(missing, styled()));
        throw KarvoError::config("Missing required variables");
    }
    const std::string rendered = found.render(values);
    if (!output) {
        // The newline is added for standard output only; write_output_file is handed the rendered
        // text without it.
        ui::write_out(rendered + "\n");
        return;
    }
    // Chosen from the output path, and styling is then asked for this same stream, because the two
    // standard streams can differ in whether they take colour.
    const ui::Stream said_on = ui::confirmation_stream(*output);
    io_as_karvo([&] { write_output_file(*output, rendered); });
    ui::write_to(said_on, cfg::format_template_written(*output, ui::styling_enabled(said_on)));
}

}  // namespace karvo::cli
