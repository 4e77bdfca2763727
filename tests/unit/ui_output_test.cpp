/*
 * Compares the console helpers' output byte for byte, by pointing a real file descriptor at a
 * temporary file while a helper runs. A test either forces the styling decision for a stream or
 * drops it, so that the next print decides again from the environment. That decision and the
 * styling variables belong to the whole process, so the tests that change them share a fixture
 * that puts both back.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "ui/output.hpp"
#include "ui/style.hpp"

namespace karvo::ui {
namespace {

// Runs `body` with file descriptor `fd` pointing at a temporary file and returns what was written.
std::string capture_fd(int fd, const std::function<void()>& body) {
    // Text still buffered from before belongs to the old target; flushed now, it cannot end up in
    // the captured file.
    std::fflush(nullptr);
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        ADD_FAILURE() << "tmpfile failed";
        return {};
    }
    int saved = ::dup(fd);
    ::dup2(::fileno(file), fd);
    body();
    // What body left in the stdio buffers must reach the file before the descriptor goes back, or
    // it would be missing from the result.
    std::fflush(nullptr);
    ::dup2(saved, fd);
    ::close(saved);
    std::string out;
    // The redirected descriptor shares its file offset with this stream, so without the rewind
    // reading would begin at the end.
    std::rewind(file);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
    std::fclose(file);
    return out;
}

std::string capture_stdout(const std::function<void()>& body) { return capture_fd(STDOUT_FILENO, body); }

// The styling variables of this process, put back as they were after each test.
class StylingEnvironment : public ::testing::Test {
protected:
    // saved_ is matched to these names by index, so SetUp and TearDown must walk them in the same
    // order.
    static constexpr const char* kNames[] = {"NO_COLOR", "TERM", "CLICOLOR", "CLICOLOR_FORCE"};

    void SetUp() override {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            // Copies the value, since a later setenv may overwrite what getenv pointed to, and
            // keeps unset apart from set but empty.
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i])
                ::setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(kNames[i]);
        }
        set_styling_for_tests(Stream::Stdout, std::nullopt);
        set_styling_for_tests(Stream::Stderr, std::nullopt);
    }

    std::vector<std::optional<std::string>> saved_;
};

struct HelperCase {
    const char* name;
    std::function<void()> call;
    std::string plain;
    std::string styled;
};

// The number given to print_title is the length of the rule beneath, independent of the title: 3
// gives ─── under the fifteen characters of "Firewall Status". An empty value still gets its
// codes, as the kv case shows.
std::vector<HelperCase> helper_cases() {
    return {
        {"header", [] { print_header("Setup"); }, "\n=== Setup ===\n\n", "\n\x1b[37m\x1b[1m=== Setup ===\x1b[0m\n\n"},
        {"header empty", [] { print_header(""); }, "\n===  ===\n\n", "\n\x1b[37m\x1b[1m===  ===\x1b[0m\n\n"},
        {"section", [] { print_section("Ports"); }, "\n--- Ports ---\n", "\n\x1b[37m\x1b[1m--- Ports ---\x1b[0m\n"},
        {"kv", [] { print_kv("Node", "alpha-1"); }, "  Node: alpha-1\n",
         "  \x1b[2mNode\x1b[0m: \x1b[36m\x1b[1malpha-1\x1b[0m\n"},
        {"kv empty value", [] { print_kv("Path", ""); }, "  Path: \n", "  \x1b[2mPath\x1b[0m: \x1b[36m\x1b[1m\x1b[0m\n"},
        {"list item", [] { print_list_item("RPC", "8545"); }, "  • RPC: 8545\n",
         "  \x1b[2m•\x1b[0m \x1b[36mRPC:\x1b[0m 8545\n"},
        {"success", [] { print_success("Saved"); }, "  ✓ Saved\n", "  \x1b[32m\x1b[1m✓\x1b[0m Saved\n"},
        {"error", [] { print_error("Port busy"); }, "  ✗ Port busy\n", "  \x1b[31m\x1b[1m✗\x1b[0m Port busy\n"},
        {"warning", [] { print_warning("Low disk"); }, "  ⚠ Low disk\n", "  \x1b[33m\x1b[1m⚠\x1b[0m Low disk\n"},
        {"step", [] { print_step("Starting"); }, "  → Starting\n", "  \x1b[36m→\x1b[0m Starting\n"},
        {"hint", [] { print_hint("Try again"); }, "  → Try again\n", "  \x1b[2m→\x1b[0m Try again\n"},
        {"title", [] { print_title("Firewall Status", 3); }, "Firewall Status\n───\n",
         "\x1b[36m\x1b[1mFirewall Status\x1b[0m\n\x1b[2m───\x1b[0m\n"},
        {"title bold", [] { print_title("Keys", 2, TitleStyle::Bold); }, "Keys\n──\n",
         "\x1b[1mKeys\x1b[0m\n\x1b[2m──\x1b[0m\n"},
    };
}

TEST_F(StylingEnvironment, HelpersWriteTheirLinesPlainAndStyled) {
    for (const auto& c : helper_cases()) {
        set_styling_for_tests(Stream::Stdout, false);
        EXPECT_EQ(capture_stdout(c.call), c.plain) << c.name << " (plain)";
        set_styling_for_tests(Stream::Stdout, true);
        EXPECT_EQ(capture_stdout(c.call), c.styled) << c.name << " (styled)";
    }
}

// Keeps what follows the last line feed, even when empty: "a\n" gives "a" and "", and an empty
// string gives one empty line.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(s.substr(start, nl - start));
    lines.push_back(s.substr(start));
    return lines;
}

TEST_F(StylingEnvironment, BannerIsFiveSlantedArtLinesAndTheCaption) {
    set_styling_for_tests(Stream::Stdout, false);
    const std::string plain = capture_stdout([] { print_banner(); });
    const auto lines = split_lines(plain);
    // "", five art lines, "", caption, "" and the empty rest after the final newline.
    ASSERT_EQ(lines.size(), 10u) << plain;
    EXPECT_EQ(lines[0], "");
    for (int i = 0; i < 5; ++i) {
        const std::string& art = lines[1 + i];
        SCOPED_TRACE(art);
        // The slant: the first art line starts at column 4, the next at 3, and the fifth at 0.
        EXPECT_EQ(art.find_first_not_of(' '), static_cast<std::size_t>(4 - i));
        EXPECT_LE(art.size(), 33u);
        EXPECT_NE(art.back(), ' ');
        EXPECT_EQ(art.find_first_not_of("/\\_| ,<"), std::string::npos);
    }
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "LUNOR/VAREK Network Installer");
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[9], "");

    set_styling_for_tests(Stream::Stdout, true);
    const std::string styled = capture_stdout([] { print_banner(); });
    const std::string open = "\x1b[37m\x1b[1m";
    const std::string close = "\x1b[0m\n";
    ASSERT_GT(styled.size(), open.size() + close.size());
    EXPECT_EQ(styled.substr(0, open.size()), open);
    EXPECT_EQ(styled.substr(styled.size() - close.size()), close);
    // One pair of codes encloses the whole banner, blank lines included. close carries the final
    // line feed after the reset, so plain is compared without its own last one.
    EXPECT_EQ(styled.substr(open.size(), styled.size() - open.size() - close.size()), plain.substr(0, plain.size() - 1));
}

// The real decision, from the environment, on a redirected standard output.
TEST_F(StylingEnvironment, RedirectedOutputIsPlainUnlessForced) {
    ::unsetenv("NO_COLOR");
    ::unsetenv("CLICOLOR");
    ::setenv("TERM", "xterm", 1);
    ::unsetenv("CLICOLOR_FORCE");
    // With the old decision dropped, the next one falls inside the capture, where standard output
    // is already the temporary file.
    set_styling_for_tests(Stream::Stdout, std::nullopt);
    EXPECT_EQ(capture_stdout([] { print_success("done"); }), "  ✓ done\n");

    ::setenv("CLICOLOR_FORCE", "1", 1);
    // Without this the plain decision from the first print would still hold.
    set_styling_for_tests(Stream::Stdout, std::nullopt);
    EXPECT_EQ(capture_stdout([] { print_success("done"); }), "  \x1b[32m\x1b[1m✓\x1b[0m done\n");
}

TEST_F(StylingEnvironment, DecisionIsKeptOnceMade) {
    ::setenv("CLICOLOR_FORCE", "1", 1);
    set_styling_for_tests(Stream::Stdout, std::nullopt);
    EXPECT_TRUE(capture_stdout([] { print_step("a"); }).find("\x1b[36m") != std::string::npos);
    ::unsetenv("CLICOLOR_FORCE");
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_TRUE(capture_stdout([] { print_step("b"); }).find("\x1b[36m") != std::string::npos);
    // Standard error decides on its own, from today's environment and its own redirection.
    bool stderr_styled = true;
    // Asked inside the capture, so that standard error is a file at that moment. The flag begins
    // true, so the check also fails if the body does not run.
    capture_fd(STDERR_FILENO, [&] { stderr_styled = styling_enabled(Stream::Stderr); });
    EXPECT_FALSE(stderr_styled);
}

TEST(WriteOut, WritesTextAsItIsAndLinesWithALineFeed) {
    EXPECT_EQ(capture_stdout([] {
                  write_out("a");
                  write_out("");
                  write_line("b");
                  write_line("");
              }),
              "ab\n\n");
}

// With the read end closed, a write to the pipe fails with EPIPE and raises SIGPIPE, which by
// default ends the process.
TEST(WriteOut, AClosedPipeIsNotAFailure) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::fflush(nullptr);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    // SIGPIPE is the process's business; here it is ignored so that only the helper is judged.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    write_line("lost");
    print_error("lost too");
    std::signal(SIGPIPE, old);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // Getting here is the result: there is no output to compare, and a helper that threw would
    // have failed the test.
    SUCCEED();
}

}  // namespace
}  // namespace karvo::ui
