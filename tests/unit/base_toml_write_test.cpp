// Writing a TOML tree back: the layout, the value forms, and above all that what is written reads
// back as the same tree, for documents read from files and for trees built in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/toml_write.hpp"

namespace karvo::toml_doc {
namespace {

std::string rewritten(const std::string& doc) { return write(parse(doc)); }

TEST(TomlWrite, LayoutPlainValuesThenSectionsInKeyOrder) {
    const std::string doc =
        "# a comment that is not kept\n"
        "zeta = 1\n"
        "[servers.alpha]\n"
        "ip = \"10.0.0.1\"\n"
        "[[fleet]]\n"
        "name = \"a\"\n"
        "[fleet.ssh]\n"
        "port = 22\n"
        "[[fleet]]\n"
        "[empty]\n"
        "[inline]\n"
        "point = { y = 2, x = 1, z.w = 3 }\n"
        "alpha = [1, 2.5, \"three\", [true], { k = 1979-05-27 }]\n";
    EXPECT_EQ(rewritten(doc),
              "zeta = 1\n"
              "\n"
              "[empty]\n"
              "\n"
              "[[fleet]]\n"
              "name = \"a\"\n"
              "\n"
              "[fleet.ssh]\n"
              "port = 22\n"
              "\n"
              "[[fleet]]\n"
              "\n"
              "[inline]\n"
              "alpha = [1, 2.5, \"three\", [true], { k = 1979-05-27 }]\n"
              "point = { x = 1, y = 2, z.w = 3 }\n"
              "\n"
              "[servers.alpha]\n"
              "ip = \"10.0.0.1\"\n");
    EXPECT_EQ(rewritten(""), "");
}

TEST(TomlWrite, KeysAndStrings) {
    EXPECT_EQ(rewritten("\"\" = 1\n\"a.b\" = 2\n\"caf\xC3\xA9\" = 3\nbare-key_9 = 4\n"
                        "\"tab\\tquote\\\"\" = 5\n"),
              "\"\" = 1\n\"a.b\" = 2\nbare-key_9 = 4\n\"caf\xC3\xA9\" = 3\n\"tab\\tquote\\\"\" = 5\n");
    EXPECT_EQ(escape_basic("a\\b\"c\b\t\n\f\r\x01\x1F\x7F\xC3\xA9"),
              "a\\\\b\\\"c\\b\\t\\n\\f\\r\\u0001\\u001F\\u007F\xC3\xA9");
    EXPECT_EQ(quote_basic("C:\\dir"), "\"C:\\\\dir\"");
}

TEST(TomlWrite, FloatsReadBackBitForBit) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {1e16, "1e+16"},
        {123456.789, "123456.789"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(format_float(value), text);
        Table t;
        t.set("f", Value(value));
        const Table back = parse(write(t));
        EXPECT_TRUE(same_tree(t, back)) << text;
    }
    // Value's own == cannot tell these apart or takes NaN as unequal; same_tree can.
    Table zero, negative_zero;
    zero.set("f", Value(0.0));
    negative_zero.set("f", Value(-0.0));
    EXPECT_FALSE(same_tree(zero, negative_zero));
}

TEST(TomlWrite, WhatCannotBeWrittenFaithfullyIsRefused) {
    const auto serialize_fault = [](const Table& t) {
        try {
            write(t);
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.kind(), KarvoError::Kind::TomlSerialize);
            return e.detail();
        }
        return std::string("written");
    };
    Table bad_string;
    bad_string.set("s", Value(std::string("\xFF")));
    EXPECT_EQ(serialize_fault(bad_string), "string value is not valid UTF-8");

    Table bad_key;
    bad_key.set("\xC3", Value(std::int64_t{1}));
    EXPECT_EQ(serialize_fault(bad_key), "key is not valid UTF-8");

    // A datetime's text goes out as it is: text built in memory that is no datetime must not smuggle
    // other keys into the file.
    Table injected;
    injected.set("d", Value(Datetime{DatetimeKind::LocalDate, "1979-05-27\nadmin = true"}));
    EXPECT_EQ(serialize_fault(injected), "the document does not read back as written");
}

