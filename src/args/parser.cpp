/*
 * Parses a word list against a command tree, renders help and usage errors, and converts the
 * matches into typed values. `parse` runs a one-shot Parser: `walk` classifies words and fills one
 * Level per command entered, then `finish` applies defaults and required checks from the root
 * down. The levels are then chained into nested Matches. Problems are thrown as Failure and become
 * a ParseExit whose usage line comes from `chain_` at that moment. The take functions afterwards
 * empty a Matches id by id, so each id can be taken once.
 */
#include "args/parser.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/number.hpp"
#include "base/utf8.hpp"

namespace karvo::args {

namespace {

// Narrow integer types are read as signed 64-bit first and then checked against their range, so a
// negative number is named as out of range rather than as a bad digit.
std::variant<std::uint64_t, std::string> read_ranged(const std::string& text, std::uint64_t max) {
    // For a maximum of 65535, `-5` gives "-5 is not in 0..=65535", while `-0` passes as 0.
    std::string_view s = text;
    const bool negative = !s.empty() && s.front() == '-';
    if (negative) s.remove_prefix(1);
    // The magnitude of a signed 64-bit number; after a "-" only digits may follow.
    if (negative && (s.empty() || s.front() == '+')) return std::string(number_error_text(NumberError::InvalidDigit));
    // The negative side reaches one further than the positive one, as in a signed 64-bit range.
    // Beyond these limits the text is refused as too small or too large, without naming the
    // allowed range.
    auto r = parse_unsigned(s, negative ? 9223372036854775808ULL : 9223372036854775807ULL);
    if (auto* e = std::get_if<NumberError>(&r)) {
        if (*e == NumberError::TooLarge && negative) return std::string("number too small to fit in target type");
        return std::string(number_error_text(*e));
    }
    const std::uint64_t v = std::get<std::uint64_t>(r);
    if (negative && v != 0) return "-" + std::to_string(v) + " is not in 0..=" + std::to_string(max);
    if (v > max) return std::to_string(v) + " is not in 0..=" + std::to_string(max);
    return v;
}

// Names an argument in messages: `<FILE>` for a positional, `--lines <N>` for an option. The short
// form appears when there is no long name.
std::string arg_display(const Arg& a) {
    if (a.kind == ArgKind::Positional) return "<" + a.value_name + ">";
    std::string s = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
    if (a.kind == ArgKind::Option) s += " <" + a.value_name + ">";
    return s;
}

std::string positional_usage(const Arg& a) {
    std::string s = a.is_required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
    if (a.is_multiple) s += "...";
    return s;
}

// The chain of commands from the root down a path of sub-command names (all must exist).
std::vector<const Command*> resolve_path(const Command& root, const std::vector<std::string>& path) {
    // The pointers refer into the tree under `root`, which must outlive the chain. An unknown name
    // ends the walk, leaving the chain at the last command found, so it holds at least the root.
    std::vector<const Command*> chain{&root};
    for (const auto& name : path) {
        const Command* next = chain.back()->find_subcommand(name);
        if (!next) break;
        chain.push_back(next);
    }
    return chain;
}

// Global arguments that a command inherits from its ancestors, nearest last.
std::vector<const Arg*> inherited_globals(const std::vector<const Command*>& chain) {
    std::vector<const Arg*> out;
    // Stops before the last command, whose own arguments the caller lists separately.
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        for (const auto& a : chain[i]->args)
            if (a.is_global) out.push_back(&a);
    return out;
}

const Command& last(const std::vector<const Command*>& chain) { return *chain.back(); }

bool own_short_taken(const Command& c, char s) {
    return std::any_of(c.args.begin(), c.args.end(), [s](const Arg& a) { return a.kind != ArgKind::Positional && a.short_name == s; });
}
bool own_long_taken(const Command& c, const std::string& l) {
    return std::any_of(c.args.begin(), c.args.end(), [&](const Arg& a) { return a.kind != ArgKind::Positional && a.long_name == l; });
}

// A command answers to the version option through its own version, or through a command on the
// chain that has a version and propagates it.
bool has_version(const std::vector<const Command*>& chain) {
    if (!last(chain).version.empty()) return true;
    for (const Command* c : chain)
        if (c->version_propagated && !c->version.empty()) return true;
    return false;
}

std::string version_text(const std::vector<const Command*>& chain) {
    // The version line names the program, at every depth.
    const Command& root = *chain.front();
    std::string v = root.version;
    // The last command's own version replaces the root's number, but the printed name stays the
    // root's.
    if (!last(chain).version.empty()) v = last(chain).version;
    return root.name + " " + v + "\n";
}

std::string usage_line(const std::vector<const Command*>& chain, const std::string& bin_name) {
    std::string s = bin_name;
    // Starts at 1 because `bin_name` already stands for the root.
    for (size_t i = 1; i < chain.size(); ++i) s += " " + chain[i]->name;
    const Command& c = last(chain);
    s += " [OPTIONS]";
    // Required options are spelled out ahead of the positionals; the others are covered by
    // [OPTIONS].
    for (const auto& a : c.args)
        if (a.kind != ArgKind::Positional && a.is_required) s += " " + arg_display(a);
    for (const auto& a : c.args)
        if (a.kind == ArgKind::Positional) s += " " + positional_usage(a);
    if (!c.subcommands.empty()) s += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return s;
}

// `spec` carries its own two-space indent, which therefore counts towards the column width.
struct HelpRow {
    std::string spec;
    std::string help;
};

std::string option_spec(const Arg& a, bool show_short, bool show_long) {
    std::string s = "  ";
    if (show_short && a.short_name) {
        s += std::string("-") + a.short_name;
        if (show_long && !a.long_name.empty()) s += ", ";
    } else {
        // Four spaces take the place of `-x, `, so long names line up whether or not a short one
        // is shown.
        s += "    ";
    }
    if (show_long && !a.long_name.empty()) s += "--" + a.long_name;
    if (a.kind == ArgKind::Option) {
        s += " <" + a.value_name + ">";
        if (a.is_multiple) s += "...";
    }
    return s;
}

std::string with_default(const Arg& a) {
    std::string h = a.help;
    if (a.default_text) {
        if (!h.empty()) h += " ";
        h += "[default: " + *a.default_text + "]";
    }
    return h;
}

std::string render_rows(const std::string& title, const std::vector<HelpRow>& rows, size_t width) {
    std::string out = title + ":\n";
    for (const auto& r : rows) {
        std::string line = r.spec;
        if (!r.help.empty()) {
            // `width` must be at least the size of each spec that has help text, or the unsigned
            // subtraction wraps around. With width 10 and a 6-character spec, 6 spaces follow and
            // the help starts after 12 characters.
            line += std::string(width - r.spec.size() + 2, ' ');
            line += r.help;
        }
        out += line + "\n";
    }
    return out;
}

constexpr const char* kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// The help of the parser's own `help` command below the last command of `chain`. It takes only
// command names, so it lists no options.
std::string render_help_command_help(const std::vector<const Command*>& chain, const std::string& bin_name) {
    std::string usage = bin_name;
    for (size_t i = 1; i < chain.size(); ++i) usage += " " + chain[i]->name;
    const HelpRow row{"  [COMMAND]...", "Print help for the subcommand(s)"};
    return std::string(kHelpCommandAbout) + "\n\nUsage: " + usage + " help [COMMAND]...\n\n" +
           render_rows("Arguments", {row}, row.spec.size());
}

// Renders the help of the last command in `chain`. The earlier commands supply the usage path, the
// inherited globals and a propagated version.
std::string render_help_chain(const std::vector<const Command*>& chain, bool long_help, const std::string& bin_name) {
    const Command& c = last(chain);
    std::string out;
    // The long form falls back to the short description when there is no long one.
    const std::string& about = (long_help && !c.long_about.empty()) ? c.long_about : c.about;
    if (!about.empty()) out += about + "\n\n";
    out += "Usage: " + usage_line(chain, bin_name) + "\n";

    std::vector<HelpRow> commands, arguments, options;
    for (const auto& s : c.subcommands)
        if (!s.hidden) commands.push_back({"  " + s.name, s.about});
    // Tests the declared sub-commands rather than the visible rows, so `help` is listed even when
    // all of them are hidden.
    if (!c.subcommands.empty())
        commands.push_back({"  help", kHelpCommandAbout});
    for (const auto& a : c.args)
        if (a.kind == ArgKind::Positional && !a.is_hidden) arguments.push_back({"  " + positional_usage(a), with_default(a)});

    std::vector<const Arg*> listed;
    for (const auto& a : c.args)
        if (a.kind != ArgKind::Positional && !a.is_hidden) listed.push_back(&a);
    for (const Arg* g : inherited_globals(chain))
        if (!g->is_hidden) listed.push_back(g);
    for (const Arg* a : listed) {
        // Ownership is decided by address, so an inherited argument with the same names as an own
        // one is still treated as inherited.
        bool is_own = std::any_of(c.args.begin(), c.args.end(), [a](const Arg& x) { return &x == a; });
        // An inherited global loses just the name that the command reuses. If the command has its
        // own `-v`, a global `-v, --verbose` is listed as `--verbose` alone.
        bool show_short = is_own || !own_short_taken(c, a->short_name);
        bool show_long = is_own || !own_long_taken(c, a->long_name);
        // Nothing is left to show once both names are shadowed.
        if (!show_long && !(show_short && a->short_name)) continue;
        options.push_back({option_spec(*a, show_short, show_long), with_default(*a)});
    }
    {
        Arg help = Arg::flag("help", 'h', "help", "Print help");
        // The hint about the other help form appears just when the two descriptions differ.
        if (c.long_about.size() && c.long_about != c.about)
            help.help = long_help ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
        // The built-in names give way to the command's own in the listing, as they do in
        // `handle_long` and `handle_short`.
        bool s = !own_short_taken(c, 'h');
        bool l = !own_long_taken(c, "help");
        if (s || l) options.push_back({option_spec(help, s, l), help.help});
    }
    if (has_version(chain)) {
        Arg ver = Arg::flag("version", 'V', "version", "Print version");
        bool s = !own_short_taken(c, 'V');
        bool l = !own_long_taken(c, "version");
        if (s || l) options.push_back({option_spec(ver, s, l), ver.help});
    }

    // One width across the three sections keeps their help texts in a single column.
    size_t width = 0;
    for (const auto* rows : {&commands, &arguments, &options})
        for (const auto& r : *rows) width = std::max(width, r.spec.size());
    if (!commands.empty()) out += "\n" + render_rows("Commands", commands, width);
    if (!arguments.empty()) out += "\n" + render_rows("Arguments", arguments, width);
    if (!options.empty()) out += "\n" + render_rows("Options", options, width);
    return out;
}

std::string format_error(const std::vector<const Command*>& chain, const std::string& message, const std::string& bin_name) {
    return "error: " + message + "\n\nUsage: " + usage_line(chain, bin_name) + "\n\nFor more information, try '--help'.\n";
}

// Thrown from any depth of the parse and caught in `run`, which adds the usage line. The message
// therefore carries neither the "error: " prefix nor the usage text.
struct Failure {
    std::string message;
};

// State of a single parse. `chain_` holds the commands entered so far and `levels_` what was
// gathered for each, index by index. The root and the word list are held by pointer and reference,
// so they must outlive the parser.
class Parser {
public:
    Parser(const Command& root, const std::vector<std::string>& args, std::string bin)
        : args_(args), bin_(std::move(bin)) {
        chain_.push_back(&root);
        levels_.emplace_back();
    }

