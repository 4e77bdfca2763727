// The whole command line: typed model, help, version and usage errors.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cli/parse.hpp"
#include "cli/tree.hpp"

namespace karvo::cli {
namespace {

// Runs whole command lines through the parser and checks both outcomes it can give: a typed Cli,
// or a ParseExit with a status and the text to print. words splits a line into arguments, which go
// to parse_ok when they should parse and to parse_exit when they should end in help, a version or
// a usage error. Both helpers record a failure on the wrong outcome and still return a value. On
// success, as<T> picks the expected command out of the nested variants. Splitting is on whitespace
// alone, without shell quoting, so a table line cannot give an argument that is empty or holds a
// space.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Expects a successful parse and hands over the Cli. An exit is reported with its status, the
// arguments and the printed text, so a failing table case can be understood from the log alone.
Cli parse_ok(const std::vector<std::string>& args) {
    auto r = parse_args(args, "karvo");
    if (auto* e = std::get_if<ParseExit>(&r)) {
        ADD_FAILURE() << "unexpected exit " << e->status << " for '" << ::testing::PrintToString(args) << "':\n"
                      << e->text;
        // ADD_FAILURE does not leave the function, so some Cli has to be returned. A bare setup
        // command is not what the callers look for, so their as<T> then throws instead of checking
        // made-up values.
        return Cli{false, false, Commands{Commands::Setup{}}};
    }
    // Moving the result makes std::get yield an rvalue, so the Cli is moved out of the local
    // variant and not copied.
    return std::get<Cli>(std::move(r));
}

// The counterpart of parse_ok: expects help, a version or a usage error and returns a copy of that
// exit.
ParseExit parse_exit(const std::vector<std::string>& args) {
    auto r = parse_args(args, "karvo");
    if (auto* e = std::get_if<ParseExit>(&r)) return *e;
    ADD_FAILURE() << "parsed, expected an exit: " << ::testing::PrintToString(args);
    // Status -1 matches neither 0 nor 2, the statuses the tests expect, so comparing it fails too.
    return {-1, ""};
}

// Returns a reference into the given Commands, so the Cli that owns it must outlive the result.
// The tests therefore keep the parsed Cli in a named variable, or use it within the call it was
// passed to.
template <typename T>
const T& as(const Commands& c) {
    const T* p = std::get_if<T>(&c.command);
    // A throw is needed because ASSERT macros work only in functions returning void. It ends the
    // whole test, so the later cases of a table do not run after a wrong variant.
    if (!p) throw std::runtime_error("wrong variant");
    return *p;
}

using Strings = std::vector<std::string>;

// One command line and the checks for its typed result. A function per case lets the cases look at
// different command types within a single table.
struct ModelCase {
    const char* line;
    std::function<void(const Cli&)> check;
};

TEST(CliModel, CommandLinesGiveTheirTypedValues) {
    const ModelCase cases[] = {
        {"check", [](const Cli& c) {
             auto& v = as<Commands::Check>(c.command);
             // An absent option stays an empty optional, which the model keeps apart from a list
             // that was given.
             EXPECT_FALSE(v.role.has_value());
             EXPECT_FALSE(v.ports);
             EXPECT_FALSE(v.json);
         }},
        {"check -r validator,prover -r rpc -p --json", [](const Cli& c) {
             auto& v = as<Commands::Check>(c.command);
             // Commas split one value and a repeated -r appends to the list: "validator,prover"
             // gives two roles and the later "rpc" becomes the third, in the order written.
             EXPECT_EQ(v.role, (Strings{"validator", "prover", "rpc"}));
             EXPECT_TRUE(v.ports && v.json);
         }},
        {"check --role=validator,prover --role client", [](const Cli& c) {
             EXPECT_EQ(as<Commands::Check>(c.command).role, (Strings{"validator", "prover", "client"}));
         }},
        {"install", [](const Cli& c) {
             auto& v = as<Commands::Install>(c.command);
             // The method has a default of "binary" when -m is absent. The parser takes any text
             // here: "install --method foo" below parses and yields "foo".
             EXPECT_EQ(v.method, "binary");
             EXPECT_FALSE(v.cuda || v.yes);
         }},
        {"install -m source --cuda -y", [](const Cli& c) {
             auto& v = as<Commands::Install>(c.command);
             EXPECT_EQ(v.method, "source");
             EXPECT_TRUE(v.cuda && v.yes);
         }},
        {"install --method foo", [](const Cli& c) { EXPECT_EQ(as<Commands::Install>(c.command).method, "foo"); }},
        {"configure", [](const Cli& c) {
             auto& v = as<Commands::Configure>(c.command);
             EXPECT_FALSE(v.node_id.has_value());
             EXPECT_FALSE(v.list);
         }},
        {"configure node1 -l", [](const Cli& c) {
             auto& v = as<Commands::Configure>(c.command);
             EXPECT_EQ(v.node_id, "node1");
             EXPECT_TRUE(v.list);
         }},
        {"start", [](const Cli& c) { EXPECT_FALSE(as<Commands::Start>(c.command).node_id.has_value()); }},
        {"stop a b c", [](const Cli& c) { EXPECT_EQ(as<Commands::Stop>(c.command).node_id, (Strings{"a", "b", "c"})); }},
        {"restart north", [](const Cli& c) { EXPECT_EQ(as<Commands::Restart>(c.command).node_id, (Strings{"north"})); }},
        {"health node1 node2 --json", [](const Cli& c) {
             auto& v = as<Commands::Health>(c.command);
             EXPECT_EQ(v.node_id, (Strings{"node1", "node2"}));
             EXPECT_TRUE(v.json);
         }},
        {"status -d --json", [](const Cli& c) {
             auto& v = as<Commands::Status>(c.command);
             EXPECT_TRUE(v.detailed && v.json);
         }},
        {"logs node1", [](const Cli& c) {
             auto& v = as<Commands::Logs>(c.command);
             EXPECT_EQ(v.node_id, "node1");
             // 100 is the default line count, the same number that the help text of logs shows.
             EXPECT_EQ(v.lines, 100u);
             EXPECT_FALSE(v.follow);
         }},
        {"logs node1 -l 20 -f", [](const Cli& c) {
             auto& v = as<Commands::Logs>(c.command);
             EXPECT_EQ(v.lines, 20u);
             EXPECT_TRUE(v.follow);
         }},
        {"logs node1 --lines=+5", [](const Cli& c) { EXPECT_EQ(as<Commands::Logs>(c.command).lines, 5u); }},
        {"logs node1 -l18446744073709551615", [](const Cli& c) {
             // The value may be attached to the short flag. This one is 2^64 - 1, the largest that
             // fits; one more is among the usage errors in CliExit.
             EXPECT_EQ(as<Commands::Logs>(c.command).lines, UINT64_MAX);
         }},
        {"uninstall", [](const Cli& c) {
             auto& v = as<Commands::Uninstall>(c.command);
             EXPECT_FALSE(v.purge || v.yes);
         }},
        {"uninstall --yes --purge", [](const Cli& c) {
             auto& v = as<Commands::Uninstall>(c.command);
             EXPECT_TRUE(v.purge && v.yes);
         }},
        {"rollback", [](const Cli& c) {
             auto& v = as<Commands::Rollback>(c.command).args;
             EXPECT_FALSE(v.component.has_value());
             EXPECT_FALSE(v.list);
         }},
        {"rollback lunoros -l", [](const Cli& c) {
             auto& v = as<Commands::Rollback>(c.command).args;
             EXPECT_EQ(v.component, "lunoros");
             EXPECT_TRUE(v.list);
         }},
        {"keys import node-1 /tmp/keys", [](const Cli& c) {
             // Each nested level is a struct whose command member is a variant, hence the repeated
             // .command: the first is the keys group, the second the variant holding Import.
             auto& v = std::get<KeysCommands::Import>(as<Commands::Keys>(c.command).command.command);
             EXPECT_EQ(v.node_id, "node-1");
             EXPECT_EQ(v.path, "/tmp/keys");
         }},
        {"security audit --json", [](const Cli& c) {
             auto& s = as<Commands::Security>(c.command).command;
             EXPECT_TRUE(std::get<SecurityCommands::Audit>(s.command).json);
         }},
        {"security check", [](const Cli& c) {
             auto& s = as<Commands::Security>(c.command).command;
             EXPECT_FALSE(std::get<SecurityCommands::Check>(s.command).json);
         }},
        {"security hardening status --json", [](const Cli& c) {
             auto& s = as<Commands::Security>(c.command).command;
             // Hardening is a group inside the security group, so one more level has to be opened
             // before Status is reached.
             auto& h = std::get<SecurityCommands::Hardening>(s.command).command;
             EXPECT_TRUE(std::get<HardeningCommands::Status>(h.command).json);
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        // The temporary Cli lives until the end of this full expression, so references taken
        // inside the check stay valid while it runs.
        tc.check(parse_ok(words(tc.line)));
    }
}

TEST(CliModel, UpdateSubcommandsAndFlagsAreDistinct) {
    // The same flag name can belong to update itself or to its self sub-command. self_only, check
    // and force are the flags of update; sub_force is the one of self. "update --force self" sets
    // force alone, while "update self --force" sets sub_force alone.
    struct UpdateCase {
        const char* line;
        int variant;  // -1: no sub-command; else index into UpdateCommands
        bool self_only, check, force, sub_force;
    };
    const UpdateCase cases[] = {
        {"update", -1, false, false, false, false},
        {"update --self-only --check --force", -1, true, true, true, false},
        {"update --check", -1, false, true, false, false},
        {"update check", 0, false, false, false, false},
        {"update self", 1, false, false, false, false},
        {"update self --force", 1, false, false, false, true},
        {"update --force self", 1, false, false, true, false},
        {"update --check list", 3, false, true, false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        auto cli = parse_ok(words(tc.line));
        auto& u = as<Commands::Update>(cli.command).args;
        EXPECT_EQ(u.self_only, tc.self_only);
        EXPECT_EQ(u.check, tc.check);
        EXPECT_EQ(u.force, tc.force);
        if (tc.variant < 0) {
            EXPECT_FALSE(u.command.has_value());
            // Without a sub-command there is nothing further to look at, and the optional must not
            // be dereferenced below.
            continue;
        }
        ASSERT_TRUE(u.command.has_value());
        // index() is the position in the variant, so reordering the alternatives of UpdateCommands
        // changes these numbers: check is 0, self is 1 and list is 3.
        EXPECT_EQ(static_cast<int>(u.command->command.index()), tc.variant);
        // The other sub-commands have no force flag to compare; "update list --force" is a usage
        // error.
        if (auto* s = std::get_if<UpdateCommands::SelfUpdate>(&u.command->command)) {
            EXPECT_EQ(s->force, tc.sub_force);
        }
    }
    auto comp = parse_ok(words("update component lunoros"));
    auto& c = std::get<UpdateCommands::Component>(as<Commands::Update>(comp.command).args.command->command);
    EXPECT_EQ(c.name, "lunoros");
}

TEST(CliModel, UpdateTakesATargetVersion) {
    // Pair upgrades and fleet rolling updates run these on other hosts.
    auto self = parse_ok(words("update self --version 1.4.2 --force"));
    auto& s = std::get<UpdateCommands::SelfUpdate>(as<Commands::Update>(self.command).args.command->command);
    EXPECT_EQ(s.version, "1.4.2");
    EXPECT_TRUE(s.force);
    auto top = parse_ok(words("update --version=2.0.0"));
    // Within update, --version takes a value and means the target version, so it no longer prints
    // the program's own.
    EXPECT_EQ(as<Commands::Update>(top.command).args.version, "2.0.0");
    // The short -V keeps its global meaning under update and still ends the parse with status 0.
    auto v = parse_exit(words("update -V"));
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.text, "karvo 0.1.0\n");
}

TEST(CliModel, GlobalFlagsAtAnyDepth) {
    // The expected pair is verbose first, quiet second. The flags may stand before or after the
    // sub-command, at either side of several levels, and both may be set together.
    const std::pair<const char*, std::pair<bool, bool>> cases[] = {
        {"status", {false, false}},
        {"-v status", {true, false}},
        {"status -v", {true, false}},
        {"-v -q status", {true, true}},
        {"status --quiet --verbose", {true, true}},
        {"-q status -v", {true, true}},
        {"backup schedule status -q", {false, true}},
        {"ha init -m a -s b -n n -r master --verbose", {true, false}},
        {"-v ha init -m a -s b -n n -r master -v 10.0.0.9", {true, false}},
    };
    for (const auto& [line, flags] : cases) {
        SCOPED_TRACE(line);
        auto cli = parse_ok(words(line));
        EXPECT_EQ(cli.verbose, flags.first);
        EXPECT_EQ(cli.quiet, flags.second);
    }
    // The -v of `ha init` is its own --vip.
    auto cli = parse_ok(words("ha init -m a -s b -n n -r master -v 10.0.0.9"));
    // The -v is taken by the innermost command that defines it. In the last table line the first
    // -v stands before ha and sets verbose, while the second goes to init as its address.
    EXPECT_FALSE(cli.verbose);
    auto& init = std::get<ha::HaCommands::Init>(as<Commands::Ha>(cli.command).command.command);
    EXPECT_EQ(init.vip, "10.0.0.9");
}

// One command line with the exit status and a piece of text it must print. Only the piece is
// pinned, so other wording around it can change without breaking the case.
struct ExitCase {
    const char* line;
    int status;
    const char* fragment;  // expected within the printed text
};

// Help and version requests end with status 0, usage errors with 2. An empty line gives no
// arguments at all and counts as a usage error, although "karvo help" with the command list does
// not.
TEST(CliExit, HelpVersionAndUsageErrors) {
    const ExitCase cases[] = {
        {"", 2, "Usage: karvo [OPTIONS] <COMMAND>"},
        {"--help", 0, "Unified installer and launcher for the LUNOR/VAREK Network\n"},
        {"--help", 0, "Print help (see a summary with '-h')"},
        {"-h", 0, "Karvo: LUNOR/VAREK Network Installer & Launcher\n"},
        {"-h", 0, "Print help (see more with '--help')"},
        {"help", 0, "Commands:\n  check"},
        {"help logs", 0, "Usage: karvo logs [OPTIONS] <NODE_ID>"},
        {"help help", 0,
         "Print this message or the help of the given subcommand(s)\n\nUsage: karvo help [COMMAND]...\n\n"
         "Arguments:\n  [COMMAND]...  Print help for the subcommand(s)\n"},
        {"update help help", 0, "\n\nUsage: karvo update help [COMMAND]...\n"},
        {"backup schedule help help", 0, "Usage: karvo backup schedule help [COMMAND]...\n"},
        {"help help logs", 2, "error: unrecognized subcommand 'help'"},
        {"help logs help", 2, "error: unrecognized subcommand 'help'"},
        {"--version", 0, "karvo 0.1.0\n"},
        {"-V", 0, "karvo 0.1.0\n"},
        {"status --version", 0, "karvo 0.1.0\n"},
        {"backup schedule setup -V", 0, "karvo 0.1.0\n"},
        {"-v", 2, "'karvo' requires a subcommand but one was not provided"},
        {"stat", 2, "error: unrecognized subcommand 'stat'"},
        {"keys", 2, "Commands:\n  generate"},
        {"keys -v", 2, "'karvo keys' requires a subcommand but one was not provided"},
        {"keys generate", 2, "the following required arguments were not provided:\n  <NODE_ID>"},
        {"keys import node-1 --path /tmp", 2, "unexpected argument '--path' found"},
        {"keys export node-1", 2, "<OUTPUT>"},
        {"security hardening", 2, "Commands:\n  status"},
        {"setup --list", 2, "unexpected argument '--list' found\n\nUsage: karvo setup [OPTIONS]"},
        {"configure node1 node2", 2, "unexpected argument 'node2' found"},
        {"logs", 2, "Usage: karvo logs [OPTIONS] <NODE_ID>"},
        {"logs node1 -l abc", 2, "invalid value 'abc' for '--lines <LINES>': invalid digit found in string"},
        {"logs node1 --lines=", 2, "cannot parse integer from empty string"},
        {"logs node1 -l 18446744073709551616", 2, "number too large to fit in target type"},
        {"logs node1 -l", 2, "a value is required for '--lines <LINES>' but none was supplied"},
        {"check -j", 2, "unexpected argument '-j' found"},
        {"check --json=yes", 2, "unexpected value 'yes' for '--json' found"},
        {"check --jso", 2, "unexpected argument '--jso' found"},
        {"status --json --json", 2, "cannot be used multiple times"},
        {"update list --force", 2, "unexpected argument '--force' found"},
        {"update component", 2, "<NAME>"},
        {"update component a b", 2, "unexpected argument 'b' found"},
        {"rollback a b", 2, "unexpected argument 'b' found"},
        {"uninstall -p", 2, "unexpected argument '-p' found"},
        {"monitor", 2, "Usage: karvo monitor [OPTIONS] <COMMAND>"},
        {"ha init -m a -s b", 2, "--node <NODE>\n  --role <ROLE>"},
        {"ha", 2, "Commands:\n  init"},
        {"cfg template render t -v", 2, "a value is required for '--var <VAR>'"},
        {"cfg template render t --var plain", 2, "invalid KEY=VALUE: no `=` found in `plain`"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        auto e = parse_exit(words(tc.line));
        EXPECT_EQ(e.status, tc.status);
        // The whole text is streamed on failure, since a missing fragment alone would not show
        // what was printed.
        EXPECT_NE(e.text.find(tc.fragment), std::string::npos) << e.text;
        // rfind with position 0 is a starts-with test. Usage errors must also show a usage line,
        // except where the expected fragment is a command list or the line is empty; the empty
        // line has its usage text checked by its own fragment.
        if (tc.status == 2 && std::string(tc.fragment).rfind("Commands", 0) != 0 && *tc.line) {
            EXPECT_NE(e.text.find("Usage: karvo"), std::string::npos) << e.text;
        }
    }
}

TEST(CliHelp, RootListsTheCommandsInOrder) {
    auto e = parse_exit({"--help"});
    // Order matters here: this is the sequence in which the root help must list the commands.
    const char* order[] = {"check", "install", "setup", "configure", "start", "stop", "restart", "status",
                           "logs", "health", "update", "rollback", "monitor", "backup", "keys", "fleet",
                           "network", "diagnostics", "security", "cfg", "ha", "uninstall", "help"};
    size_t pos = e.text.find("Commands:");
    ASSERT_NE(pos, std::string::npos);
    for (const char* name : order) {
        // The newline, the two-space indent and the trailing space tie the match to a list entry,
        // so "ha" is not found inside a longer name or a description.
        size_t next = e.text.find("\n  " + std::string(name) + " ", pos);
        ASSERT_NE(next, std::string::npos) << name;
        // The next search starts just after this entry's newline. A name listed earlier than its
        // place in the array is therefore not found, and the ASSERT above stops the test.
        pos = next + 1;
    }
    EXPECT_NE(e.text.find("  -v, --verbose  Enable verbose output\n"), std::string::npos) << e.text;
    // The two extra spaces after --quiet line its description up with that of the longer
    // --verbose, so the column layout is pinned as well.
    EXPECT_NE(e.text.find("  -q, --quiet    Suppress all output except errors\n"), std::string::npos);
}

TEST(CliHelp, EverySubcommandListsTheGlobalFlagsAndDefaults) {
    auto e = parse_exit(words("logs --help"));
    // The default is part of the description, so changing it in the model alone makes this check
    // fail.
    EXPECT_NE(e.text.find("-l, --lines <LINES>  Number of lines to show [default: 100]"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("-v, --verbose"), std::string::npos);
    EXPECT_NE(e.text.find("-q, --quiet"), std::string::npos);
    // Where a command owns -v, the global flag is listed by its long name only.
    auto h = parse_exit(words("ha init --help"));
    EXPECT_NE(h.text.find("-v, --vip <VIP>"), std::string::npos) << h.text;
    // Six spaces stand where "  -v, " would be, which keeps the long names in one column.
    EXPECT_NE(h.text.find("      --verbose"), std::string::npos) << h.text;
    auto ha = parse_exit(words("ha --help"));
    EXPECT_EQ(ha.text.find("notify"), std::string::npos) << "hidden sub-command listed";
    // Hidden means left out of the list only: the sub-command is still recognised and has its own
    // help.
    EXPECT_EQ(parse_exit(words("ha notify --help")).status, 0);
}

}  // namespace
}  // namespace karvo::cli
