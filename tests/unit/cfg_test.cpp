// The cfg library: rule lookup, the value checks, the passes the built-in table leaves idle, the
// report texts, the migration steps and driver, the backup name, the dotted keys and value texts of
// the profiles, and the render engine of the templates on contents of its own. Whole files through the
// command are tests/e2e/test_cfg.py's.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/toml_doc.hpp"
#include "cfg/migrate.hpp"
#include "cfg/profiles.hpp"
#include "cfg/schema.hpp"
#include "cfg/templates.hpp"
#include "cfg/text.hpp"

namespace karvo::cfg {
namespace {

using toml_doc::parse;
using toml_doc::Table;
using toml_doc::Value;

// The document path is cut into segments at dots and indexes, so "nodes.instances[0].id" has four
// and fits the four of "nodes.instances.*.id".
TEST(CfgSchema, FindRuleExactThenSegmentBySegment) {
    const ConfigValidator v;
    const auto pattern_of = [&](std::string_view path) -> std::string {
        const FieldRule* r = v.find_rule(path);
        if (r == nullptr) return "-";
        // Looks for the rule by its address, not its content: the pointer has to lead into the
        // validator's own table. "-" stands for no rule, "?" for a rule from anywhere else.
        for (const auto& [pattern, rule] : v.rules())
            if (&rule == r) return pattern;
        return "?";
    };
    EXPECT_EQ(pattern_of("global.log_level"), "global.log_level");
    EXPECT_EQ(pattern_of("nodes.instances[0].id"), "nodes.instances.*.id");
    EXPECT_EQ(pattern_of("nodes.instances[12].ports.bft"), "nodes.instances.*.ports.bft");
    // "*" takes any one segment, a table key as well as an index.
    EXPECT_EQ(pattern_of("nodes.instances.main.role"), "nodes.instances.*.role");
    // An index is a segment of its own, and matches any rule segment in its place.
    EXPECT_EQ(pattern_of("nodes[0].*.id"), "nodes.instances.*.id");
    // Segment counts must be equal. Two indexes make five segments against the pattern's four, and
    // the next paths are either shorter than every rule that starts like them or, with ".x", one
    // segment longer: a rule covers neither the tables above it nor anything below it.
    EXPECT_EQ(pattern_of("nodes.instances[0][1].id"), "-");
    EXPECT_EQ(pattern_of("nodes.instances[0]"), "-");
    EXPECT_EQ(pattern_of("global"), "-");
    EXPECT_EQ(pattern_of("global.data_dir.x"), "-");
    EXPECT_EQ(pattern_of(""), "-");

    // The exact text wins over a wildcard that also matches.
    FieldRule wild;
    // The two rules differ in type only, so the type found tells which of them was chosen. The
    // wildcard is listed first, so taking the first match in the list would give the wrong one for
    // "a.b".
    wild.field_type = FieldType::Integer;
    FieldRule exact;
    exact.field_type = FieldType::Boolean;
    const ConfigValidator custom({{"a.*", wild}, {"a.b", exact}});
    EXPECT_EQ(custom.find_rule("a.b")->field_type, FieldType::Boolean);
    EXPECT_EQ(custom.find_rule("a.c")->field_type, FieldType::Integer);
}

// The issues of one value against one rule, as their texts.
std::vector<std::string> checked(const Value& value, const FieldRule& rule) {
    ValidationReport report;
    // The issues are added to the report in the order the checks run, so the lists compared below
    // pin that order as well as the texts.
    validate_value(value, "f", rule, report);
    std::vector<std::string> out;
    for (const ValidationIssue& i : report.issues) out.push_back(i.error.text());
    return out;
}

TEST(CfgSchema, ValueChecksInOrder) {
    FieldRule number;
    number.field_type = FieldType::Float;
    number.min = 0.5;
    number.max = 10;
    // Copies of the two-sided rule with one bound taken away, because the message has a form for
    // each: "0.5 to 10", ">= 0.5" and "<= 10".
    FieldRule only_min = number;
    only_min.max.reset();
    FieldRule only_max = number;
    only_max.min.reset();
    FieldRule word;
    word.allowed = std::vector<std::string>{"info", "warn"};
    word.pattern = "^[a-z]+$";
    // The bracket is never closed, so this pattern does not compile.
    FieldRule broken_pattern;
    broken_pattern.pattern = "([a-z";
    const double nan = std::nan("");

    using V = std::vector<std::string>;
    EXPECT_EQ(checked(Value(std::int64_t{3}), number), V{});  // a Float takes an integer
    EXPECT_EQ(checked(Value(0.25), number), V{"Field 'f' value '0.25' is out of range (0.5 to 10)"});
    EXPECT_EQ(checked(Value(std::int64_t{11}), number),
              V{"Field 'f' value '11' is out of range (0.5 to 10)"});
    EXPECT_EQ(checked(Value(0.0), only_min), V{"Field 'f' value '0' is out of range (>= 0.5)"});
    // Large numbers are written out in full digits, with no exponent.
    EXPECT_EQ(checked(Value(1e20), only_max),
              V{"Field 'f' value '100000000000000000000' is out of range (<= 10)"});
    // NaN is neither below nor above any bound, and no range issue is expected for it.
    EXPECT_EQ(checked(Value(nan), number), V{});
    // A wrong type is the only issue reported: the range is not checked on a value that is no
    // number.
    EXPECT_EQ(checked(Value(std::string("3")), number),
              V{"Field 'f' has invalid type: expected float, got string"});
    // The pattern runs after a failed allowed list too.
    EXPECT_EQ(checked(Value(std::string("INFO")), word),
              (V{"Field 'f' has invalid value 'INFO': Must be one of: info, warn",
                 "Field 'f' has invalid value 'INFO': Must match pattern: ^[a-z]+$"}));
    EXPECT_EQ(checked(Value(std::string("warn")), word), V{});
    // A rule whose pattern does not compile adds no issue, whatever the value. The templates
    // differ: there a given value that meets such a pattern makes the rendering fail.
    EXPECT_EQ(checked(Value(std::string("anything")), broken_pattern), V{});
}

// Builds the errors by hand to reach the texts with optional parts left out: a range with neither
// bound, a parse error without a line, a missing field without a section.
TEST(CfgSchema, RangeTextWithoutBounds) {
    const ValidationError e{ValidationError::OutOfRange{"x", "5", std::nullopt, std::nullopt}};
    EXPECT_EQ(e.text(), "Field 'x' value '5' is out of range (valid range)");
    EXPECT_EQ((ValidationError{ValidationError::ParseError{7, "bad"}}).text(), "Parse error at line 7: bad");
    EXPECT_EQ((ValidationError{ValidationError::ParseError{std::nullopt, "bad"}}).text(), "Parse error: bad");
    // In JSON the kind of error is the single key, and its fields are the object beneath it.
    EXPECT_EQ((ValidationError{ValidationError::ParseError{7, "bad"}}).to_json().dump(),
              R"({"ParseError":{"line":7,"message":"bad"}})");
    EXPECT_EQ((ValidationError{ValidationError::MissingField{"id", std::nullopt}}).text(),
              "Missing required field 'id'");
}

TEST(CfgSchema, RequiredFieldsOfPatternsWithoutWildcards) {
    // Three rules, all required: one inside a section with a default, one at the root without a
    // default, and one behind a wildcard. The last is never reported here, as the documents have
    // no nodes it could apply to.
    FieldRule required;
    required.required = true;
    required.default_value = "/srv";
    FieldRule top = required;
    top.default_value.reset();
    FieldRule wild = required;
    const ConfigValidator v({{"global.data_dir", required}, {"name", top}, {"nodes.*.id", wild}});

    // `global` is a number here, not a table, so nothing can be looked up in it; its required
    // field counts as missing, just as if the section were absent.
    const ValidationReport missing = v.validate(parse("global = 5\n"));
    ASSERT_EQ(missing.issues.size(), 2u);
    // The pattern is split at its last dot: "global.data_dir" gives field 'data_dir' in section
    // 'global', while "name" has no dot and so its text names no section.
    EXPECT_EQ(missing.issues[0].error.text(), "Missing required field 'data_dir' in section 'global'");
    // The rule's default is only offered as a suggestion; it does not make up for the missing
    // field. Without a default there is no suggestion.
    EXPECT_EQ(missing.issues[0].suggestion, "Default value: /srv");
    EXPECT_EQ(missing.issues[1].error.text(), "Missing required field 'name'");
    EXPECT_EQ(missing.issues[1].suggestion, std::nullopt);
    EXPECT_FALSE(missing.valid);
    EXPECT_EQ(missing.error_count, 2u);

    EXPECT_TRUE(v.validate(parse("name = \"n\"\n[global]\ndata_dir = \"x\"\n")).valid);
}

TEST(CfgSchema, NumberText) {
    // Whole numbers print without a fraction and without an exponent, even 1e21. The literal
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: it is rounded to ...992 before
    // number_text sees it.
    const std::vector<std::pair<double, std::string>> cases = {
        {80, "80"},
        {0.5, "0.5"},
        {1024, "1024"},
        {65535, "65535"},
        {-3, "-3"},
        {0.1, "0.1"},
        {1e21, "1000000000000000000000"},
        {9007199254740993.0, "9007199254740992"},
        {std::numeric_limits<double>::infinity(), "inf"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(number_text(value), text);
}

TEST(CfgSchema, TextReportStyledIsThePlainTextWithEscapes) {
    const ConfigValidator v;
    const ValidationReport report = v.validate(parse("[monitoring]\nprometheus_port = 80\n[x]\n"));
    const std::string plain = format_report_text(report, "n.toml", false);
    std::string styled = format_report_text(report, "n.toml", true);
    // Without this the comparison at the end would also hold for a styled report that had no
    // escapes in it.
    EXPECT_NE(styled, plain);
    EXPECT_NE(styled.find("\x1b[36m\x1b[1mConfiguration Validation\x1b[0m\n"), std::string::npos);
    EXPECT_NE(styled.find("  \x1b[31m\u2717\x1b[0m Field"), std::string::npos);
    EXPECT_NE(styled.find("    \x1b[2mSuggestion\x1b[0m: This field"), std::string::npos);
    // Cuts out each escape from its ESC byte through the next 'm', five bytes for "\x1b[36m",
    // until none is left. This relies on every escape in the report being a colour or style
    // sequence, which ends in 'm'.
    for (std::size_t at; (at = styled.find('\x1b')) != std::string::npos;)
        styled.erase(at, styled.find('m', at) - at + 1);
    EXPECT_EQ(styled, plain);
}

// ---------------------------------------------------------------------------------------------
// Migration

TEST(CfgMigrate, StepsInsertOnlyWhatIsAbsentAtTheRoot) {
    // `monitoring`, `fleet` and `backup` already stand at the root with types the steps would not
    // give them, and must stay. `thresholds` exists only inside [nested], which does not count,
    // and `security` not at all, so those two are added.
    Table doc = parse(
        "monitoring = \"kept\"\nfleet = []\nbackup = 0\nnode_instances = 7\nnodes = { old = 1 }\n"
        "debug_mode = { any = true }\n[nested]\nthresholds = 1\n");
    const std::vector<MigrationChange> one = add_monitoring_section(doc);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(std::get<MigrationChange::Added>(one[0].change).field, "thresholds");
    EXPECT_EQ(*doc.find("monitoring")->as_string(), "kept");

    // The empty `fleet` list counts as present, so the rename is the only change reported. It
    // overwrites: the table `nodes` held before gives way to the 7 of `node_instances`.
    const std::vector<MigrationChange> two = add_fleet_section(doc);
    EXPECT_EQ(two,
              (std::vector<MigrationChange>{{MigrationChange::Renamed{"node_instances", "nodes", "0.3.0"}}}));
    EXPECT_EQ(doc.find("node_instances"), nullptr);
    EXPECT_EQ(*doc.find("nodes")->as_integer(), 7);

    // `debug_mode` is removed whatever it holds, here a table. `backup` is already there as 0, so
    // this step neither changes nor reports it.
    const std::vector<MigrationChange> three = add_security_section(doc);
    EXPECT_EQ(three,
              (std::vector<MigrationChange>{
                  {MigrationChange::Added{"security", "Added security configuration section",
                                          "firewall_enabled=true, tls_enabled=true, audit_logging=false"}},
                  {MigrationChange::Removed{"debug_mode", "Replaced by log_level setting"}}}));
    EXPECT_EQ(doc.find("debug_mode"), nullptr);
    EXPECT_EQ(*doc.find("backup")->as_integer(), 0);

    // The inserted values keep their types: integers, booleans and strings.
    Table fresh;
    // Only the first and third steps run on the empty document, so the expected text has no fleet
    // section. Each of the two steps inserts two root tables.
    add_monitoring_section(fresh);
    add_security_section(fresh);
    EXPECT_EQ(fresh, parse("[monitoring.prometheus]\nenabled = false\nport = 9100\npath = \"/metrics\"\n"
                           "[thresholds]\ncpu_warning = 80\ncpu_critical = 95\nmemory_warning = 80\n"
                           "memory_critical = 95\ndisk_warning = 80\ndisk_critical = 95\n"
                           "[security]\nfirewall_enabled = true\ntls_enabled = true\naudit_logging = false\n"
                           "[backup]\nenabled = false\ndestination = \"local\"\nretention_days = 30\n"
                           "schedule = \"0 2 * * *\"\n"));
}

TEST(CfgMigrate, DriverFollowsTheChainFromTheDocumentsVersion) {
    struct Case {
        std::string doc;
        std::string from;
        std::size_t steps;
    };
    // The chain is 0.1.0 -> 0.2.0 -> 0.3.0 -> 1.0.0, so starting at "0.2.0" leaves two steps. A
    // document with no version, or with one that is not a string, starts at 0.1.0. Versions are
    // compared as exact text: "0.5.0", or "0.1.0 " with its trailing blank, starts no step and is
    // reported as it was read.
    const Case cases[] = {
        {"", "0.1.0", 3},
        {"version = 2\n", "0.1.0", 3},
        {"version = \"0.2.0\"\n", "0.2.0", 2},
        {"version = \"0.3.0\"\n", "0.3.0", 1},
        {"version = \"1.0.0\"\n", "1.0.0", 0},
        {"version = \"0.5.0\"\n", "0.5.0", 0},
        {"version = \"0.1.0 \"\n", "0.1.0 ", 0},
    };
    for (const Case& c : cases) {
        Table doc = parse(c.doc);
        // A copy from before the run: when no step applies, the document must come out unchanged,
        // its version included.
        const Table before = doc;
        const MigrationResult r = migrate_config(builtin_migrations(), doc);
        EXPECT_EQ(r.from_version, c.from) << c.doc;
        // The target version is given even when no step ran, so a caller must look at the list of
        // applied steps to know whether anything was migrated.
        EXPECT_EQ(r.to_version, "1.0.0");
        EXPECT_EQ(r.migrations_applied.size(), c.steps) << c.doc;
        // The driver only changes the table in memory and leaves the backup path unset.
        EXPECT_EQ(r.backup_path, std::nullopt);
        if (c.steps == 0) {
            EXPECT_EQ(doc, before) << c.doc;
        } else {
            EXPECT_EQ(*doc.find("version")->as_string(), "1.0.0") << c.doc;
        }
    }
    Table doc = parse("version = \"0.2.0\"\n");
    EXPECT_EQ(migrate_config(builtin_migrations(), doc).migrations_applied,
              (std::vector<std::string>{"0.2.0 -> 0.3.0: Add fleet management configuration",
                                        "0.3.0 -> 1.0.0: Stable release configuration format"}));

    // A list that loops never ends the chain by itself.
    const MigrationStep none = [](Table&) { return std::vector<MigrationChange>{}; };
    // The two steps lead to each other, so following versions alone would go round forever. The
    // steps do nothing, and the test asks only that the run ends after at most three of them.
    const std::vector<Migration> loop = {{"0.1.0", "0.2.0", "a", none}, {"0.2.0", "0.1.0", "b", none}};
    Table empty;
    EXPECT_LE(migrate_config(loop, empty).migrations_applied.size(), 3u);
}

TEST(CfgMigrate, BackupPath) {
    // Only the last extension of the file name is replaced, by ".toml.bak": "a.b.c" becomes
    // "a.b.toml.bak". A leading dot starts a name and not an extension, so ".node" is kept whole,
    // and a dot in a folder's name, as in "dir.d/node", does not count. Files that differ only in
    // their extension share one backup name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"node.toml", "node.toml.bak"},
        {"node.conf", "node.toml.bak"},
        {"node", "node.toml.bak"},
        {".node", ".node.toml.bak"},
        {"dir.d/node", "dir.d/node.toml.bak"},
        {"a.b.c", "a.b.toml.bak"},
        {"/etc/x/.cfg.toml", "/etc/x/.cfg.toml.bak"},
    };
    for (const auto& [path, backup] : cases) EXPECT_EQ(backup_path_for(path).string(), backup) << path;
}

TEST(CfgMigrate, ReportWithoutChangesAndWithDefaults) {
    // With no step applied the report ends after the two versions with the line that nothing was
    // needed.
    MigrationResult r;
    r.from_version = "1.0.0";
    r.to_version = "1.0.0";
    EXPECT_EQ(
        format_migration_report(r, false, false),
        "Configuration Migration\n" + std::string() +
            "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
            "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
            "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
            "\u2500\u2500\n"
            "From: 1.0.0\nTo: 1.0.0\n\nNo migration needed - already at latest version\n");
    r.migrations_applied = {"x"};
    // An added field with no default recorded prints "(default)" in place of a value.
    r.fields_added = {{"f", "d", std::nullopt}};
    // The second argument turns the heading into that of a preview. Only this stretch of the
    // report is searched for, so the lines around it may change freely.
    EXPECT_NE(format_migration_report(r, true, false)
                  .find("Preview (no changes made):\n  \u2192 x\n\n"
                        "Fields added:\n  + f = (default)\n"),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Profiles

TEST(CfgProfile, SetDottedValue) {
    // `set` is the answer expected from the call, and `after` the whole document expected once it
    // returns.
    struct Case {
        const char* doc;
        const char* key;
        bool set;
        const char* after;
    };
    // Tables missing on the way are made, and those present are added to: setting "a.b" keeps the
    // `x` already in [a]. The key is cut at every dot, so "a." has two segments, "a" and an empty
    // one.
    const Case cases[] = {
        {"", "a.b.c", true, "a.b.c = 1"},
        {"[a]\nx = 2\n", "a.b", true, "a = { x = 2, b = 1 }"},
        // Empty segments are keys like any other.
        {"", "a..b", true, "a = { \"\" = { b = 1 } }"},
        {"", "a.", true, "a = { \"\" = 1 }"},
        {"", "", true, "\"\" = 1"},
        // A value in the way is kept and the key skipped.
        {"a = \"s\"\n", "a.b", false, "a = \"s\""},
        {"a = { b = [1] }\n", "a.b.c", false, "a = { b = [1] }"},
        {"[[a]]\nb = 1\n", "a.b", false, "a = [{ b = 1 }]"},
        // The last segment replaces whatever it holds, a whole table included.
        {"[a.b]\nc = 1\nd = 2\n", "a.b", true, "a.b = 1"},
        {"a = [1, 2]\n", "a", true, "a = 1"},
    };
    for (const Case& c : cases) {
        Table doc = parse(c.doc);
        EXPECT_EQ(set_dotted_value(doc, c.key, Value(std::int64_t{1})), c.set) << c.key;
        // Both sides are compared as parsed tables, so it makes no difference whether `after` is
        // written inline, dotted or with headers. For a skipped key this also shows that no
        // half-made tables are left behind.
        EXPECT_EQ(doc, parse(c.after)) << c.key;
    }
}

TEST(CfgProfile, FormatTomlValue) {
    // One key for each kind of value. The single quotes make `s` a TOML literal string, so its \n
    // stays a backslash and an n and is no line feed.
    const Table doc = parse(
        "s = 'say \"hi\"\\n'\ni = -42\nf1 = 1.0\nf2 = 0.1\nf3 = 1e20\nnan = nan\ninf = inf\nninf = -inf\n"
        "b = false\nd = 1979-05-27T07:32:00Z\nld = 1979-05-27\na = [1, 'x', [true], []]\ne = []\n"
        "t = { k = 1 }\nempty = {}\nat = [{ k = 1 }]\n");
    // The texts are for reading and do not all parse back: inner quotes stay bare, a float such as
    // 1.0 loses its fraction, and a table is shown as "{...}" even when it is empty or sits in a
    // list.
    const std::vector<std::pair<const char*, std::string>> cases = {
        // Nothing inside a string is escaped.
        {"s", "\"say \"hi\"\\n\""},
        {"i", "-42"},
        {"f1", "1"},
        {"f2", "0.1"},
        {"f3", "100000000000000000000"},
        {"nan", "NaN"},
        {"inf", "inf"},
        {"ninf", "-inf"},
        {"b", "false"},
        {"d", "1979-05-27T07:32:00Z"},
        {"ld", "1979-05-27"},
        {"a", "[1, \"x\", [true], []]"},
        {"e", "[]"},
        {"t", "{...}"},
        {"empty", "{...}"},
        {"at", "[{...}]"},
    };
    for (const auto& [key, text] : cases) EXPECT_EQ(format_toml_value(*doc.find(key)), text) << key;
}

TEST(CfgProfile, RegistryAndApply) {
    const std::vector<ConfigProfile> profiles = builtin_profiles();
    std::vector<std::pair<std::string, std::size_t>> sizes;
    // The first profile to set a key records its kind here. emplace leaves an existing entry
    // alone, so each later profile is compared with that first kind.
    std::map<std::string, toml_doc::Kind> kinds;
    for (const ConfigProfile& p : profiles) {
        sizes.emplace_back(p.name, p.overrides.size());
        for (const auto& [key, value] : p.overrides) {
            // Every key has one type wherever it is set.
            const auto [it, fresh] = kinds.emplace(key, value.kind());
            EXPECT_EQ(it->second, value.kind()) << p.name << " " << key;
        }
    }
    // Names, order and the number of overrides are all pinned, so a change to a built-in profile
    // has to be made here as well. The 54 overrides share 18 different keys.
    EXPECT_EQ(sizes, (std::vector<std::pair<std::string, std::size_t>>{{"production", 12},
                                                                       {"development", 10},
                                                                       {"testing", 7},
                                                                       {"staging", 8},
                                                                       {"validator", 5},
                                                                       {"prover", 7},
                                                                       {"client", 5}}));
    EXPECT_EQ(kinds.size(), 18u);

    // `monitoring` is a string, so no key can be set beneath it. `_profile` holds a number that
    // the call must replace, and [thresholds] has values that must be kept.
    Table doc = parse("_profile = 3\nmonitoring = 'off'\n[thresholds]\ncpu_warning = 'x'\nkept = 1\n");
    const ConfigProfile testing = lookup_profile("testing");
    // The answer lists only what was written: five of the profile's seven overrides, the other two
    // being skipped because a plain value is in their way. `_profile` is set to the name passed in
    // and not to the profile's own, and it is not listed.
    EXPECT_EQ(apply_profile(doc, testing, "named"),
              (std::vector<std::string>{"log_level = \"trace\"", "network = \"testnet\"",
                                        "security.firewall_enabled = false", "security.tls_enabled = false",
                                        "backup.enabled = false"}));
    EXPECT_EQ(
        doc, parse("_profile = 'named'\nmonitoring = 'off'\nlog_level = 'trace'\nnetwork = 'testnet'\n"
                   "[thresholds]\ncpu_warning = 'x'\nkept = 1\n"
                   "[security]\nfirewall_enabled = false\ntls_enabled = false\n[backup]\nenabled = false\n"));

    try {
        // Names are matched with their case: "production" exists, "Production" does not.
        lookup_profile("Production");
        FAIL();
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.message(), "Configuration error: Unknown profile: Production");
    }
}

// ---------------------------------------------------------------------------------------------
// Templates: the engine on contents of its own

std::string render_error(const ConfigTemplate& t, const TemplateValues& values) {
    // Gives the message of the error that render throws, or "(rendered)" if it throws none. The
    // messages expected below begin with "Configuration error: ", so the two cannot be confused;
    // an exception of another type is let through and fails the test.
    try {
        t.render(values);
    } catch (const KarvoError& e) {
        return e.message();
    }
    return "(rendered)";
}

TEST(CfgTemplate, PlaceholdersInOnePass) {
    // A variable is listed as its name, a text left empty here, its default, its pattern and
    // whether it is required. The default of `name` contains both a placeholder and a quote: on
    // line a, between quotes, the quote is escaped, and in the last line, a comment, it is not.
    // `given_only` has neither value nor default but is not required, so it stays unfilled without
    // an error.
    ConfigTemplate t{"t",
                     "d",
                     "a = \"{{name}}\"\n"
                     "b = {{n\u00e4me}}\n"
                     "c = \"{{ name }}{{na.me}}{{#name}}{{undeclared}}\"\n"
                     "d = \"{{given_only}}\"\n"
                     "# {{{name}}}\n",
                     {{"name", "", "x{{n\u00e4me}}\"", std::nullopt, false},
                      {"n\u00e4me", "", std::nullopt, "^[0-9]+$", false},
                      {"given_only", "", std::nullopt, std::nullopt, false}}};
    // The default is not checked, escaped between quotes, and never scanned again; unresolved and
    // malformed placeholders stay as written; the innermost braces of {{{name}}} are the placeholder.
    EXPECT_EQ(t.render({{"n\u00e4me", "7"}, {"undeclared", "no"}}),
              "a = \"x{{n\u00e4me}}\\\"\"\n"
              "b = 7\n"
              "c = \"{{ name }}{{na.me}}{{#name}}{{undeclared}}\"\n"
              "d = \"{{given_only}}\"\n"
              "# {x{{n\u00e4me}}\"}\n");
}

TEST(CfgTemplate, SectionsBecomeComments) {
    // From {{#list}} through {{/list}} each line gets "# " in front, the markers too, and the
    // lines after it are plain again. Placeholders inside are still filled. {{#open}} has no end
    // and so comments out the rest; the bare "x" there would not be valid TOML otherwise.
    const ConfigTemplate t{"t",
                           "d",
                           "a = 1\n{{#list}}\n[[list]]\nv = \"{{v}}\"\n{{/list}}\nb = {{v}}\n{{#open}}\nx\n",
                           {{"v", "", "2", std::nullopt, false}}};
    EXPECT_EQ(t.render({}),
              "a = 1\n# {{#list}}\n# [[list]]\n# v = \"2\"\n# {{/list}}\nb = 2\n# {{#open}}\n# x\n");
}

TEST(CfgTemplate, RenderFailures) {
    // `id` is required and has a pattern; `n` has a default and a pattern that does not compile,
    // which matters only once a value for `n` is given.
    const ConfigTemplate t{"t",
                           "d",
                           "a = \"{{id}}\"\nb = {{n}}\n",
                           {{"id", "", std::nullopt, "^[a-z]+$", true}, {"n", "", "1", "([0-9]", false}}};
    const std::string prefix = "Configuration error: ";
    EXPECT_EQ(render_error(t, {}), prefix + "Required variable 'id' not provided");
    // $ matches only at the very end, so a final line feed does not pass.
    EXPECT_EQ(render_error(t, {{"id", "abc\n"}}),
              prefix + "Variable 'id' value 'abc\n' does not match pattern '^[a-z]+$'");
    // An empty value counts as given: it fails on the pattern and is not reported as missing.
    EXPECT_EQ(render_error(t, {{"id", ""}}),
              prefix + "Variable 'id' value '' does not match pattern '^[a-z]+$'");
    // The default of `n` is taken unchecked; a given value meets the pattern that does not compile.
    EXPECT_EQ(render_error(t, {{"id", "abc"}}), "(rendered)");
    // rfind with position 0 asks whether the message starts with this text. What follows comes
    // from the regex library and is left open.
    EXPECT_EQ(render_error(t, {{"id", "abc"}, {"n", "1"}}).rfind(prefix + "Invalid regex pattern: ", 0), 0u);

    // The default "1," is put in unchecked and makes the line "a = 1,". It is the parse of the
    // finished text that refuses it, so a bad default shows up there and not at the variable.
    const ConfigTemplate broken{"t", "d", "a = {{v}}\n", {{"v", "", "1,", std::nullopt, false}}};
    EXPECT_EQ(render_error(broken, {})
                  .rfind(prefix + "Rendered template is not valid TOML: TOML parse error at line 1", 0),
              0u);
}

TEST(CfgTemplate, RegistryAndValues) {
    std::vector<std::pair<std::string, std::size_t>> sizes;
    for (const ConfigTemplate& t : builtin_templates()) {
        // The size in bytes stands for the content: nearly any edit to a built-in template changes
        // it and has to be matched in the list below.
        sizes.emplace_back(t.name, t.content.size());
        std::vector<std::string> names;
        for (const TemplateVariable& v : t.variables) names.push_back(v.name);
        // Every template renders with only its required variables.
        TemplateValues given;
        // With nothing given, missing() names just the variables that must be supplied. All of
        // them get "x", so a required variable with a pattern that refuses "x" would make this
        // test fail.
        for (const TemplateVariable* v : t.missing({})) given[v->name] = "x";
        EXPECT_NO_THROW(t.render(given)) << t.name;
    }
    EXPECT_EQ(
        sizes,
        (std::vector<std::pair<std::string, std::size_t>>{
            {"node-basic", 408}, {"node-full", 1128}, {"validator", 1091}, {"prover", 942}, {"fleet", 386}}));
    // The last of two equal names wins, and names are taken as they are: "b " keeps its blank.
    EXPECT_EQ(values_from_pairs({{"a", "1"}, {"b ", "2"}, {"a", "3"}}),
              (TemplateValues{{"a", "3"}, {"b ", "2"}}));
}

}  // namespace
}  // namespace karvo::cfg
