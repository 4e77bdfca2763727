// The command groups that the subsystems declare: command lines into their typed models, the
// refusals their declarations imply, their help listings and the KEY=VALUE values.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "backup/cli.hpp"
#include "cfg/cli.hpp"
#include "args/key_value.hpp"
#include "args/parser.hpp"
#include "diagnostics/cli.hpp"
#include "fleet/cli.hpp"
#include "ha/cli.hpp"
#include "monitor/cli.hpp"
#include "network/cli.hpp"
#include "security/cli.hpp"

// A namespace of its own: the parser's names brought in below stay here when the tests are compiled
// in a batch.
namespace karvo::cli_groups_test {
namespace {

using args::Arg;
using args::Command;
using args::KeyValue;
using args::Matches;
using args::ParseExit;
using Strings = std::vector<std::string>;

// Splits at blanks; text between single quotes stays one word ('0 2 * * *').
Strings words(const std::string& line) {
    Strings out;
    std::string w;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) out.push_back(w);
            w.clear();
            any = false;
        } else {
            w += c;
            any = true;
        }
    }
    if (any) out.push_back(w);
    return out;
}

// Attached the way the top-level tree attaches a group: name first, the group's builder, then the
// group settings.
template <typename Builder>
Command group(std::string name, Builder build) {
    Command c(std::move(name));
    build(c);
    c.require_subcommand().help_when_empty();
    return c;
}

Command test_root() {
    Command root("karvo");
    root.add(Arg::flag("verbose", 'v', "verbose", "Enable verbose output").global());
    root.add(group("ha", ha::add_ha_subcommands));
    root.add(group("fleet", fleet::build_fleet_subcommands));
    Command security("security");
    security.add(group("firewall", security::build_firewall_subcommands));
    security.add(group("cert", security::build_cert_subcommands));
    security.add(group("keys", security::build_key_security_subcommands));
    security.require_subcommand().help_when_empty();
    root.add(std::move(security));
    root.add(group("backup", backup::build_backup_subcommands));
    root.add(group("monitor", monitor::build_monitor_command));
    root.add(group("diagnostics", diagnostics::build_diagnostics_subcommands));
    root.add(group("network", network::build_network_subcommands));
    root.add(group("cfg", cfg::build_cfg_command));
    root.require_subcommand().help_when_empty();
    return root;
}

std::variant<Matches, ParseExit> parse_line(const std::string& line) {
    return args::parse(test_root(), words(line), "karvo");
}

ParseExit exit_of(const std::string& line) {
    auto r = parse_line(line);
    if (auto* e = std::get_if<ParseExit>(&r)) return *e;
    ADD_FAILURE() << "parsed, expected an exit: " << line;
    return {-1, ""};
}

// Parses `line` and converts the matches of its group command (the first word, or the first two
// below `security`).
template <typename Model>
std::optional<Model> convert(const std::string& line, Model (*from_matches)(Matches&)) {
    auto r = parse_line(line);
    if (auto* e = std::get_if<ParseExit>(&r)) {
        ADD_FAILURE() << "unexpected exit " << e->status << ":\n" << e->text;
        return std::nullopt;
    }
    Matches* level = std::get<Matches>(r).subcommand();
    if (words(line).front() == "security") level = level->subcommand();
    try {
        return from_matches(*level);
    } catch (const args::ConversionError& e) {
        ADD_FAILURE() << "conversion failed: " << e.message;
        return std::nullopt;
    }
}

template <typename Model>
struct Case {
    const char* line;
    Model expected;
};

template <typename Model>
void expect_models(const std::vector<Case<Model>>& cases, Model (*from_matches)(Matches&)) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = convert(c.line, from_matches);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == c.expected) << "variant index " << got->command.index() << ", expected "
                                        << c.expected.command.index();
    }
}

