#include "cli/commands/cfg.hpp"

#include "base/overloaded.hpp"
#include "cfg/migrate.hpp"
#include "cfg/schema.hpp"
#include "cli/commands/not_built.hpp"
#include "ui/style.hpp"

namespace karvo::cli {

namespace {

void dispatch_profile(const cfg::ProfileCommands& p) {
    using P = cfg::ProfileCommands;
    std::visit(overloaded{
                   [](const P::List&) { not_built("cfg profile list"); },
                   [](const P::Apply&) { not_built("cfg profile apply"); },
                   [](const P::Show&) { not_built("cfg profile show"); },
               },
               p.command);
}

void dispatch_template(const cfg::TemplateCommands& t) {
    using T = cfg::TemplateCommands;
    std::visit(overloaded{
                   [](const T::List&) { not_built("cfg template list"); },
                   [](const T::Show&) { not_built("cfg template show"); },
                   [](const T::Render&) { not_built("cfg template render"); },
               },
               t.command);
}

}  // namespace

void dispatch_cfg(const cfg::CfgCommand& command) {
    using C = cfg::CfgCommand;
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
    ui::write_out(json ? cfg::format_report_json(report)
                       : cfg::format_report_text(report, path, ui::styling_enabled(ui::Stream::Stdout)));
}

void cfg_migrate(const std::string& path, bool preview) {
    const cfg::MigrationResult result = cfg::migrate_file(path, preview);
    ui::write_out(cfg::format_migration_report(result, preview, ui::styling_enabled(ui::Stream::Stdout)));
}

}  // namespace karvo::cli