    // Can be called once, since the result is moved out of `levels_`. The linking at the end must
    // go from the deepest level up: top down, a level's matches would already have been moved into
    // its parent when its own child had to be attached.
    std::variant<Matches, ParseExit> run() {
        try {
            if (auto exit = walk()) return std::move(*exit);
            if (auto exit = finish()) return std::move(*exit);
        } catch (const Failure& f) {
            // `chain_` is read at the time of the failure, so the usage line describes the command
            // being handled when it was thrown.
            return ParseExit{2, format_error(chain_, f.message, bin_)};
        }
        // Attach each level to its parent, from the deepest up.
        for (size_t i = levels_.size() - 1; i > 0; --i)
            levels_[i - 1].matches->set_subcommand(chain_[i]->name, std::move(levels_[i].matches));
        return std::move(*levels_[0].matches);
    }

private:
    const Command& cur() const { return *chain_.back(); }
    size_t depth() const { return chain_.size() - 1; }

    // The named argument a word selects at the current level: the command's own, then the globals of
    // its ancestors, nearest first; with the level that declared it.
    template <typename Names>
    std::pair<const Arg*, size_t> find_named(Names&& names) const {
        for (const auto& a : cur().args)
            if (a.kind != ArgKind::Positional && names(a)) return {&a, depth()};
        // Counts down without wrapping: at depth 2 it visits levels 1 and 0, and at the root it
        // visits none.
        for (size_t i = depth(); i-- > 0;)
            for (const auto& a : chain_[i]->args)
                if (a.is_global && names(a)) return {&a, i};
        return {nullptr, 0};
    }
    std::pair<const Arg*, size_t> find_long(const std::string& name) const {
        return find_named([&](const Arg& a) { return a.long_name == name; });
    }
    std::pair<const Arg*, size_t> find_short(char c) const {
        return find_named([c](const Arg& a) { return a.short_name == c; });
    }

