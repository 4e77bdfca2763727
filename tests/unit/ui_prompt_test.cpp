#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include <unistd.h>

#include "ui/prompt.hpp"

namespace karvo::ui {
namespace {

// Without a terminal on standard error no question is asked: each helper returns its own default
// at once and draws nothing, even when the controlling terminal could be read.
TEST(Prompts, WithoutATerminalOnStderrEachReturnsItsDefault) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fflush(stderr);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file), STDERR_FILENO);

    std::optional<std::string> text = prompt_text("Port", "3001");
    bool yes = confirm("Go on?");
    bool default_no = confirm_default_no("Remove data?");
    bool destructive = confirm_destructive("Wipe?");
    std::optional<std::string> input = prompt_input("Path");
    std::optional<std::size_t> choice = prompt_select("Pick", {"a", "b"});

    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::fseek(file, 0, SEEK_END);
    const long drawn = std::ftell(file);
    std::fclose(file);

    EXPECT_EQ(text, std::nullopt);
    EXPECT_TRUE(yes);
    EXPECT_FALSE(default_no);
    EXPECT_FALSE(destructive);
    EXPECT_EQ(input, std::nullopt);
    EXPECT_EQ(choice, std::nullopt);
    EXPECT_EQ(drawn, 0);
}

}  // namespace
}  // namespace karvo::ui