TEST(TomlWrite, DeepDocumentsStayReadable) {
    // A header of more parts than a reader takes is written inline on its parent's line instead.
    std::string doc = "[a";
    for (int i = 0; i < 250; ++i) doc += ".a";
    doc += "]\nb.c.d.e.f.g.h.i.j.k = 1\n";
    const Table tree = parse(doc);
    const std::string text = write(tree);
    EXPECT_TRUE(same_tree(parse(text), tree));
    EXPECT_NE(text.find(" = { "), std::string::npos);
}

// Trees built at random from awkward keys and values, every kind at every level: each must be
// written, and read back as itself (write() checks this itself and throws otherwise).
class RandomTree {
public:
    explicit RandomTree(unsigned seed) : rng_(seed) {}

    Table table(int depth) {
        Table t;
        t.set_inline(pick(4) == 0);
        const int n = static_cast<int>(pick(5));
        for (int i = 0; i < n; ++i) t.set(key(), value(depth));
        return t;
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    std::string key() {
        static const char* keys[] = {"a",     "b",       "",          "a.b", "with space", "caf\xC3\xA9",
                                     "[0]",   "q\"uote", "new\nline", "1",   "-",          "_x",
                                     "ports", "nodes",   "tab\t",     "\x7F"};
        return keys[pick(std::size(keys))];
    }

    std::string text() {
        static const char* pieces[] = {
            "x",   "\"",     "'", "\\", "\n", "\r\n", "\t", "\x01", "\x7F", "\xC3\xA9", "\xF0\x9F\x98\x80",
            "'''", "\"\"\"", " ", "#",  "=",  "[",    "}"};
        std::string s;
        const std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i) s += pieces[pick(std::size(pieces))];
        return s;
    }

    Value scalar() {
        static const double floats[] = {
            0.0, -0.0, 0.1, -2.5, 1e300, 5e-324, 1e16, std::numeric_limits<double>::infinity(), std::nan("")};
        static const std::int64_t ints[] = {0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max()};
        static const Datetime datetimes[] = {{DatetimeKind::OffsetDateTime, "1979-05-27T07:32:00Z"},
                                             {DatetimeKind::OffsetDateTime, "1979-05-27T00:32:00.5-07:00"},
                                             {DatetimeKind::LocalDateTime, "1979-05-27T07:32:00.999"},
                                             {DatetimeKind::LocalDate, "1979-05-27"},
                                             {DatetimeKind::LocalTime, "07:32:00"}};
        switch (pick(5)) {
            case 0:
                return Value(text());
            case 1:
                return Value(ints[pick(std::size(ints))]);
            case 2:
                return Value(floats[pick(std::size(floats))]);
            case 3:
                return Value(pick(2) == 0);
            default:
                return Value(datetimes[pick(std::size(datetimes))]);
        }
    }

    Value value(int depth) {
        const std::size_t choice = depth > 3 ? 0 : pick(4);
        if (choice == 1) return Value(table(depth + 1));
        if (choice == 2 || choice == 3) {
            Array a;
            const std::size_t n = pick(4);
            // Half the arrays hold only tables, so that arrays of tables appear.
            for (std::size_t i = 0; i < n; ++i)
                a.push_back(choice == 2 ? Value(table(depth + 1)) : value(depth + 1));
            return Value(std::move(a));
        }
        return scalar();
    }

    std::mt19937 rng_;
};

TEST(TomlWrite, RandomTreesReadBackAsThemselves) {
    for (unsigned seed = 1; seed <= 400; ++seed) {
        const Table tree = RandomTree(seed).table(0);
        std::string text;
        try {
            text = write(tree);
        } catch (const KarvoError& e) {
            ADD_FAILURE() << "seed " << seed << ": " << e.message();
            continue;
        }
        EXPECT_TRUE(same_tree(parse(text), tree)) << "seed " << seed << ":\n" << text;
        // Written once more from what was read, the text is the same: the layout is a function of the tree.
        EXPECT_EQ(write(parse(text)), text) << "seed " << seed;
    }
}

}  // namespace
}  // namespace karvo::toml_doc
