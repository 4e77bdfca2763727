// The shared TOML layer: the tree (kinds, places, orders, datetimes), the depth guard of the one parse
// entry, and the model-independent reader vocabulary that config.toml, ha.toml and fleet.toml share.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/toml_reader.hpp"

namespace karvo::toml_doc {
namespace {

// The fault of a document that must not parse, as its report.
std::string parse_report(const std::string& doc) {
    try {
        parse(doc);
    } catch (const Fault& f) {
        return report(doc, f);
    }
    // Reached only when nothing was thrown. The echoed document is cut to 200 bytes because some
    // cases are hundreds of kilobytes long.
    ADD_FAILURE() << "parsed:\n" << doc.substr(0, 200);
    return {};
}

// The report ends in a newline, so the search starts before it and the count leaves it off: in
// "x\ny\n" the search from 2 finds index 1, and substr(2, 4 - 1 - 2) gives "y". With no earlier
// newline, npos acts as -1 and the count comes to size - 1. An empty report, as parse_report
// returns after a failure, gives an empty line.
std::string last_line(const std::string& report) {
    const std::size_t from = report.rfind('\n', report.size() - 2);
    return report.substr(from == std::string::npos ? 0 : from + 1, report.size() - from - 2);
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A region within one line. Columns count from 1 and the end is one past the last character: in `i
// = -42` the value is at(2, 5, 8).
Region at(std::uint32_t line, std::uint32_t begin, std::uint32_t end) { return {{line, begin}, {line, end}}; }

// Each line of the document holds one entry, and the regions checked below use its line number, so
// a line added in the middle shifts those expectations.
TEST(TomlTree, EveryKindWithItsPlace) {
    const Table root = parse(
        "s = \"caf\xC3\xA9\"\n"
        "i = -42\n"
        "f = 1.5\n"
        "b = true\n"
        "odt = 1979-05-27T07:32:00Z\n"
        "ldt = 1979-05-27 07:32:00.999\n"
        "ld = 1979-05-27\n"
        "lt = 07:32:00\n"
        "off = 1979-05-27T00:32:00.5-07:00\n"
        "a = [1, \"two\", [3]]\n"
        "t = { x = 1, y.z = 2 }\n"
        "[h]\n"
        "k = 1\n");
    const std::vector<std::pair<std::string, Kind>> kinds = {
        {"s", Kind::String},     {"i", Kind::Integer},    {"f", Kind::Float},     {"b", Kind::Boolean},
        {"odt", Kind::Datetime}, {"ldt", Kind::Datetime}, {"ld", Kind::Datetime}, {"lt", Kind::Datetime},
        {"off", Kind::Datetime}, {"a", Kind::Array},      {"t", Kind::Table},     {"h", Kind::Table}};
    for (const auto& [key, kind] : kinds) {
        // ASSERT, not EXPECT: the next line dereferences the result.
        ASSERT_NE(root.find(key), nullptr) << key;
        EXPECT_EQ(root.find(key)->kind(), kind) << key;
    }
    EXPECT_EQ(*root.find("s")->as_string(), "caf\xC3\xA9");
    EXPECT_EQ(*root.find("i")->as_integer(), -42);
    EXPECT_EQ(*root.find("f")->as_float(), 1.5);
    EXPECT_EQ(*root.find("b")->as_bool(), true);
    // Asking for the wrong kind gives a null pointer; nothing is converted or thrown.
    EXPECT_EQ(root.find("i")->as_string(), nullptr);

    // The stored text is normalized: `ldt` is written with a space between date and time and comes
    // back with a T.
    const std::vector<std::tuple<std::string, DatetimeKind, std::string>> datetimes = {
        {"odt", DatetimeKind::OffsetDateTime, "1979-05-27T07:32:00Z"},
        {"ldt", DatetimeKind::LocalDateTime, "1979-05-27T07:32:00.999"},
        {"ld", DatetimeKind::LocalDate, "1979-05-27"},
        {"lt", DatetimeKind::LocalTime, "07:32:00"},
        {"off", DatetimeKind::OffsetDateTime, "1979-05-27T00:32:00.5-07:00"}};
    for (const auto& [key, kind, text] : datetimes) {
        EXPECT_EQ(*root.find(key)->as_datetime(), (Datetime{kind, text})) << key;
        EXPECT_EQ(type_name(root.find(key)->kind()), "datetime");
    }

    // Places: code-point columns, the value's whole text, the key's own text.
    EXPECT_EQ(root.find("s")->region(), at(1, 5, 11));
    EXPECT_EQ(root.entry("i")->key_region, at(2, 1, 2));
    EXPECT_EQ(root.find("i")->region(), at(2, 5, 8));
    const Array& a = *root.find("a")->as_array();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[1], Value(std::string("two")));
    EXPECT_EQ(a[1].region(), at(10, 9, 14));
    EXPECT_EQ(a[2], Value(Array{Value(std::int64_t{3})}));

    // Inline tables know it; a table of dotted keys inside one does not, nor does a section.
    const Table& t = *root.find("t")->as_table();
    EXPECT_TRUE(t.is_inline());
    EXPECT_FALSE(t.find("y")->as_table()->is_inline());
    EXPECT_EQ(*t.find("y")->as_table()->find("z")->as_integer(), 2);
    // In the dotted key `y.z` the entry for `y` is placed at its own part alone, column 14, not at
    // the whole key.
    EXPECT_EQ(t.entry("y")->key_region, at(11, 14, 15));
    EXPECT_FALSE(root.find("h")->as_table()->is_inline());
    EXPECT_FALSE(root.is_inline());
}

TEST(TomlTree, DocumentOrderAndAscendingOrder) {
    const Table root = parse("b = 1\n[c]\nz = 1\n[a]\n\"\xC3\xA9\" = 1\nB = 2\n_ = 3\n[c.y]\n");
    std::vector<std::string> doc, asc;
    // Plain iteration follows the document and ascending() sorts by key; neither order may leak
    // into the other.
    for (const Entry& e : root) doc.push_back(e.key);
    for (const Entry& e : root.ascending()) asc.push_back(e.key);
    EXPECT_EQ(doc, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(asc, (std::vector<std::string>{"a", "b", "c"}));

    const Table& a = *root.find("a")->as_table();
    doc.clear(), asc.clear();
    for (const Entry& e : a) doc.push_back(e.key);
    for (const Entry& e : a.ascending()) asc.push_back(e.key);
    EXPECT_EQ(doc, (std::vector<std::string>{"\xC3\xA9", "B", "_"}));
    // Compared as bytes, B is 0x42, the underscore 0x5F, and the accented letter starts with 0xC3,
    // so it comes last.
    EXPECT_EQ(asc, (std::vector<std::string>{"B", "_", "\xC3\xA9"}));  // byte order

    // A section named again by a later header keeps its first place.
    doc.clear();
    for (const Entry& e : *root.find("c")->as_table()) doc.push_back(e.key);
    // `[c.y]` stands after `[a]` in the document, but y still joins the c opened earlier, behind
    // z.
    EXPECT_EQ(doc, (std::vector<std::string>{"z", "y"}));
}

TEST(TomlTree, EditingAndEquality) {
    Table t = parse("a = 1\nb = [1.5, { c = 'x' }]\n");
    // Both have a `b` that is an array with a table in it, but here the array lacks the 1.5.
    EXPECT_FALSE(t == parse("a = 1\n[[b]]\nc = 'x'\n"));
    // Key order, quote style, blank lines and comments do not count in equality.
    EXPECT_EQ(t, parse("b = [1.5, {c = \"x\"}]\n\n\na = 1 # reordered\n"));

    // A new key goes to the end, while setting an existing one replaces the value and keeps its
    // position, so `a` stays first.
    t.set("version", Value(std::string("1.0.0")));
    t.set("a", Value(std::int64_t{2}));
    std::vector<std::string> keys;
    for (const Entry& e : t) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "version"}));
    EXPECT_EQ(*t.find("a")->as_integer(), 2);
    // erase() tells whether the key was there, so the second call gives false.
    EXPECT_TRUE(t.erase("a"));
    EXPECT_FALSE(t.erase("a"));
    EXPECT_EQ(t.find("a"), nullptr);
    // `version` stood behind the erased entry and must still be found after the removal.
    EXPECT_EQ(*t.find("version")->as_string(), "1.0.0");
    EXPECT_EQ(t.size(), 2u);
}