TEST(CliGroups, HaCommandLines) {
    using H = ha::HaCommands;
    expect_models<H>(
        {
            {"ha init -m a -s b -n n -r master", {H::Init{"a", "b", std::nullopt, "n", "master"}}},
            // -v is init's own --vip; elsewhere it stays the global verbose flag.
            {"ha init -m a -s b -v 10.0.0.9 -n n -r slave", {H::Init{"a", "b", "10.0.0.9", "n", "slave"}}},
            {"ha init --verbose -r x -n n -s b -m a", {H::Init{"a", "b", std::nullopt, "n", "x"}}},
            {"ha status", {H::Status{std::nullopt, false}}},
            {"ha status -c /tmp/ha.toml --json -v", {H::Status{"/tmp/ha.toml", true}}},
            {"ha failover --force", {H::Failover{std::nullopt, true}}},
            {"ha promote --config=p.toml", {H::Promote{"p.toml"}}},
            {"ha demote", {H::Demote{}}},
            {"ha start -c s.toml", {H::Start{"s.toml"}}},
            {"ha stop -v", {H::Stop{}}},
            {"ha sync --full", {H::Sync{std::nullopt, true}}},
            {"ha test-failover --json", {H::TestFailover{std::nullopt, true}}},
            {"ha heartbeat", {H::Heartbeat{std::nullopt, std::nullopt}}},
            {"ha heartbeat -i 0", {H::Heartbeat{0, std::nullopt}}},
            {"ha heartbeat -t 18446744073709551615 --interval +250", {H::Heartbeat{250, UINT64_MAX}}},
            {"ha upgrade 1.2.3 --json", {H::Upgrade{"1.2.3", std::nullopt, true}}},
            {"ha upgrade --json 1.2.3", {H::Upgrade{"1.2.3", std::nullopt, true}}},
            {"ha notify master", {H::Notify{"master"}}},
            {"ha notify anything-else", {H::Notify{"anything-else"}}},
        },
        ha::ha_commands_from_matches);
}