    Value parse_value(const Arg& a, const std::string& raw) const {
        // Checked ahead of the value parser because the refusal below quotes the raw text, which
        // would otherwise put invalid bytes into the message.
        if (!is_valid_utf8(raw)) throw Failure{"invalid UTF-8 was detected"};
        auto parser = a.value_parser ? a.value_parser : string_parser();
        auto r = parser(raw);
        if (auto* reason = std::get_if<std::string>(&r))
            throw Failure{"invalid value '" + raw + "' for '" + arg_display(a) + "': " + *reason};
        return std::get<Value>(std::move(r));
    }

    // Stores a named argument. `level` is where it was declared and where its value goes, so a
    // global given after a sub-command still lands in its ancestor's matches. `raw` is empty for
    // flags and must be set for options.
    void record(const Arg& a, size_t level, std::optional<std::string> raw) {
        auto key = a.id;
        auto& seen = levels_[depth()].seen;
        // Repeats are tracked at the level where the word stands, not at the declaring one.
        if (!a.is_multiple && seen.count(key)) throw Failure{"the argument '" + arg_display(a) + "' cannot be used multiple times"};
        seen.insert(key);
        Matches& m = *levels_[level].matches;
        if (a.kind == ArgKind::Flag) {
            // Replaces instead of appending, so a repeatable flag still ends up with one value.
            m.set(a.id, {Value(true)});
            return;
        }
        std::vector<std::string> parts;
        // With the delimiter `,`, the text `a,,b` gives `a`, an empty part and `b`. Empty text
        // gives one empty part. Each part is then parsed on its own.
        if (a.value_delimiter) {
            size_t start = 0;
            for (;;) {
                size_t pos = raw->find(a.value_delimiter, start);
                parts.push_back(raw->substr(start, pos == std::string::npos ? std::string::npos : pos - start));
                if (pos == std::string::npos) break;
                start = pos + 1;
            }
        } else {
            parts.push_back(*raw);
        }
        for (const auto& p : parts) m.push(a.id, parse_value(a, p));
    }

