// Asks one question and prints the answer on standard output as "RESULT:<answer>":
//   prompt_driver text PROMPT DEFAULT          -> RESULT:<text> or RESULT:none
//   prompt_driver confirm PROMPT               -> RESULT:yes or RESULT:no
//   prompt_driver confirm_default_no PROMPT
//   prompt_driver confirm_destructive PROMPT
//   prompt_driver input PROMPT                 -> RESULT:<text> or RESULT:none
//   prompt_driver select PROMPT LABEL...       -> RESULT:<index> or RESULT:none
//   prompt_driver confirm_plain PROMPT         -> RESULT:yes, RESULT:no or ERROR:<io error>, status 1
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ui/prompt.hpp"

namespace {

int usage() {
    std::fputs("usage: prompt_driver text PROMPT DEFAULT | input PROMPT | select PROMPT LABEL... |\n"
               "       confirm|confirm_default_no|confirm_destructive|confirm_plain PROMPT\n",
               stderr);
    return 2;
}

void print_result(std::string_view answer) { std::printf("RESULT:%.*s\n", static_cast<int>(answer.size()), answer.data()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view kind = argv[1];
    const std::string_view prompt = argv[2];
    if (kind == "text") {
        if (argc != 4) return usage();
        auto answer = karvo::ui::prompt_text(prompt, argv[3]);
        print_result(answer ? *answer : "none");
        return 0;
    }
    if (kind == "select") {
        const std::vector<std::string> labels(argv + 3, argv + argc);
        auto index = karvo::ui::prompt_select(prompt, labels);
        print_result(index ? std::to_string(*index) : "none");
        return 0;
    }
    if (argc != 3) return usage();
    if (kind == "input") {
        auto answer = karvo::ui::prompt_input(prompt);
        print_result(answer ? *answer : "none");
        return 0;
    }
    bool yes = false;
    if (kind == "confirm") {
        yes = karvo::ui::confirm(prompt);
    } else if (kind == "confirm_default_no") {
        yes = karvo::ui::confirm_default_no(prompt);
    } else if (kind == "confirm_destructive") {
        yes = karvo::ui::confirm_destructive(prompt);
    } else if (kind == "confirm_plain") {
        try {
            yes = karvo::ui::confirm_plain(prompt);
        } catch (const karvo::IoError& e) {
            std::printf("ERROR:%s\n", e.what());
            return 1;
        }
    } else {
        return usage();
    }
    print_result(yes ? "yes" : "no");
    return 0;
}
