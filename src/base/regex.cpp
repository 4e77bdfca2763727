#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regex.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <new>

#include "base/log.hpp"
#include "base/out_of_memory.hpp"

namespace karvo {

namespace {

constexpr std::uint32_t COMPILE_OPTIONS = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;
constexpr std::size_t JIT_STACK_START = 32 * 1024;

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return fmt::format("PCRE2 error {}", code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// The JIT's stack is per thread (a match context may be shared by threads, a stack may not), made at
// the first JIT search on the thread that needs one.
struct JitStackDeleter {
    void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};

pcre2_jit_stack* thread_jit_stack(void*) {
    thread_local std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack;
    if (!stack) stack.reset(pcre2_jit_stack_create(JIT_STACK_START, REGEX_JIT_STACK_MAX, nullptr));
    // Null lets PCRE2 fall back on its small stack on the machine stack: searches that need more end
    // at the stack limit, which counts as no match.
    return stack.get();
}

bool is_limit(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
           rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

// The UTF-8 faults of a subject, and a start offset inside a character.
bool is_utf_fault(int rc) {
    return (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) || rc == PCRE2_ERROR_BADUTFOFFSET;
}

}  // namespace

struct Regex::Code {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    ~Code() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

struct MatchBuffer::Data {
    pcre2_match_data* data = nullptr;
    ~Data() { pcre2_match_data_free(data); }
};

MatchBuffer::MatchBuffer() : data_(std::make_unique<Data>()) {
    // One pair is all a test needs: PCRE2 reports a match whatever the size of the vector.
    data_->data = pcre2_match_data_create(1, nullptr);
    if (data_->data == nullptr) throw_out_of_memory();
}
MatchBuffer::MatchBuffer(MatchBuffer&&) noexcept = default;
MatchBuffer& MatchBuffer::operator=(MatchBuffer&&) noexcept = default;
MatchBuffer::~MatchBuffer() = default;

std::string_view Match::str(std::string_view subject, std::size_t group) const {
    if (!matched(group)) return {};
    const Span s = *groups_[group];
    return subject.substr(s.begin, s.end - s.begin);
}

Regex::Regex(std::string_view pattern, Options options) : pattern_(pattern), code_(std::make_unique<Code>()) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::uint32_t flags = COMPILE_OPTIONS | (options.caseless ? PCRE2_CASELESS : 0);
    code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                                &offset, nullptr);
    if (code_->code == nullptr) throw RegexError(error_text(error), offset);

    const int jit = pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
    jit_ = jit == 0;
    if (!jit_) {
        log::debug("karvo::regex", "JIT compilation failed, the interpreter serves",
                   {log::text("pattern", pattern_), log::text("reason", error_text(jit))});
    }

    code_->context = pcre2_match_context_create(nullptr);
    if (code_->context == nullptr) throw_out_of_memory();
    pcre2_set_match_limit(code_->context, REGEX_MATCH_LIMIT);
    pcre2_set_depth_limit(code_->context, REGEX_DEPTH_LIMIT);
    if (jit_) pcre2_jit_stack_assign(code_->context, thread_jit_stack, nullptr);

    std::uint32_t captures = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
    captures_ = captures;
}

std::optional<Regex> Regex::try_compile(std::string_view pattern, Options options) {
    try {
        return Regex(pattern, options);
    } catch (const RegexError&) {
        return std::nullopt;
    }
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<Match> Regex::search(std::string_view subject, std::size_t start, bool subject_is_utf8) const {
    if (start > subject.size()) return std::nullopt;
    struct DataDeleter {
        void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
    };
    const std::unique_ptr<pcre2_match_data, DataDeleter> data(
        pcre2_match_data_create_from_pattern(code_->code, nullptr));
    if (!data) throw_out_of_memory();

    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               start, subject_is_utf8 ? PCRE2_NO_UTF_CHECK : 0, data.get(), code_->context);
    if (rc == PCRE2_ERROR_NOMATCH || is_limit(rc) || is_utf_fault(rc)) return std::nullopt;
    if (rc == PCRE2_ERROR_NOMEMORY) throw_out_of_memory();
    if (rc < 0) throw RegexError(error_text(rc), 0);

    // rc is the highest group that matched plus one; the groups above it took no part.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    Match m;
    m.groups_.resize(captures_ + 1);
    for (int g = 0; g < rc; ++g) {
        const PCRE2_SIZE b = ovector[2 * g];
        const PCRE2_SIZE e = ovector[2 * g + 1];
        if (b != PCRE2_UNSET) m.groups_[static_cast<std::size_t>(g)] = Match::Span{b, e};
    }
    return m;
}

SearchOutcome Regex::test(std::string_view subject, MatchBuffer& buffer, bool subject_is_utf8) const {
    const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
    // The JIT's own entry point skips the checks of pcre2_match, the UTF-8 check among them, so it
    // serves only subjects known to be valid.
    const int rc =
        jit_ && subject_is_utf8
            ? pcre2_jit_match(code_->code, bytes, subject.size(), 0, 0, buffer.data_->data, code_->context)
            : pcre2_match(code_->code, bytes, subject.size(), 0, subject_is_utf8 ? PCRE2_NO_UTF_CHECK : 0,
                          buffer.data_->data, code_->context);
    if (rc >= 0) return SearchOutcome::Match;  // 0: the one pair was too few to hold the groups
    if (rc == PCRE2_ERROR_NOMATCH || is_utf_fault(rc)) return SearchOutcome::NoMatch;
    if (is_limit(rc)) return SearchOutcome::Limit;
    if (rc == PCRE2_ERROR_NOMEMORY) throw_out_of_memory();
    throw RegexError(error_text(rc), 0);
}

}  // namespace karvo