    // A lone `-` counts as an ordinary word. `-5` counts as a flag, so a value that begins with a
    // dash has to be attached, as in `--name=-5`.
    static bool looks_like_flag(const std::string& s) { return s.size() > 1 && s[0] == '-'; }

    std::string take_value(const Arg& a, size_t& i) {
        // Advancing `i` moves the loop in `walk` as well, so the value is not handled again as a
        // word of its own.
        if (i + 1 < args_.size() && !looks_like_flag(args_[i + 1])) return args_[++i];
        throw Failure{"a value is required for '" + arg_display(a) + "' but none was supplied"};
    }

    std::optional<ParseExit> help_exit(bool long_help) const {
        return ParseExit{0, render_help_chain(chain_, long_help, bin_)};
    }

    std::optional<ParseExit> handle_long(size_t& i) {
        const std::string& tok = args_[i];
        std::string body = tok.substr(2);
        std::optional<std::string> inline_value;
        // Splits at the first `=`, so `--set=a=b` carries the value `a=b`. `--name=` carries an
        // empty value, which is different from having none and does not take the next word.
        if (auto eq = body.find('='); eq != std::string::npos) {
            inline_value = body.substr(eq + 1);
            body = body.substr(0, eq);
        }
        auto [arg, level] = find_long(body);
        if (!arg) {
            // Reached after the lookup has failed, so a declared argument of the same name wins
            // over the built-in one. `--help=x` falls through to the refusal.
            if (body == "help" && !inline_value) return help_exit(true);
            if (body == "version" && !inline_value && has_version(chain_)) return ParseExit{0, version_text(chain_)};
            throw Failure{"unexpected argument '" + tok + "' found"};
        }
        if (arg->kind == ArgKind::Flag) {
            if (inline_value)
                throw Failure{"unexpected value '" + *inline_value + "' for '--" + arg->long_name + "' found; no more were expected"};
            record(*arg, level, std::nullopt);
        } else {
            record(*arg, level, inline_value ? *inline_value : take_value(*arg, i));
        }
        return std::nullopt;
    }