TEST(TomlTree, ByteOrderMarkIsSkipped) {
    const std::string doc =
        "\xEF\xBB\xBF"
        "a = 1\nb = x\n";
    // The lookup succeeds only if the three bytes of the mark are not taken as part of the key.
    EXPECT_EQ(*parse("\xEF\xBB\xBF"
                     "a = 1\n")
                   .find("a")
                   ->as_integer(),
              1);
    // The report quotes the line without the mark.
    EXPECT_EQ(parse_report("\xEF\xBB\xBF"
                           "a = x\n")
                  .substr(0, 61),
              "TOML parse error at line 1, column 5\n  |\n1 | a = x\n  |     ^\n");
}

TEST(TomlTree, DepthGuard) {
    const std::string parts = "key has more than 256 dotted parts";
    const std::string nested = "tables nested more than 1024 levels deep";
    struct Case {
        std::string name;
        std::string doc;
        std::string fault;  // empty: the document parses
    };
    // Six lines whose strings and comments hold long dotted runs and quotes that end strings oddly.
    const std::string strings = "a = \"" + repeat("x.", 300) + "\\\"\" # " + repeat("x.", 300) +
                                "\nb = '''\n" + repeat("x.", 300) +
                                "\n'''''\nc = \"\"\"\\\"\"\"\"\"\nd = ['', \"]\", '#'] # ]\n";
    // `a = { <256 parts> = { <256 parts> = { <256 parts> = { <last> = 1 } } } }`: 769 + last tables deep.
    const auto inline_levels = [](std::size_t last) {
        // The innermost table has a key of `last` parts, and each of the three wraps adds a key of
        // 256 parts. Thus 255 gives 769 + 255 = 1024 levels, which is allowed, and 256 gives 1025,
        // one too many.
        std::string doc = "{ " + repeat("x.", last - 1) + "y = 1 }";
        for (int i = 0; i < 3; ++i) doc = "{ " + repeat("x.", 255) + "y = " + doc + " }";
        return "a = " + doc + "\n";
    };
    // repeat("x.", 255) + "y" is a key of 256 parts, the most allowed. That limit counts each key
    // or header by itself, so a header of 256 parts may hold a key of 256 parts. The fault "x" is
    // a marker handled in the loop, not a text to compare.
    const std::vector<Case> cases = {
        {"256 parts", repeat("x.", 255) + "y = 1\n", ""},
        {"257 parts", repeat("x.", 256) + "y = 1\n", parts},
        {"a header", "[" + repeat("x.", 256) + "y]\n", parts},
        {"an array header", "[[" + repeat("x . ", 256) + "y]]\n", parts},
        {"quoted parts", repeat("\"x\".'y'.", 129) + "z = 1\n", parts},
        {"a key in an inline table", "a = { b = 1, " + repeat("x.", 256) + "y = 1 }\n", parts},
        {"a key in a table array in an array", "a = [[{ " + repeat("x.", 256) + "y = 1 }]]\n", parts},
        {"a header adds to its keys", "[" + repeat("x.", 255) + "y]\n" + repeat("x.", 255) + "y = 1\n", ""},
        {"inline tables as deep as allowed", inline_levels(255), ""},
        {"inline tables add up", inline_levels(256), nested},
        {"dots in strings and comments", strings, ""},
        {"a deep key after them", strings + repeat("x.", 300) + "y = 1\n", "x"},
        // toml++ keeps its own limit on nested values.
        {"deep arrays", "a = " + repeat("[", 100000) + "\n",
         "Error while parsing value: exceeded maximum nested value depth of 256 (TOML_MAX_NESTED_VALUES)"},
        {"deep inline tables", "a = " + repeat("{b=", 100000) + "\n",
         "Error while parsing value: exceeded maximum nested value depth of 256 (TOML_MAX_NESTED_VALUES)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault.empty()) {
            EXPECT_NO_THROW(parse(c.doc));
        } else if (c.fault == "x") {
            // The key on the last line is too deep, and only it.
            const std::string r = parse_report(c.doc);
            EXPECT_EQ(r.substr(0, r.find('\n')), "TOML parse error at line 7, column 1");
            EXPECT_EQ(last_line(r), parts);
        } else {
            EXPECT_EQ(last_line(parse_report(c.doc)), c.fault);
        }
    }
    // The report places the key.
    const std::string r = parse_report("a = 1\n  [ " + repeat("x.", 256) + "y ]\n");
    // The place is where the key itself starts, after two spaces, the bracket and one more space,
    // not where the header starts.
    EXPECT_EQ(r.substr(0, r.find('\n')), "TOML parse error at line 2, column 5");
}

