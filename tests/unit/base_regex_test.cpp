// The PCRE2 wrapper: the options every pattern gets, JIT, groups, and the bounded search.
#include <gtest/gtest.h>

#include <string>

#include "base/regex.hpp"

namespace karvo {
namespace {

TEST(Regex, WholeValuePatternsAndUnicodeClasses) {
    struct Case {
        const char* pattern;
        std::string subject;
        bool matches;
    };
    const Case cases[] = {
        // DOLLAR_ENDONLY: `$` is the very end, not the place before a final line feed.
        {"^[a-zA-Z][a-zA-Z0-9_-]*$", "abc", true},
        {"^[a-zA-Z][a-zA-Z0-9_-]*$", "abc\n", false},
        {"^[a-zA-Z][a-zA-Z0-9_-]*$", "1abc", false},
        // Unanchored: a match anywhere counts.
        {"b+", "aaabbbccc", true},
        // UCP: \d, \s and \w are Unicode's; UTF: `.` is one code point.
        {"^\\d+$", "\xD9\xA3\xD9\xA4", true},  // Arabic-Indic 3 and 4
        {"^\\w+$", "caf\xC3\xA9", true},       // café
        {"^\\s$", "\xE2\x80\x83", true},       // em space
        {"^.$", "\xE2\x82\xAC", true},         // one code point, three bytes
        {"(?i)^stra\xC3\x9F"
         "e$",
         "STRA\xC3\x9F"
         "E",
         true},
        {"(?i)^\xC3\xA9t\xC3\xA9$", "\xC3\x89T\xC3\x89", true},  // été / ÉTÉ
    };
    for (const Case& c : cases) {
        const Regex re(c.pattern);
        EXPECT_TRUE(re.jit_compiled()) << c.pattern;
        EXPECT_EQ(re.is_match(c.subject), c.matches) << c.pattern << " on " << c.subject;
        EXPECT_EQ(re.is_match(c.subject, true), c.matches) << c.pattern << " (subject known valid)";
    }
}

TEST(Regex, GroupsAndStartOffset) {
    const Regex re("\\{\\{(\\w+)\\}\\}|(x)");
    EXPECT_EQ(re.capture_count(), 2u);
    const std::string subject = "a {{node_name}} b {{port}}";
    const auto first = re.search(subject);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->str(subject), "{{node_name}}");
    EXPECT_EQ(first->str(subject, 1), "node_name");
    EXPECT_FALSE(first->matched(2));
    EXPECT_EQ(first->str(subject, 2), "");
    EXPECT_EQ(first->span().begin, 2u);
    EXPECT_EQ(first->span().end, 15u);

    const auto second = re.search(subject, first->span().end);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->str(subject, 1), "port");
    EXPECT_FALSE(re.search(subject, second->span().end));
    EXPECT_FALSE(re.search(subject, subject.size() + 1));
}

TEST(Regex, CaselessOption) {
    const Regex re("out of memory", Regex::Options{.caseless = true});
    EXPECT_TRUE(re.is_match("fatal: Out Of Memory"));
    EXPECT_FALSE(Regex("out of memory").is_match("Out Of Memory"));
}

TEST(Regex, PatternsThatDoNotCompile) {
    for (const char* pattern : {"(", "[a-", "a{2,1}", "\xFF"}) {
        try {
            Regex re(pattern);
            ADD_FAILURE() << "compiled: " << pattern;
        } catch (const RegexError& e) {
            EXPECT_FALSE(e.message().empty()) << pattern;
        }
        EXPECT_FALSE(Regex::try_compile(pattern)) << pattern;
    }
    try {
        Regex re("ab(");
    } catch (const RegexError& e) {
        EXPECT_EQ(e.offset(), 3u);
        EXPECT_EQ(e.message(), "missing closing parenthesis");
    }
}

TEST(Regex, SubjectsThatAreNotUtf8NeverMatch) {
    const Regex re("a");
    EXPECT_FALSE(re.is_match("a\xFF"));
    EXPECT_FALSE(re.is_match("\xC3"));
    EXPECT_TRUE(re.is_match("a\xC3\xA9"));
}

TEST(Regex, ABacktrackingBlowUpEndsAtTheMatchLimitAsNoMatch) {
    // Nested quantifiers over a subject that almost matches take 2^n steps.
    const Regex re("^(a+)+$");
    const std::string subject = std::string(40, 'a') + "!";
    EXPECT_FALSE(re.search(subject));
    EXPECT_TRUE(re.is_match(std::string(40, 'a')));
}

TEST(Regex, TestTellsAMatchLimitFromAMissWithOneBuffer) {
    MatchBuffer buffer;
    const Regex blow_up("^(a+)+$");
    const Regex groups("(x)(y)(z)");  // more groups than the buffer's one pair holds
    EXPECT_EQ(blow_up.test(std::string(40, 'a') + "!", buffer, true), SearchOutcome::Limit);
    EXPECT_EQ(blow_up.test(std::string(40, 'a'), buffer, true), SearchOutcome::Match);
    EXPECT_EQ(groups.test("..xyz", buffer, true), SearchOutcome::Match);
    EXPECT_EQ(groups.test("xy", buffer), SearchOutcome::NoMatch);
    // Not promised to be UTF-8: checked, and never a match when it is not.
    EXPECT_EQ(groups.test("xyz\xFF", buffer), SearchOutcome::NoMatch);
}

}  // namespace
}  // namespace karvo