TEST(CliGroups, FleetCommandLines) {
    using F = fleet::FleetCommands;
    expect_models<F>(
        {
            {"fleet status", {F::Status{std::nullopt, false}}},
            {"fleet list -c f.toml --json", {F::List{"f.toml", true}}},
            // -p is --parallel under exec and --port under add.
            {"fleet exec 'uptime -p' -p", {F::Exec{"uptime -p", std::nullopt, true, false}}},
            {"fleet update 2.0 --skip-health --json", {F::Update{"2.0", std::nullopt, true, true}}},
            {"fleet add n h", {F::Add{"n", "h", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
            {"fleet add n h -p 0 -u root -r prover -c f.toml", {F::Add{"n", "h", 0, "root", "prover", "f.toml"}}},
            {"fleet add n h --port 65535", {F::Add{"n", "h", 65535, std::nullopt, std::nullopt, std::nullopt}}},
            {"fleet remove n", {F::Remove{"n", std::nullopt}}},
            {"fleet ping --json", {F::Ping{std::nullopt, true}}},
            {"fleet init -o out.toml", {F::Init{"out.toml"}}},
        },
        fleet::fleet_commands_from_matches);
}

TEST(CliGroups, SecurityCommandLines) {
    using W = security::FirewallCommands;
    expect_models<W>(
        {
            {"security firewall status --json", {W::Status{true}}},
            {"security firewall enable", {W::Enable{}}},
            {"security firewall disable", {W::Disable{}}},
            {"security firewall allow 8080", {W::Allow{8080, "tcp", std::nullopt}}},
            {"security firewall allow 22 -p TCP --from 10.0.0.0/8", {W::Allow{22, "TCP", "10.0.0.0/8"}}},
            {"security firewall delete 22", {W::Delete{22, "tcp"}}},
            {"security firewall delete 53 --protocol udp", {W::Delete{53, "udp"}}},
            {"security firewall configure", {W::Configure{3030, 4030, 4130, 4131, 9100}}},
            {"security firewall configure --rest-lunor 1 --rest-varek 2 --p2p-lunor 3 --p2p-varek 4 --metrics 5",
             {W::Configure{1, 2, 3, 4, 5}}},
        },
        security::firewall_commands_from_matches);

    using C = security::CertCommands;
    expect_models<C>(
        {
            {"security cert list", {C::List{false}}},
            {"security cert generate web", {C::Generate{"web", {}, 365}}},
            {"security cert generate web -s a.example --san 10.0.0.5 -s a,b -d 0",
             {C::Generate{"web", {"a.example", "10.0.0.5", "a,b"}, 0}}},
            {"security cert generate web --days 4294967295", {C::Generate{"web", {}, 4294967295u}}},
            {"security cert renew web", {C::Renew{"web", {}}}},
            {"security cert renew web -s x", {C::Renew{"web", {"x"}}}},
            {"security cert delete web", {C::Delete{"web"}}},
        },
        security::cert_commands_from_matches);

    using K = security::KeySecurityCommands;
    expect_models<K>(
        {
            {"security keys list n1 --json", {K::List{"n1", true}}},
            {"security keys backup n1", {K::Backup{"n1"}}},
            {"security keys backups n1", {K::Backups{"n1", false}}},
            {"security keys rotate n1 VALIDATOR", {K::Rotate{"n1", "VALIDATOR"}}},
            {"security keys fix-permissions n1", {K::FixPermissions{"n1"}}},
        },
        security::key_security_commands_from_matches);
}

TEST(CliGroups, BackupCommandLines) {
    using B = backup::BackupCommands;
    using S = backup::ScheduleCommands;
    const auto none = std::nullopt;
    expect_models<B>(
        {
            {"backup create", {B::Create{"full", none, none, false}}},
            {"backup create -b keys -e", {B::Create{"keys", none, none, true}}},
            {"backup create --backup-type bogus -n n1 -d s3://bucket", {B::Create{"bogus", "n1", "s3://bucket", false}}},
            {"backup list -n n1", {B::List{"n1", none}}},
            {"backup restore id1 -n n1 -d /b", {B::Restore{"id1", "n1", "/b"}}},
            {"backup preview id1", {B::Preview{"id1", none, none}}},
            {"backup verify", {B::Verify{none, none, none}}},
            {"backup verify id1 -d /b", {B::Verify{"id1", none, "/b"}}},
            {"backup delete id1", {B::Delete{"id1", none, none}}},
            {"backup schedule setup '0 2 * * *' -e", {B::Schedule{{S::Setup{"0 2 * * *", none, none, true}}}}},
            {"backup schedule setup @daily -n n1 -d /b", {B::Schedule{{S::Setup{"@daily", "n1", "/b", false}}}}},
            {"backup schedule remove", {B::Schedule{{S::Remove{}}}}},
            {"backup schedule status", {B::Schedule{{S::Status{}}}}},
            {"backup generate-key", {B::GenerateKey{none}}},
            {"backup generate-key -o /keys", {B::GenerateKey{"/keys"}}},
        },
        backup::backup_commands_from_matches);
}

TEST(CliGroups, MonitorCommandLines) {
    using M = monitor::MonitorCommand;
    expect_models<M>(
        {
            {"monitor start", {M::Start{std::nullopt, std::nullopt}}},
            {"monitor start -p 9200 -n validator-1", {M::Start{9200, "validator-1"}}},
            {"monitor metrics", {M::Metrics{"default", false}}},
            {"monitor alerts node-7 --json", {M::Alerts{"node-7", true}}},
            {"monitor alert-test", {M::AlertTest{}}},
            {"monitor dashboard -o dash.json", {M::Dashboard{"default", "dash.json"}}},
            {"monitor health", {M::Health{"default", false}}},
        },
        monitor::parse_monitor_command);
}

TEST(CliGroups, DiagnosticsCommandLines) {
    using D = diagnostics::DiagnosticsCommands;
    expect_models<D>(
        {
            {"diagnostics run", {D::Run{std::nullopt, false}}},
            {"diagnostics check -n n1 --json", {D::Check{"n1", true}}},
            {"diagnostics bundle", {D::Bundle{std::nullopt, std::nullopt}}},
            {"diagnostics bundle -n n1 -o /out", {D::Bundle{"n1", "/out"}}},
            {"diagnostics logs n", {D::Logs{"n", 24, false}}},
            // -h is --hours here.
            {"diagnostics logs n -h 48 --json", {D::Logs{"n", 48, true}}},
            {"diagnostics logs n --hours +5", {D::Logs{"n", 5, false}}},
            {"diagnostics system --json", {D::System{true}}},
        },
        diagnostics::diagnostics_commands_from_matches);
}

TEST(CliGroups, NetworkCommandLines) {
    using N = network::NetworkCommands;
    using P = network::PeersCommands;
    expect_models<N>(
        {
            {"network diagnostics", {N::Diagnostics{std::nullopt, false}}},
            {"network diagnostics -p 4030 --json", {N::Diagnostics{4030, true}}},
            {"network peers list", {N::Peers{{P::List{std::nullopt, false}}}}},
            {"network peers count -p 4030", {N::Peers{{P::Count{4030}}}}},
            {"network peers connect 1.2.3.4:4130", {N::Peers{{P::Connect{"1.2.3.4:4130", std::nullopt}}}}},
            {"network peers disconnect 1.2.3.4:4130 --port 0", {N::Peers{{P::Disconnect{"1.2.3.4:4130", 0}}}}},
            {"network ping example.org:443", {N::Ping{"example.org:443"}}},
            {"network ports", {N::Ports{std::nullopt, false}}},
            {"network ports -r prover --json", {N::Ports{"prover", true}}},
            {"network sync -p 3031", {N::Sync{3031, false}}},
            {"network external-ip", {N::ExternalIp{}}},
            {"network local-ip", {N::LocalIp{}}},
        },
        network::network_commands_from_matches);
}

TEST(CliGroups, CfgCommandLines) {
    using G = cfg::CfgCommand;
    using P = cfg::ProfileCommands;
    using T = cfg::TemplateCommands;
    expect_models<G>(
        {
            {"cfg validate node.toml --json", {G::Validate{"node.toml", true}}},
            {"cfg migrate node.toml", {G::Migrate{"node.toml", false}}},
            {"cfg migrate node.toml --preview", {G::Migrate{"node.toml", true}}},
            {"cfg profile list", {G::Profile{{P::List{}}}}},
            {"cfg profile apply production node.toml", {G::Profile{{P::Apply{"production", "node.toml"}}}}},
            {"cfg profile show prover --json", {G::Profile{{P::Show{"prover", true}}}}},
            {"cfg template list", {G::Template{{T::List{}}}}},
            {"cfg template show fleet", {G::Template{{T::Show{"fleet", false}}}}},
            {"cfg template render t", {G::Template{{T::Render{"t", std::nullopt, {}}}}}},
            // -v is render's own --var; repeated keys stay separate pairs, in order.
            {"cfg template render t -v a=1 -v b=2 --var a=3 -o out.toml --verbose",
             {G::Template{{T::Render{"t", "out.toml", {{"a", "1"}, {"b", "2"}, {"a", "3"}}}}}}},
            {"cfg template render t --var=url=a=b -v =x -v k=",
             {G::Template{{T::Render{"t", std::nullopt, {{"url", "a=b"}, {"", "x"}, {"k", ""}}}}}}},
        },
        cfg::cfg_command_from_matches);
}

TEST(CliGroups, RefusedCommandLines) {
    struct Refusal {
        const char* line;
        const char* message_part;  // a part of the parser's message
    };
    const Refusal cases[] = {
        {"ha init -m a -s b -n n", "--role <ROLE>"},
        {"ha init -m a -s b -n n -r x -v", "--vip <VIP>"},
        {"ha heartbeat -i -1", "--interval <INTERVAL>"},
        {"ha heartbeat -i 1.5", "invalid value '1.5'"},
        {"ha heartbeat -t 18446744073709551616", "invalid value '18446744073709551616'"},
        {"ha upgrade", "<VERSION>"},
        {"ha upgrade 1 2", "'2'"},
        {"ha status -c a -c b", "cannot be used multiple times"},
        {"ha stop --config x", "--config"},
        {"fleet add n", "<HOST>"},
        {"fleet add n h -p 70000", "invalid value '70000'"},
        {"fleet exec uptime now", "'now'"},
        {"fleet init -c x", "-c"},
        {"fleet status --json=1", "--json"},
        {"security firewall allow 70000", "invalid value '70000'"},
        {"security firewall allow", "<PORT>"},
        {"security firewall configure --metrics 65536", "invalid value '65536'"},
        {"security cert generate web -d -1", "--days <DAYS>"},
        {"security cert generate web -d 4294967296", "invalid value '4294967296'"},
        {"security cert renew web --days 3", "--days"},
        {"security keys rotate n1", "<KEY_TYPE>"},
        {"backup create --type full", "--type"},
        {"backup restore", "<BACKUP_ID>"},
        {"backup schedule setup", "<CRON>"},
        {"monitor start --port 70000", "invalid value '70000'"},
        {"monitor alert-test x", "'x'"},
        {"diagnostics logs --hours 12", "<NODE_ID>"},
        {"diagnostics logs n -h abc", "invalid value 'abc'"},
        {"network peers count -p 70000", "invalid value '70000'"},
        {"network ping", "<ADDRESS>"},
        {"network external-ip --json", "--json"},
        {"cfg profile apply production", "<PATH>"},
        {"cfg template render t --var plain", "invalid KEY=VALUE: no `=` found in `plain`"},
        {"cfg template render t -v", "--var <VAR>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto e = exit_of(c.line);
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(e.text.find(c.message_part), std::string::npos) << e.text;
    }
}

// The names of the "Commands:" section of a help text, in order.
Strings listed_commands(const std::string& help) {
    Strings names;
    auto at = help.find("Commands:\n");
    if (at == std::string::npos) return names;
    std::istringstream in(help.substr(at + 10));
    for (std::string line; std::getline(in, line) && !line.empty();) {
        std::istringstream row(line);
        std::string name;
        row >> name;
        names.push_back(name);
    }
    return names;
}

TEST(CliGroups, GroupsListTheirSubcommandsInOrderAndNeedOne) {
    struct Listing {
        const char* line;
        Strings names;
    };
    const Listing cases[] = {
        {"ha", {"init", "status", "failover", "promote", "demote", "start", "stop", "sync", "test-failover",
                "heartbeat", "upgrade", "help"}},
        {"fleet", {"status", "list", "exec", "update", "add", "remove", "ping", "init", "help"}},
        {"security firewall", {"status", "enable", "disable", "allow", "delete", "configure", "help"}},
        {"security cert", {"list", "generate", "renew", "delete", "help"}},
        {"security keys", {"list", "backup", "backups", "rotate", "fix-permissions", "help"}},
        {"backup",
         {"create", "list", "restore", "preview", "verify", "delete", "schedule", "generate-key", "help"}},
        {"backup schedule", {"setup", "remove", "status", "help"}},
        {"monitor", {"start", "metrics", "alerts", "alert-test", "dashboard", "health", "help"}},
        {"diagnostics", {"run", "check", "bundle", "logs", "system", "help"}},
        {"network", {"diagnostics", "peers", "ping", "ports", "sync", "external-ip", "local-ip", "help"}},
        {"network peers", {"list", "count", "connect", "disconnect", "help"}},
        {"cfg", {"validate", "migrate", "profile", "template", "help"}},
        {"cfg profile", {"list", "apply", "show", "help"}},
        {"cfg template", {"list", "show", "render", "help"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto e = exit_of(c.line);
        EXPECT_EQ(e.status, 2);
        EXPECT_EQ(listed_commands(e.text), c.names) << e.text;
        // Given only a flag, the group asks for a sub-command instead of showing its help.
        auto flagged = exit_of(std::string(c.line) + " --verbose");
        EXPECT_EQ(flagged.status, 2);
        EXPECT_NE(flagged.text.find("requires a subcommand"), std::string::npos) << flagged.text;
    }
}

TEST(CliGroups, HelpShowsTheDeclaredTexts) {
    struct HelpCase {
        const char* line;
        Strings parts;  // each must appear in the help
    };
    const HelpCase cases[] = {
        {"ha --help", {"Show HA status", "Zero-downtime upgrade of both nodes"}},
        // Hidden from the listing, yet its own help is there.
        {"ha notify --help", {"Handle keepalived notification (internal)", "<EVENT>", "Event type (master, backup, fault)"}},
        {"ha init --help", {"-v, --vip <VIP>", "Virtual IP address", "-m, --master <MASTER>", "Role of this node (master or slave)"}},
        {"ha heartbeat --help", {"-i, --interval <INTERVAL>", "Heartbeat interval in milliseconds"}},
        {"fleet exec --help", {"-p, --parallel", "Execute in parallel (default: sequential)", "<COMMAND>"}},
        {"security firewall configure --help",
         {"--rest-lunor <REST_LUNOR>", "LUNOR REST API port [default: 3030]", "Metrics port [default: 9100]"}},
        {"security firewall allow --help", {"-p, --protocol <PROTOCOL>", "Protocol (tcp, udp, any) [default: tcp]",
                                             "--from <FROM>", "Restrict to source IP/range"}},
        {"security cert generate --help",
         {"-s, --san <SAN>...", "Subject alternative names", "Validity in days [default: 365]"}},
        {"backup schedule setup --help", {"Cron expression (e.g., \"0 2 * * *\" for daily at 2 AM)", "Encrypt backups"}},
        {"backup create --help",
         {"-b, --backup-type <BACKUP_TYPE>", "Type of backup: full, incremental, config, keys [default: full]"}},
        {"monitor start --help", {"Port for the metrics endpoint (default: 9100)"}},
        {"monitor metrics --help", {"Node ID to show metrics for [default: default]", "\n      --json\n"}},
        {"diagnostics logs --help", {"-h, --hours <HOURS>", "Time period in hours [default: 24]", "--help"}},
        {"network peers --help", {"List connected peers\n\nUsage: karvo network peers"}},
        {"cfg template render --help", {"-v, --var <VAR>...", "Variables in key=value format"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto e = exit_of(c.line);
        EXPECT_EQ(e.status, 0);
        for (const auto& part : c.parts) EXPECT_NE(e.text.find(part), std::string::npos) << part << "\n" << e.text;
    }
}

// The conversions guard their pairing with the declarations: matches the parser would not produce
// are refused with the model's own texts.
TEST(CliGroups, ConversionRefusesMatchesItCannotFill) {
    using Convert = std::function<void(Matches&)>;
    const std::pair<const char*, Convert> groups[] = {
        {"ha", [](Matches& m) { ha::ha_commands_from_matches(m); }},
        {"fleet", [](Matches& m) { fleet::fleet_commands_from_matches(m); }},
        {"firewall", [](Matches& m) { security::firewall_commands_from_matches(m); }},
        {"cert", [](Matches& m) { security::cert_commands_from_matches(m); }},
        {"keys", [](Matches& m) { security::key_security_commands_from_matches(m); }},
        {"backup", [](Matches& m) { backup::backup_commands_from_matches(m); }},
        {"monitor", [](Matches& m) { monitor::parse_monitor_command(m); }},
        {"diagnostics", [](Matches& m) { diagnostics::diagnostics_commands_from_matches(m); }},
        {"network", [](Matches& m) { network::network_commands_from_matches(m); }},
        {"peers", [](Matches& m) { network::peers_commands_from_matches(m); }},
        {"cfg", [](Matches& m) { cfg::cfg_command_from_matches(m); }},
    };
    auto message_of = [](const Convert& convert, Matches& m) -> std::string {
        try {
            convert(m);
        } catch (const args::ConversionError& e) {
            return e.message;
        }
        return "(converted)";
    };
    for (const auto& [name, convert] : groups) {
        SCOPED_TRACE(name);
        Matches empty;
        EXPECT_EQ(message_of(convert, empty), "a subcommand is required but one was not provided");
        Matches unknown;
        unknown.set_subcommand("bogus", std::make_unique<Matches>());
        EXPECT_EQ(message_of(convert, unknown), "the subcommand 'bogus' wasn't recognized");
    }

    // The first missing field in model order is the one named.
    struct Missing {
        const char* name;
        Convert convert;
        std::function<std::unique_ptr<Matches>()> sub;
        const char* sub_name;
        const char* id;
    };
    auto with = [](std::vector<std::pair<std::string, args::Value>> values) {
        return [values] {
            auto m = std::make_unique<Matches>();
            for (const auto& [id, v] : values) m->push(id, v);
            return m;
        };
    };
    const Missing missing[] = {
        {"ha", groups[0].second, with({{"master", std::string("a")}}), "init", "slave"},
        {"monitor", groups[6].second, with({}), "metrics", "node_id"},
        {"monitor", groups[6].second, with({{"node_id", std::string("n")}}), "health", "json"},
        {"diagnostics", groups[7].second, with({{"node_id", std::string("n")}}), "logs", "hours"},
        {"backup", groups[5].second, with({}), "schedule", nullptr},
        {"cfg", groups[10].second, with({{"template", std::string("t")}}), "template", nullptr},
    };
    for (const auto& c : missing) {
        SCOPED_TRACE(std::string(c.name) + " " + c.sub_name);
        Matches m;
        m.set_subcommand(c.sub_name, c.sub());
        std::string expected = c.id ? std::string("the following required argument was not provided: ") + c.id
                                    : std::string("a subcommand is required but one was not provided");
        EXPECT_EQ(message_of(c.convert, m), expected);
    }
}

TEST(CliGroups, KeyValueSplitsAtTheFirstEquals) {
    const std::pair<const char*, KeyValue> pairs[] = {
        {"region=eu-west", {"region", "eu-west"}},
        {"url=a=b", {"url", "a=b"}},
        {"=x", {"", "x"}},
        {"k=", {"k", ""}},
        {"=", {"", ""}},
        {" key = value ", {" key ", " value "}},
    };
    for (const auto& [text, expected] : pairs) {
        SCOPED_TRACE(text);
        auto r = args::parse_key_value(text);
        ASSERT_TRUE(std::holds_alternative<KeyValue>(r));
        EXPECT_EQ(std::get<KeyValue>(r), expected);
    }
    for (const char* text : {"plain", ""}) {
        auto r = args::parse_key_value(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_EQ(std::get<std::string>(r), std::string("invalid KEY=VALUE: no `=` found in `") + text + "`");
    }
    // As a value parser it yields pair values and passes the refusal on.
    auto parser = args::key_value_parser();
    EXPECT_EQ(std::get<KeyValue>(std::get<args::Value>(parser("a=b"))), (KeyValue{"a", "b"}));
    EXPECT_EQ(std::get<std::string>(parser("ab")), "invalid KEY=VALUE: no `=` found in `ab`");
}

}  // namespace
}  // namespace karvo::cli_groups_test