// toml++ asks whether each of these is a blank; its own table for that answer was broken.
TEST(TomlTree, NonAsciiLettersWhereABlankMayStandAreFaults) {
    // The fourth literal is split because a hex escape takes in every hex digit after it: joined,
    // the 1 would become part of \xbb.
    for (const char* doc : {"\xc3\xa9 = 1\n", "a = 1\n\xc6\x92_id = 2\n", "[a]\n\xd0\x96\n", "a =\xce\xbb" "1\n",
                            "[\xe3\x81\x82]\n", "a = 1 \xef\xbf\xbd\n"}) {
        // Only a placed fault is required here; its wording is left open.
        EXPECT_NE(parse_report(doc).find("TOML parse error at line"), std::string::npos) << doc;
    }
}

TEST(TomlTree, SyntaxErrorsArePlacedFaults) {
    // The fault is the raw newline inside the string, so column 10 is one past the last visible
    // character and the caret stands behind the quoted text.
    EXPECT_EQ(
        parse_report("a = 1\nb = \"open\n"),
        "TOML parse error at line 2, column 10\n  |\n2 | b = \"open\n  |          ^\n"
        "Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly "
        "prohibited\n");
    EXPECT_EQ(last_line(parse_report("a = 1\na = 2\n")),
              "Error while parsing key-value pair: cannot redefine existing integer 'a'");
    // A fault without a place is reported as its message alone, with no heading, quoted line or
    // carets.
    EXPECT_EQ(report("", Fault("missing field `pair`")), "missing field `pair`\n");
}

