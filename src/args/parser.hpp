// A small declarative command-line parser: a command tree built from declarations, matches kept by
// argument id, generated help and usage errors.
//
// Behaviour that holds for every tree:
//   - commands and long options match only by their whole name (no abbreviation, no aliases);
//   - an option takes its value from the next word, or after "=" ("--lines=5", "-l5", "-l=5");
//     a flag given "=value" is refused;
//   - a non-repeatable argument given twice at one level is refused;
//   - global arguments are accepted at every depth; a command's own short letter wins over a
//     global or built-in one ("ha init -v" is --vip, "diagnostics logs -h" is --hours);
//   - "-h"/"--help", "-V"/"--version" and a "help" sub-command (on every command that has
//     sub-commands) are added by the parser.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace karvo::args {

using KeyValue = std::pair<std::string, std::string>;
using Value = std::variant<bool, std::string, std::uint64_t, KeyValue>;

// Turns one raw value into a typed value, or gives the reason it is refused.
using ValueParser = std::function<std::variant<Value, std::string>(const std::string&)>;

ValueParser string_parser();
// Unsigned decimal integers with an optional leading "+", within [0, max].
ValueParser unsigned_parser(std::uint64_t max);
inline ValueParser u16_parser() { return unsigned_parser(UINT16_MAX); }
inline ValueParser u32_parser() { return unsigned_parser(UINT32_MAX); }
inline ValueParser u64_parser() { return unsigned_parser(UINT64_MAX); }

enum class ArgKind { Flag, Option, Positional };

struct Arg {
    static Arg flag(std::string id, char short_name, std::string long_name, std::string help);
    static Arg option(std::string id, char short_name, std::string long_name, std::string value_name,
                      std::string help);
    static Arg positional(std::string id, std::string value_name, std::string help);

    Arg& required(bool on = true) { is_required = on; return *this; }
    // Options: repeatable, each occurrence adds a value. Positionals: takes every remaining word.
    Arg& multiple(bool on = true) { is_multiple = on; return *this; }
    Arg& default_value(std::string v) { default_text = std::move(v); return *this; }
    Arg& delimiter(char c) { value_delimiter = c; return *this; }
    Arg& global(bool on = true) { is_global = on; return *this; }
    Arg& hidden(bool on = true) { is_hidden = on; return *this; }
    Arg& parser(ValueParser p) { value_parser = std::move(p); return *this; }

    std::string id;
    ArgKind kind = ArgKind::Flag;
    char short_name = 0;
    std::string long_name;
    std::string value_name;
    std::string help;
    bool is_required = false;
    bool is_multiple = false;
    std::optional<std::string> default_text;
    char value_delimiter = 0;
    bool is_global = false;
    bool is_hidden = false;
    ValueParser value_parser;
};

struct Command {
    explicit Command(std::string command_name) : name(std::move(command_name)) {}

    Command& set_about(std::string text) { about = std::move(text); return *this; }
    Command& set_long_about(std::string text) { long_about = std::move(text); return *this; }
    Command& set_version(std::string text) { version = std::move(text); return *this; }
    Command& add(Arg a) { args.push_back(std::move(a)); return *this; }
    Command& add(Command c) { subcommands.push_back(std::move(c)); return *this; }
    Command& require_subcommand(bool on = true) { subcommand_required = on; return *this; }
    Command& help_when_empty(bool on = true) { arg_required_else_help = on; return *this; }
    Command& set_hidden(bool on = true) { hidden = on; return *this; }
    // Argument groups occupy an id on their command; they change no parse outcome.
    Command& group(std::string id) { group_ids.push_back(std::move(id)); return *this; }
    // Every command below gets the version (and so accepts -V/--version).
    Command& propagate_version(bool on = true) { version_propagated = on; return *this; }

    const Command* find_subcommand(const std::string& sub) const;

    std::string name;
    std::string about;
    std::string long_about;
    std::string version;
    std::vector<Arg> args;
    std::vector<Command> subcommands;
    std::vector<std::string> group_ids;
    bool subcommand_required = false;
    bool arg_required_else_help = false;
    bool hidden = false;
    bool version_propagated = false;
};

// The values of one command level, by argument id, and the sub-command chosen there.
class Matches {
public:
    bool contains(const std::string& id) const { return values_.count(id) != 0; }
    // All values of an id (a flag has one bool), absent when the id was not matched.
    const std::vector<Value>* values(const std::string& id) const;
    // Removes and returns the values of an id; absent when not matched.
    std::optional<std::vector<Value>> remove(const std::string& id);

    bool has_subcommand() const { return subcommand_ != nullptr; }
    const std::string& subcommand_name() const { return subcommand_name_; }
    Matches* subcommand() { return subcommand_.get(); }
    // Takes the sub-command out: its name and its own matches.
    std::optional<std::pair<std::string, std::unique_ptr<Matches>>> remove_subcommand();

    // Used by the parser.
    void set(const std::string& id, std::vector<Value> values) { values_[id] = std::move(values); }
    void push(const std::string& id, Value v) { values_[id].push_back(std::move(v)); }
    void set_subcommand(std::string name, std::unique_ptr<Matches> m) {
        subcommand_name_ = std::move(name);
        subcommand_ = std::move(m);
    }

private:
    std::map<std::string, std::vector<Value>> values_;
    std::string subcommand_name_;
    std::unique_ptr<Matches> subcommand_;
};

// What the parser asks of the process when it does not return matches: print `text` on standard
// output (help, version; status 0) or on standard error (usage errors and the help of a command
// given nothing; status 2).
struct ParseExit {
    int status;
    std::string text;
    bool to_stdout() const { return status == 0; }
};

// Matches `args` (without the program name) against `root`. `bin_name` is the displayed name of
// the program in usage lines. Returns the root matches or the ParseExit to end with.
std::variant<Matches, ParseExit> parse(const Command& root, const std::vector<std::string>& args,
                                       const std::string& bin_name);

// A usage error raised after matching (by the conversion into the typed model), formatted like the
// parser's own against the command at `path` (sub-command names below the root).
ParseExit usage_error(const Command& root, const std::vector<std::string>& path, const std::string& message,
                      const std::string& bin_name);

// Help texts, exposed for tests: `long_help` is the --help form.
std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_help,
                        const std::string& bin_name);

// Conversion of one level's matches into typed model fields. Each take removes its id.
struct ConversionError {
    std::string message;
};

bool take_flag(Matches& m, const std::string& id);
std::string take_string(Matches& m, const std::string& id);
std::optional<std::string> take_opt_string(Matches& m, const std::string& id);
std::vector<std::string> take_strings(Matches& m, const std::string& id);
std::optional<std::vector<std::string>> take_opt_strings(Matches& m, const std::string& id);
std::uint64_t take_u64(Matches& m, const std::string& id);
std::optional<std::uint64_t> take_opt_u64(Matches& m, const std::string& id);
std::vector<KeyValue> take_pairs(Matches& m, const std::string& id);
// The level's sub-command; ConversionError "a subcommand is required but one was not provided".
std::pair<std::string, std::unique_ptr<Matches>> take_subcommand(Matches& m);
// ConversionError "the subcommand '<name>' wasn't recognized".
[[noreturn]] void unknown_subcommand(const std::string& name);

// Narrowing of a parsed integer whose parser already bounded it.
template <typename T>
T narrow(std::uint64_t v) {
    return static_cast<T>(v);
}
std::uint16_t take_u16(Matches& m, const std::string& id);
std::optional<std::uint16_t> take_opt_u16(Matches& m, const std::string& id);
std::uint32_t take_u32(Matches& m, const std::string& id);

}  // namespace karvo::args
