/*
 * Pins the exact texts that errors show to users and in debug output. An IoError holds a system
 * error number or a custom text, a KarvoError wraps it or another failure under a kind, and a
 * ChainedError stacks contexts on top and lays out the final report with its causes. The escaping
 * helpers are checked on their own, for quoted debug text and for terminal output. The report
 * tests share the KARVO_BACKTRACE environment variable, which their fixture clears around each
 * test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/error.hpp"
#include "base/printable.hpp"

namespace karvo {
namespace {

TEST(BaseError, OsErrorText) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    IoError e = IoError::from_errno(13);
    EXPECT_EQ(e.message(), "Permission denied (os error 13)");
    EXPECT_EQ(e.raw_os_error(), 13);
    // A custom error has no system number behind it, so the result is empty rather than 0.
    EXPECT_EQ(IoError::custom("broken").raw_os_error(), std::nullopt);
}

TEST(BaseError, KarvoErrorDisplayAndDebug) {
    struct Case {
        KarvoError error;
        const char* message;
        const char* debug;
    };
    const Case cases[] = {
        {KarvoError::config("say \"hi\""), "Configuration error: say \"hi\"", R"(Config("say \"hi\""))"},
        {KarvoError::config(""), "Configuration error: ", R"(Config(""))"},
        {KarvoError::system_check("a\\b\n"), "System check failed: a\\b\n", R"(SystemCheck("a\\b\n"))"},
        {KarvoError::insufficient_resources("x"), "Insufficient resources: x", R"(InsufficientResources("x"))"},
        {KarvoError::installation("x"), "Installation failed: x", R"(Installation("x"))"},
        {KarvoError::service("\t\x1b"), "Service error: \t\x1b", R"(Service("\t\u{1b}"))"},
        {KarvoError::network("x"), "Network error: x", R"(Network("x"))"},
        {KarvoError::key_management("x"), "Key management error: x", R"(KeyManagement("x"))"},
        {KarvoError::update("x"), "Update error: x", R"(Update("x"))"},
        {KarvoError::backup("x"), "Backup error: x", R"(Backup("x"))"},
        {KarvoError::port_in_use(4130, 1234), "Port 4130 is already in use by process 1234",
         "PortInUse { port: 4130, pid: 1234 }"},
        {KarvoError::port_in_use(65535, 4294967295u), "Port 65535 is already in use by process 4294967295",
         "PortInUse { port: 65535, pid: 4294967295 }"},
        {KarvoError::missing_dependency("git"), "Missing dependency: git", R"(MissingDependency("git"))"},
        {KarvoError::permission_denied("x"), "Permission denied: x", R"(PermissionDenied("x"))"},
        {KarvoError::other("plain text"), "plain text", R"(Other("plain text"))"},
        {KarvoError::io(IoError::from_errno(2)), "IO error: No such file or directory (os error 2)",
         R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
        {KarvoError::io(IoError::custom("short read")), "IO error: short read",
         R"(Io(Custom { kind: Other, error: "short read" }))"},
        // One file among several named before the error, which is still an Io error.
        {KarvoError::io_in_context("Failed to write /srv/a: ", IoError::from_errno(28)),
         "Failed to write /srv/a: IO error: No space left on device (os error 28)",
         R"(Io(Os { code: 28, kind: StorageFull, message: "No space left on device" }))"},
        {KarvoError::toml_parse({"bad\n", {}}), "TOML parse error: bad\n",
         R"(TomlParse(Error { message: "bad\n", causes: [] }))"},
        {KarvoError::toml_serialize({"x", {}}), "TOML serialization error: x",
         R"(TomlSerialize(Error { message: "x", causes: [] }))"},
        {KarvoError::http({"timed out", {"connect"}}), "HTTP request error: timed out",
         R"(Http(Error { message: "timed out", causes: ["connect"] }))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        // what() must give the whole text too, as code that catches a plain std::exception has
        // nothing else to print.
        EXPECT_STREQ(c.error.what(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(BaseError, PrettyDebug) {
    // The pretty form puts each field on its own line with a trailing comma and four more spaces
    // per level, so the fields of the nested Os value start at column eight.
    EXPECT_EQ(KarvoError::port_in_use(4130, 1234).debug(true), "PortInUse {\n    port: 4130,\n    pid: 1234,\n}");
    EXPECT_EQ(KarvoError::config("x").debug(true), "Config(\n    \"x\",\n)");
    EXPECT_EQ(KarvoError::io(IoError::from_errno(2)).debug(true),
              "Io(\n    Os {\n        code: 2,\n        kind: NotFound,\n"
              "        message: \"No such file or directory\",\n    },\n)");
}

TEST(BaseError, CausesOnlyForWrappingVariants) {
    // Kinds that hold only a text or numbers have nothing beneath them. A wrapping kind lists the
    // wrapped error's own message first, without the "IO error: " prefix, and then that error's
    // causes in order. A context put before the display does not enter the list.
    EXPECT_TRUE(KarvoError::service("x").causes().empty());
    EXPECT_TRUE(KarvoError::config("x").causes().empty());
    EXPECT_TRUE(KarvoError::port_in_use(1, 2).causes().empty());
    EXPECT_EQ(KarvoError::io(IoError::from_errno(2)).causes(),
              std::vector<std::string>{"No such file or directory (os error 2)"});
    EXPECT_EQ(KarvoError::io_in_context("Failed to write /srv/a: ", IoError::from_errno(2)).causes(),
              std::vector<std::string>{"No such file or directory (os error 2)"});
    // The parentheses around the vector keep the commas in its braces from splitting the macro's
    // arguments.
    EXPECT_EQ(KarvoError::http({"top", {"mid", "root"}}).causes(), (std::vector<std::string>{"top", "mid", "root"}));
}

// A failure among several files names the one it met before the form the kind pins, which stays
// whole: the error report shows the context, then "IO error: ..." and its cause line as before.
TEST(BaseError, AContextGoesBeforeTheDisplayAndKeepsTheRest) {
    const KarvoError io = KarvoError::io(IoError::from_errno(28)).in_context("Failed to write /k/a: ");
    EXPECT_EQ(io.message(), "Failed to write /k/a: IO error: No space left on device (os error 28)");
    EXPECT_EQ(io.kind(), KarvoError::Kind::Io);
    EXPECT_EQ(io.raw_os_error(), 28);
    EXPECT_EQ(io.causes(), std::vector<std::string>{"No space left on device (os error 28)"});
    EXPECT_STREQ(io.what(), "Failed to write /k/a: IO error: No space left on device (os error 28)");
    EXPECT_EQ(ChainedError(io).report(),
              "Failed to write /k/a: IO error: No space left on device (os error 28)\n\nCaused by:\n"
              "    No space left on device (os error 28)");
    // Each context goes to the very front, so the one added last is read first: "b: " and then "a:
    // " gives "a: b: ".
    EXPECT_EQ(KarvoError::backup("x").in_context("b: ").in_context("a: ").message(), "a: b: Backup error: x");
    EXPECT_EQ(KarvoError::port_in_use(1, 2).in_context("c: ").message(),
              "c: Port 1 is already in use by process 2");
}

TEST(BaseError, DebugQuote) {
    EXPECT_EQ(debug_quote("plain é"), "\"plain é\"");
    EXPECT_EQ(debug_quote("a\"b\\c\r\n\t\x01\x7f"), R"("a\"b\\c\r\n\t\u{1}\u{7f}")");
    // The explicit length is needed: built from the literal alone, the string would end at the NUL
    // and be empty.
    EXPECT_EQ(debug_quote(std::string("\0", 1)), R"("\0")");
    // The bytes C2 85 are valid UTF-8 for the control character U+0085, so they are escaped as one
    // code point. A lone FF is not valid UTF-8 and is escaped as a byte.
    EXPECT_EQ(debug_quote("next\xC2\x85line \xFF"), R"("next\u{85}line \xff")");
}

TEST(BaseError, PrintableEscapesWhatATerminalWouldObey) {
    struct Case {
        std::string text;
        const char* shown;        // printable()
        const char* shown_lines;  // printable_lines()
    };
    // The two functions differ only on the line feed, which printable_lines() keeps; both keep
    // tabs and escape a carriage return. Backslashes and quotes stay as they are, unlike in
    // debug_quote(), and this is why a second pass finds nothing to escape. The literal after \x9B
    // is split because the digits of "31m" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"plain é ✓ \"q\" \\ back", "plain é ✓ \"q\" \\ back", "plain é ✓ \"q\" \\ back"},
        {"tab\tkept", "tab\tkept", "tab\tkept"},
        {"two\nlines\r\n", R"(two\nlines\r\n)", "two\nlines\\r\n"},
        {"\x1b[2J\x1b]0;title\x07", R"(\u{1b}[2J\u{1b}]0;title\u{7})", R"(\u{1b}[2J\u{1b}]0;title\u{7})"},
        {std::string("nul\0del\x7f", 8), R"(nul\0del\u{7f})", R"(nul\0del\u{7f})"},
        {"c1 \xC2\x9B"
         "31m \xC2\x85",
         R"(c1 \u{9b}31m \u{85})", R"(c1 \u{9b}31m \u{85})"},
        {"bytes \x9B\xFF\xC3", R"(bytes \x9b\xff\xc3)", R"(bytes \x9b\xff\xc3)"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.text), c.shown) << c.text;
        EXPECT_EQ(printable_lines(c.text), c.shown_lines) << c.text;
        // What it gives is itself printable: a second pass changes nothing.
        EXPECT_EQ(printable(printable(c.text)), c.shown) << c.text;
        EXPECT_EQ(printable_lines(printable_lines(c.text)), c.shown_lines) << c.text;
    }
}

// Clears the variable before each test, so that a value from the caller's environment cannot add a
// backtrace to an expected report, and after it, so that a value set here does not reach later
// tests.
class BaseChainedError : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("KARVO_BACKTRACE"); }
    void TearDown() override { unsetenv("KARVO_BACKTRACE"); }
};

TEST_F(BaseChainedError, ReportWithoutCauses) {
    ChainedError e(KarvoError::service("stopped"));
    EXPECT_EQ(e.report(), "Service error: stopped");
    EXPECT_FALSE(e.backtrace());
}

TEST_F(BaseChainedError, ReportWithOneMultiLineCause) {
    // A message that ends in a line feed (as a TOML reader's report does) keeps the indent after it.
    ChainedError e = with_config_load_context(KarvoError::config("bad value at line 1\n  |\n1 | a =\n"));
    // A single cause gets no number, and four spaces go in after each of its line feeds: "  |",
    // with two spaces of its own, comes out with six.
    EXPECT_EQ(e.report(),
              "Failed to load configuration\n\nCaused by:\n"
              "    Configuration error: bad value at line 1\n      |\n    1 | a =\n    ");
}

TEST_F(BaseChainedError, ReportWithThreeCauses) {
    // Each context() becomes the new message and pushes the former one down to be the first cause.
    // The Io error gives two entries, its display and the wrapped system error, so three causes
    // stand under "top".
    ChainedError e = ChainedError(KarvoError::io(IoError::from_errno(2))).context("reading a\nb").context("top");
    EXPECT_EQ(e.message(), "top");
    // Several causes are numbered from 0. The lead "    0: " is seven characters wide, so the
    // second line of that cause is indented by seven spaces to line up with the first.
    EXPECT_EQ(e.report(),
              "top\n\nCaused by:\n"
              "    0: reading a\n       b\n"
              "    1: IO error: No such file or directory (os error 2)\n"
              "    2: No such file or directory (os error 2)");
}

TEST_F(BaseChainedError, ConfigLoadContext) {
    ChainedError e = with_config_load_context(KarvoError::io(IoError::from_errno(13)));
    EXPECT_EQ(e.message(), "Failed to load configuration");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"IO error: Permission denied (os error 13)",
                                                    "Permission denied (os error 13)"}));
    // A bare IoError is itself the top message, so unlike one wrapped in a KarvoError it leaves no
    // cause.
    EXPECT_TRUE(ChainedError(IoError::from_errno(2)).causes().empty());
}

TEST_F(BaseChainedError, BacktraceOnlyWhenSwitchedOn) {
    // The value "0" counts as off, so being set is not enough to switch the backtrace on.
    setenv("KARVO_BACKTRACE", "0", 1);
    EXPECT_FALSE(ChainedError("x").backtrace());
    setenv("KARVO_BACKTRACE", "1", 1);
    // The backtrace must survive the context() wrapped around the error, and the cause passed in
    // moves down behind "x".
    ChainedError e = ChainedError("x", {"cause"}).context("top");
    ASSERT_TRUE(e.backtrace());
    const std::string report = e.report();
    const std::string head = "top\n\nCaused by:\n    0: x\n    1: cause\n\nStack backtrace:\n";
    // Only the part before the stack frames is compared, since the frames depend on the build; the
    // size check then shows that some text follows the heading.
    ASSERT_EQ(report.substr(0, head.size()), head);
    EXPECT_GT(report.size(), head.size());
    // The report must not end in white space. The cast is needed because std::isspace is undefined
    // for negative char values.
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(report.back())));
}

}  // namespace
}  // namespace karvo