// The quoted line is outside text: what a terminal would obey is escaped, and a line of megabytes
// is quoted by its 80 characters around the fault, the carets still under it.
TEST(TomlTree, TheQuotedLineIsPrintableAndShort) {
    const std::string escaped = parse_report("a = 1 # \x1b[2J\n");
    EXPECT_EQ(escaped.substr(0, escaped.rfind("\n", escaped.size() - 2) + 1),
              "TOML parse error at line 1, column 9\n  |\n1 | a = 1 # \\u{1b}[2J\n  |         ^^^^^^\n");

    // `a = [` is 5 characters and the 200000 repeats of `1, ` are 600000 more, which puts x at
    // column 600006.
    const std::string doc = "a = [" + repeat("1, ", 200000) + "x" + repeat(", 2", 200000) + "]\n";
    const std::string r = parse_report(doc);
    EXPECT_EQ(r.substr(0, r.find('\n')), "TOML parse error at line 1, column 600006");
    std::vector<std::string> lines;
    // Relies on the report ending in a newline: without one, nl would be npos and `at` would wrap
    // to 0, so the loop would not end.
    for (std::size_t at = 0; at < r.size();) {
        const std::size_t nl = r.find('\n', at);
        lines.push_back(r.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << r;
    // Drops the four characters of the gutter, `1 | ` on the quoted line and `  | ` on the caret
    // line, so that both strings start at the same column.
    const std::string quoted = lines[2].substr(4), carets = lines[3].substr(4);
    EXPECT_TRUE(quoted.starts_with("\u2026") && quoted.ends_with("\u2026")) << quoted;
    EXPECT_EQ(quoted.size(), 80u + 2 * 2);  // each ellipsis is three bytes and one character
    // find() counts bytes, and the leading ellipsis has three of them for one column, so the
    // caret's column is two less than the byte offset of x.
    EXPECT_EQ(carets.find_first_not_of(' '), quoted.find('x') - 2);
    EXPECT_EQ(carets.substr(carets.find('^')), "^");
}

// ---------------------------------------------------------------------------------------------
// The reader vocabulary

std::string fault_of(const std::function<void(const Table&)>& read, const std::string& doc) {
    // parse() stands inside the try as well, so a document that does not parse also comes back as
    // a message and shows up as a mismatch in the case's comparison.
    try {
        read(parse(doc));
    } catch (const Fault& f) {
        return f.message();
    }
    return "no fault";
}

TEST(TomlReader, FoundTextsAndIntegerWidths) {
    // Turns a reader of one value into a function on the whole document that reads the key `v`.
    // The result is dropped, since only the fault matters, and every document passed in must
    // define `v`, as find() is dereferenced unchecked.
    const auto read_v = [](auto read) { return [read](const Table& t) { read(*t.find("v")); }; };
    const auto u16 = read_v(read_u16);
    const auto u32 = read_v(read_u32);
    const auto u64 = read_v(read_u64);
    const auto i64 = read_v(read_i64);
    const auto str = read_v(read_string);
    struct Case {
        std::function<void(const Table&)> read;
        std::string value;
        std::string fault;
    };
    // Integers come out of the tree as signed 64-bit, so the largest u64 case is
    // 9223372036854775807 and only a negative number can be out of range for u64. Faults quote the
    // value in normal form, not as typed: 1e300 becomes 1e+300, and the offset +00:00 becomes Z.
    // For a list of strings the fault names the offending element, not the array.
    const std::vector<Case> cases = {
        {u16, "65535", "no fault"},
        {u16, "65536", "invalid value: integer `65536`, expected u16"},
        {u16, "-1", "invalid value: integer `-1`, expected u16"},
        {u32, "4294967295", "no fault"},
        {u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {u64, "9223372036854775807", "no fault"},
        {u64, "-1", "invalid value: integer `-1`, expected u64"},
        {i64, "-9223372036854775808", "no fault"},
        {u16, "\"22\"", "invalid type: string \"22\", expected u16"},
        {u64, "1.0", "invalid type: floating point `1.0`, expected u64"},
        {str, "1e300", "invalid type: floating point `1e+300`, expected a string"},
        {str, "nan", "invalid type: floating point `NaN`, expected a string"},
        {str, "-inf", "invalid type: floating point `-inf`, expected a string"},
        {str, "false", "invalid type: boolean `false`, expected a string"},
        {str, "1979-05-27 07:32:00+00:00",
         "invalid type: datetime `1979-05-27T07:32:00Z`, expected a string"},
        {str, "{}", "invalid type: map, expected a string"},
        {str, "[]", "invalid type: sequence, expected a string"},
        {read_v(read_bool), "\"\\ttab\"", "invalid type: string \"\\ttab\", expected a boolean"},
        {read_v(read_strings), "[\"a\", 1]", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(fault_of(c.read, "v = " + c.value + "\n"), c.fault);
    }
}

// The order matters: read_variant gives an index into this list, read_method takes 0 to be
// "rsync", and the fault for an unknown name lists the names in this order.
constexpr std::array<std::string_view, 2> METHODS = {"rsync", "custom"};

// A method with content, as ha.toml's sync method: "rsync", or { custom = "<command>" }.
std::string read_method(const Value& v) {
    const Variant variant = read_variant(v, METHODS);
    if (variant.index == 0) {
        // Accepts the bare name and an empty table under it; `{ rsync = 5 }` faults here.
        expect_no_payload(variant);
        return "rsync";
    }
    // payload_of faults if the value was the bare string "custom", before read_string looks at any
    // content.
    return "custom:" + read_string(payload_of(variant));
}

TEST(TomlReader, VariantsWithAndWithoutContent) {
    struct Case {
        std::string doc;
        std::string result;  // or the fault
    };
    // Sections and inline tables are treated differently: a section may carry further keys after
    // the variant, which are ignored, while an inline table must have exactly one entry. An empty
    // one is refused in both forms, each with its own message.
    const std::vector<Case> cases = {
        {"m = \"rsync\"\n", "rsync"},
        {"m = { custom = \"sh -c x\" }\n", "custom:sh -c x"},
        {"[m]\ncustom = \"y\"\n", "custom:y"},
        {"[m]\ncustom = \"y\"\nignored = 1\n", "custom:y"},
        {"m = { rsync = {} }\n", "rsync"},
        {"m = \"custom\"\n", "invalid type: unit variant, expected newtype variant"},
        {"m = { custom = 5 }\n", "invalid type: integer `5`, expected a string"},
        {"m = { rsync = 5 }\n", "expected table, found integer"},
        {"m = { rsync = 1979-05-27 }\n", "expected table, found date"},
        {"m = \"Rsync\"\n", "unknown variant `Rsync`, expected `rsync` or `custom`"},
        {"m = { scp = {} }\n", "unknown variant `scp`, expected `rsync` or `custom`"},
        {"m = {}\n", "wanted exactly 1 element, found 0 elements"},
        {"m = { rsync = {}, custom = \"x\" }\n", "wanted exactly 1 element, more than 1 element"},
        {"[m]\n", "expected table with exactly 1 entry, found empty table"},
        {"m = 1\n", "wanted string or table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        std::string result;
        try {
            // The parsed table is a temporary that lives to the end of this statement, long enough
            // for the value found in it. A pointer kept beyond the statement would dangle.
            result = read_method(*parse(c.doc).find("m"));
        } catch (const Fault& f) {
            result = f.message();
        }
        EXPECT_EQ(result, c.result);
    }
    // An unknown name is placed at the name, in either form.
    const std::string doc = "m = { scp = {} }\n";
    try {
        read_method(*parse(doc).find("m"));
        // Reached only if read_method did not throw.
        FAIL();
    } catch (const Fault& f) {
        EXPECT_EQ(f.where(), at(1, 7, 10));
    }
    const std::array<std::string_view, 1> one = {"a"};
    const std::array<std::string_view, 3> three = {"a", "b", "c"};
    // A single name stands alone and three are led in by "one of"; two are joined by "or", as in
    // the faults above.
    EXPECT_EQ(expected_variants(one), "`a`");
    EXPECT_EQ(expected_variants(three), "one of `a`, `b`, `c`");
}

TEST(TomlReader, PositionalFormAndMissingFields) {
    // A heartbeat-like struct of three fields whose missing tail takes defaults, and a pair-like one
    // whose three fields are all required.
    const auto heartbeat = [](const Table& t) {
        // The constructor refuses a value that is not an array, which is how the inline table `{ a
        // = 1 }` ends in "invalid type: map".
        const Positional p(*t.find("v"), "struct HeartbeatConfig", 3);
        std::uint64_t interval = p.has(0) ? read_u64(p.at(0)) : 1000;
        std::uint64_t timeout = p.has(1) ? read_u64(p.at(1)) : 5000;
        // Uses both values read. For `[1000]` they are 1000 and the default 5000, so the sum is
        // 6000 and this does not throw.
        if (interval + timeout == 0) fail_unplaced("unreachable");
    };
    const auto pair = [](const Table& t) {
        const Positional p(*t.find("v"), "struct PairConfig", 3);
        // at() faults on a position the array lacks: with two strings given, positions 0 and 1 are
        // read and position 2 raises the length fault, which states the full count of 3.
        for (std::size_t i = 0; i < 3; ++i) read_string(p.at(i));
    };
    EXPECT_EQ(fault_of(heartbeat, "v = [1000]\n"), "no fault");
    EXPECT_EQ(fault_of(heartbeat, "v = { a = 1 }\n"), "invalid type: map, expected struct HeartbeatConfig");
    EXPECT_EQ(fault_of(pair, "v = [\"p\", \"master\"]\n"),
              "invalid length 2, expected struct PairConfig with 3 elements");
    const auto one = [](const Table& t) { Positional(*t.find("v"), "struct KeysConfig", 1).at(0); };
    // With an expected count of 1 the message says "element", not "elements".
    EXPECT_EQ(fault_of(one, "v = []\n"), "invalid length 0, expected struct KeysConfig with 1 element");

    const std::string doc = "[pair]\nname = 1\n";
    const Table root = parse(doc);
    try {
        // Given the table, the fault is placed at its header, since the absent field has no place
        // of its own: `[pair]` is six characters and gets six carets.
        missing_field("role", root.find("pair"));
        FAIL();
    } catch (const Fault& f) {
        EXPECT_EQ(
            report(doc, f),
            "TOML parse error at line 1, column 1\n  |\n1 | [pair]\n  | ^^^^^^\nmissing field `role`\n");
    }
    try {
        // With no table to point at, the fault has no place and the report is only the message.
        missing_field("vip", nullptr);
        FAIL();
    } catch (const Fault& f) {
        EXPECT_EQ(report(doc, f), "missing field `vip`\n");
    }
}

}  // namespace
}  // namespace karvo::toml_doc
