// Regular expressions: PCRE2 behind one small type, for every pattern of the system (the cfg schema
// and templates, the log analysis).
//
// Every pattern is compiled with UTF, UCP and DOLLAR_ENDONLY: `\d \s \w` and case folding follow
// Unicode, and `$` matches only at the very end of the subject, so `^[a-z]+$` does not accept "abc"
// followed by a line feed (without DOLLAR_ENDONLY it would). Patterns are JIT-compiled; when the JIT
// cannot be had (no executable memory, say) the interpreter serves, bounded by the match limits below,
// so that no pattern can hold a command for minutes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo {

// A pattern that does not compile: PCRE2's message and the offset in the pattern where it stopped.
class RegexError : public std::exception {
public:
    RegexError(std::string message, std::size_t offset) : message_(std::move(message)), offset_(offset) {}
    const std::string& message() const { return message_; }
    std::size_t offset() const { return offset_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::size_t offset_;
};

// Where a search matched: group 0 is the whole match, then the capture groups by number. A group
// that took no part in the match is unset.
class Match {
public:
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    std::size_t size() const { return groups_.size(); }
    bool matched(std::size_t group) const { return group < groups_.size() && groups_[group].has_value(); }
    // The byte offsets of a group that matched.
    Span span(std::size_t group = 0) const { return *groups_.at(group); }
    // The group's text in `subject` (the text that was searched); empty when the group is unset.
    std::string_view str(std::string_view subject, std::size_t group = 0) const;

private:
    friend class Regex;
    std::vector<std::optional<Span>> groups_;
};

// Bounds on one search (PCRE2's own defaults, stated so that they cannot change under us). A search
// that reaches one ends without a match: the subject is then treated as not matching, which for the
// log analysis means one line not counted rather than a command that never ends.
inline constexpr std::uint32_t REGEX_MATCH_LIMIT = 10'000'000;
inline constexpr std::uint32_t REGEX_DEPTH_LIMIT = 10'000'000;
// The JIT's stack grows to this size for patterns that backtrack deeply.
inline constexpr std::size_t REGEX_JIT_STACK_MAX = std::size_t{1} << 20;

struct RegexOptions {
    bool caseless = false;
};

// The outcome of an is-there-a-match test, for callers that must tell a search stopped by a limit
// from a plain miss.
enum class SearchOutcome { Match, NoMatch, Limit };

// Match data kept between tests, so that a loop over millions of subjects allocates nothing. One per
// thread; it serves any pattern.
class MatchBuffer {
public:
    MatchBuffer();
    MatchBuffer(MatchBuffer&&) noexcept;
    MatchBuffer& operator=(MatchBuffer&&) noexcept;
    ~MatchBuffer();

private:
    friend class Regex;
    struct Data;
    std::unique_ptr<Data> data_;
};

class Regex {
public:
    using Options = RegexOptions;

    // Throws RegexError (a pattern that is not valid UTF-8 is one too).
    explicit Regex(std::string_view pattern) : Regex(pattern, Options{}) {}
    Regex(std::string_view pattern, Options options);
    // Null when the pattern does not compile, for callers to whom a bad pattern is no failure.
    static std::optional<Regex> try_compile(std::string_view pattern, Options options = {});

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

    const std::string& pattern() const { return pattern_; }
    // Whether searches run JIT-compiled code (false only when the JIT could not be had).
    bool jit_compiled() const { return jit_; }
    std::uint32_t capture_count() const { return captures_; }

    // Searches `subject` from byte `start` on, anywhere (no anchoring beyond the pattern's own).
    // `subject_is_utf8` says the caller has already made sure the subject is valid UTF-8, which saves
    // PCRE2 from checking it again on every call; otherwise a subject that is not valid UTF-8 never
    // matches. Null when there is no match, or when a match limit was reached.
    std::optional<Match> search(std::string_view subject, std::size_t start = 0,
                                bool subject_is_utf8 = false) const;
    bool is_match(std::string_view subject, bool subject_is_utf8 = false) const {
        return search(subject, 0, subject_is_utf8).has_value();
    }
    // Whether the pattern matches anywhere in `subject`, without capturing, in `buffer`. A subject
    // that is not valid UTF-8 (when not promised) is NoMatch, as for search().
    SearchOutcome test(std::string_view subject, MatchBuffer& buffer, bool subject_is_utf8 = false) const;

private:
    struct Code;
    std::string pattern_;
    std::unique_ptr<Code> code_;
    bool jit_ = false;
    std::uint32_t captures_ = 0;
};

}  // namespace karvo