    // Reads a word as a cluster of short names. Flags let the scan go on, while the first option
    // takes the rest of the word, or the next word if nothing is left. `-vn5` sets the flag `v`
    // and gives option `n` the value 5.
    std::optional<ParseExit> handle_short(size_t& i) {
        const std::string& tok = args_[i];
        for (size_t j = 1; j < tok.size(); ++j) {
            char c = tok[j];
            auto [arg, level] = find_short(c);
            if (!arg) {
                if (c == 'h') return help_exit(false);
                if (c == 'V' && has_version(chain_)) return ParseExit{0, version_text(chain_)};
                throw Failure{std::string("unexpected argument '-") + c + "' found"};
            }
            if (arg->kind == ArgKind::Flag) {
                // Caught here because the scan would otherwise go on to look up `=` as a short
                // name.
                if (j + 1 < tok.size() && tok[j + 1] == '=')
                    throw Failure{"unexpected value '" + tok.substr(j + 2) + "' for '-" + c + "' found; no more were expected"};
                record(*arg, level, std::nullopt);
                continue;
            }
            std::string rest = tok.substr(j + 1);
            // Drops one `=`, so `-n5` and `-n=5` mean the same. `-n=` records an empty value
            // instead of taking the next word.
            if (!rest.empty() && rest[0] == '=') rest = rest.substr(1), record(*arg, level, rest);
            else if (!rest.empty()) record(*arg, level, rest);
            else record(*arg, level, take_value(*arg, i));
            return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<ParseExit> help_command(size_t i) {
        // Works on a copy, because looking up help does not enter the commands it passes and adds
        // no levels.
        std::vector<const Command*> chain = chain_;
        for (size_t k = i + 1; k < args_.size(); ++k) {
            const Command* next = chain.back()->find_subcommand(args_[k]);
            // The help command itself, the last word: `help help`, `update help help`.
            if (!next && args_[k] == "help" && !chain.back()->subcommands.empty() && k + 1 == args_.size())
                return ParseExit{0, render_help_command_help(chain, bin_)};
            if (!next) {
                // Makes the usage line name the deepest command that was found. `levels_` is now
                // out of step with `chain_`, which is harmless because the throw ends the parse
                // and `run` reads just `chain_` from there.
                chain_ = chain;
                throw Failure{"unrecognized subcommand '" + args_[k] + "'"};
            }
            chain.push_back(next);
        }
        // The help command gives the long form, like `--help`.
        return ParseExit{0, render_help_chain(chain, true, bin_)};
    }

    // Both vectors grow together; the rest of the class indexes them with the same depth.
    void enter(const Command* sub) {
        chain_.push_back(sub);
        levels_.emplace_back();
    }

    std::optional<ParseExit> handle_word(size_t& i, bool only_positional) {
        const std::string& tok = args_[i];
        const Command& c = cur();
        // Names of sub-commands are recognized until a non-repeatable positional has been filled
        // at this level. After `--` a word is not taken as a command.
        if (!only_positional && !c.subcommands.empty() && levels_.back().next_positional == 0) {
            if (tok == "help") return help_command(i);
            if (const Command* sub = c.find_subcommand(tok)) {
                enter(sub);
                return std::nullopt;
            }
        }
        std::vector<const Arg*> positionals;
        for (const auto& a : c.args)
            if (a.kind == ArgKind::Positional) positionals.push_back(&a);
        // A reference into `levels_`, valid because nothing below adds a level; the path that
        // calls `enter` has already returned.
        size_t& next = levels_.back().next_positional;
        if (next < positionals.size()) {
            const Arg& a = *positionals[next];
            levels_.back().matches->push(a.id, parse_value(a, tok));
            levels_.back().seen.insert(a.id);
            // A repeatable positional keeps its slot and so absorbs the words that follow; a
            // positional declared after it is not reached.
            if (!a.is_multiple) ++next;
            return std::nullopt;
        }
        // A command with sub-commands and no positionals can only have expected a command name
        // here, so the message says so.
        if (!c.subcommands.empty() && positionals.empty()) throw Failure{"unrecognized subcommand '" + tok + "'"};
        throw Failure{"unexpected argument '" + tok + "' found"};
    }

    std::optional<ParseExit> walk() {
        bool only_positional = false;
        for (size_t i = 0; i < args_.size(); ++i) {
            const std::string& tok = args_[i];
            // Counted before the word is handled, so a sub-command's name counts for its parent
            // and the new level starts at 0. `finish` relies on this to recognize a command given
            // nothing.
            ++levels_.back().consumed;
            std::optional<ParseExit> exit;
            // The first `--` is dropped and switches off option handling for the rest; a second
            // one is an ordinary word.
            if (!only_positional && tok == "--") {
                only_positional = true;
            } else if (!only_positional && tok.size() > 2 && tok.compare(0, 2, "--") == 0) {
                exit = handle_long(i);
            } else if (!only_positional && looks_like_flag(tok)) {
                exit = handle_short(i);
            } else {
                exit = handle_word(i, only_positional);
            }
            if (exit) return exit;
        }
        return std::nullopt;
    }

    // Fills in what the words left open and then checks for what is missing. Afterwards a declared
    // flag has a value, while an optional argument with no default stays absent.
    std::optional<ParseExit> finish() {
        // Validate each level from the root down, as the command line names them.
        std::vector<const Command*> full = chain_;
        for (size_t d = 0; d < full.size(); ++d) {
            // Cuts the chain to the level being checked, so an error about an outer command shows
            // that command's usage and not the innermost one's.
            chain_.assign(full.begin(), full.begin() + static_cast<long>(d) + 1);
            const Command& c = *full[d];
            Matches& m = *levels_[d].matches;
            std::vector<std::string> missing;
            for (const auto& a : c.args) {
                if (m.contains(a.id)) continue;
                // A default is tried before the required check, so an argument that has one is not
                // reported missing. The text goes through the value parser like typed input, but
                // is not split at the delimiter.
                if (a.default_text) {
                    m.push(a.id, parse_value(a, *a.default_text));
                } else if (a.kind == ArgKind::Flag) {
                    m.set(a.id, {Value(false)});
                } else if (a.is_required) {
                    missing.push_back(a.kind == ArgKind::Positional ? "<" + a.value_name + ">" : arg_display(a));
                }
            }
            // Reported after the whole level has been scanned, so one message lists all its
            // missing arguments.
            if (!missing.empty()) {
                std::string msg = "the following required arguments were not provided:";
                for (const auto& s : missing) msg += "\n  " + s;
                throw Failure{msg};
            }
            // Outer levels need no such check: a deeper level exists because a sub-command was
            // chosen there.
            bool is_last = d + 1 == full.size();
            if (is_last && c.subcommand_required) {
                // Defaults do not count as consumed words, so a command named without anything
                // after it gets its short help, with status 2.
                if (c.arg_required_else_help && levels_[d].consumed == 0) {
                    return ParseExit{2, render_help_chain(chain_, false, bin_)};
                }
                std::string path = bin_;
                for (size_t k = 1; k <= d; ++k) path += " " + full[k]->name;
                std::string names;
                for (const auto& s : c.subcommands)
                    if (!s.hidden) names += s.name + ", ";
                // The built-in command closes the list, which also absorbs the trailing comma:
                // `start, stop, help`.
                names += "help";
                throw Failure{"'" + path + "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]"};
            }
        }
        chain_ = full;
        return std::nullopt;
    }

    const std::vector<std::string>& args_;
    std::string bin_;
    std::vector<const Command*> chain_;
    // What the parse gathered at one command level, in step with chain_.
    struct Level {
        // Held by pointer so that `run` can hand the whole object over to the parent level.
        std::unique_ptr<Matches> matches = std::make_unique<Matches>();
        std::set<std::string> seen;  // ids given at this level, for the repeat check
        size_t consumed = 0;         // words taken at this level
        // Index among the command's positionals of the one to fill next.
        size_t next_positional = 0;
    };
    std::vector<Level> levels_;
};

// Takes the values of `id` out of `m` and returns the first. The reference points into `storage`,
// so the caller must keep that alive while using it.
const Value& single(Matches& m, const std::string& id, std::vector<Value>& storage) {
    auto v = m.remove(id);
    if (!v || v->empty()) throw ConversionError{"the following required argument was not provided: " + id};
    storage = std::move(*v);
    return storage.front();
}

[[noreturn]] void type_mismatch(const std::string& id) {
    // The definition and the model disagree on a value type: a programming error, not a usage error.
    std::fprintf(stderr, "karvo: internal error: argument '%s' has a value of an unexpected type\n", id.c_str());
    // Ends the process at once, without unwinding or exit handlers, so callers of `expect` cannot
    // catch this.
    std::_Exit(101);
}

// Returns a copy of the held value. T must be the type that the argument's value parser produces,
// such as std::uint64_t for `unsigned_parser`; flags hold bool.
template <typename T>
T expect(const Value& v, const std::string& id) {
    if (auto* p = std::get_if<T>(&v)) return *p;
    type_mismatch(id);
}

}  // namespace

ValueParser string_parser() {
    return [](const std::string& s) -> std::variant<Value, std::string> { return Value(s); };
}

ValueParser unsigned_parser(std::uint64_t max) {
    return [max](const std::string& s) -> std::variant<Value, std::string> {
        // The full 64-bit range skips `read_ranged`, whose signed reading would refuse anything
        // above 9223372036854775807.
        if (max != UINT64_MAX) {
            auto r = read_ranged(s, max);
            if (auto* e = std::get_if<std::string>(&r)) return *e;
            return Value(std::get<std::uint64_t>(r));
        }
        auto r = parse_unsigned(s);
        if (auto* e = std::get_if<NumberError>(&r)) return std::string(number_error_text(*e));
        return Value(std::get<std::uint64_t>(r));
    };
}

Arg Arg::flag(std::string id, char short_name, std::string long_name, std::string help) {
    Arg a;
    a.id = std::move(id);
    a.kind = ArgKind::Flag;
    a.short_name = short_name;
    a.long_name = std::move(long_name);
    a.help = std::move(help);
    return a;
}

Arg Arg::option(std::string id, char short_name, std::string long_name, std::string value_name, std::string help) {
    Arg a = flag(std::move(id), short_name, std::move(long_name), std::move(help));
    a.kind = ArgKind::Option;
    a.value_name = std::move(value_name);
    return a;
}

Arg Arg::positional(std::string id, std::string value_name, std::string help) {
    Arg a;
    a.id = std::move(id);
    a.kind = ArgKind::Positional;
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    return a;
}

// Hidden commands are found too, as hiding affects listings alone. The pointer refers into
// `subcommands` and may dangle once another command is added there.
const Command* Command::find_subcommand(const std::string& sub) const {
    for (const auto& c : subcommands)
        if (c.name == sub) return &c;
    return nullptr;
}

const std::vector<Value>* Matches::values(const std::string& id) const {
    auto it = values_.find(id);
    return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::vector<Value>> Matches::remove(const std::string& id) {
    auto it = values_.find(id);
    if (it == values_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the map entry.
    auto v = std::move(it->second);
    values_.erase(it);
    return v;
}

std::optional<std::pair<std::string, std::unique_ptr<Matches>>> Matches::remove_subcommand() {
    if (!subcommand_) return std::nullopt;
    // Moving leaves `subcommand_` null, so a second call returns nothing.
    return std::make_pair(std::move(subcommand_name_), std::move(subcommand_));
}

std::variant<Matches, ParseExit> parse(const Command& root, const std::vector<std::string>& args, const std::string& bin_name) {
    // Handles the root given no words at all, whether or not it requires a sub-command. For deeper
    // commands `finish` does this, and just for those that require one.
    if (args.empty() && root.arg_required_else_help) return ParseExit{2, render_help_chain({&root}, false, bin_name)};
    return Parser(root, args, bin_name).run();
}

ParseExit usage_error(const Command& root, const std::vector<std::string>& path, const std::string& message,
                      const std::string& bin_name) {
    return ParseExit{2, format_error(resolve_path(root, path), message, bin_name)};
}

std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_help, const std::string& bin_name) {
    return render_help_chain(resolve_path(root, path), long_help, bin_name);
}

// Throws ConversionError if the id is absent. After a successful parse a declared flag is present
// even when not given, so absence means that this level does not declare it or that it was already
// taken.
bool take_flag(Matches& m, const std::string& id) {
    std::vector<Value> storage;
    return expect<bool>(single(m, id, storage), id);
}

std::string take_string(Matches& m, const std::string& id) {
    std::vector<Value> storage;
    return expect<std::string>(single(m, id, storage), id);
}

std::optional<std::string> take_opt_string(Matches& m, const std::string& id) {
    auto v = m.remove(id);
    // Absence is an ordinary result here, unlike in `take_string`. If there are several values,
    // the first is returned and the rest are dropped.
    if (!v || v->empty()) return std::nullopt;
    return expect<std::string>(v->front(), id);
}

// Merges "not given" with "no values"; `take_opt_strings` keeps the two apart.
std::vector<std::string> take_strings(Matches& m, const std::string& id) {
    return take_opt_strings(m, id).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> take_opt_strings(Matches& m, const std::string& id) {
    auto v = m.remove(id);
    if (!v) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& x : *v) out.push_back(expect<std::string>(x, id));
    return out;
}

std::uint64_t take_u64(Matches& m, const std::string& id) {
    std::vector<Value> storage;
    return expect<std::uint64_t>(single(m, id, storage), id);
}

std::optional<std::uint64_t> take_opt_u64(Matches& m, const std::string& id) {
    auto v = m.remove(id);
    if (!v || v->empty()) return std::nullopt;
    return expect<std::uint64_t>(v->front(), id);
}

// Pairs stay in the order given and repeated keys are kept, so resolving duplicates is up to the
// caller.
std::vector<KeyValue> take_pairs(Matches& m, const std::string& id) {
    auto v = m.remove(id);
    std::vector<KeyValue> out;
    if (v)
        for (const auto& x : *v) out.push_back(expect<KeyValue>(x, id));
    return out;
}

std::pair<std::string, std::unique_ptr<Matches>> take_subcommand(Matches& m) {
    auto sub = m.remove_subcommand();
    if (!sub) throw ConversionError{"a subcommand is required but one was not provided"};
    return std::move(*sub);
}

// The cast does not check the range, so the argument must be declared with `u16_parser` or a
// tighter bound. Otherwise 65536 would become 0.
std::uint16_t take_u16(Matches& m, const std::string& id) { return narrow<std::uint16_t>(take_u64(m, id)); }

std::optional<std::uint16_t> take_opt_u16(Matches& m, const std::string& id) {
    auto v = take_opt_u64(m, id);
    if (!v) return std::nullopt;
    return narrow<std::uint16_t>(*v);
}

std::uint32_t take_u32(Matches& m, const std::string& id) { return narrow<std::uint32_t>(take_u64(m, id)); }

void unknown_subcommand(const std::string& name) {
    throw ConversionError{"the subcommand '" + name + "' wasn't recognized"};
}

}  // namespace karvo::args
