#include "fleet/known_hosts.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/bounded_read.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/libcrypto.hpp"

namespace karvo::fleet {

// Named, not anonymous: the index's members are of these types.
namespace known_hosts_detail {

constexpr std::string_view HASH_MAGIC = "|1|";

// A limit no run reaches: the clock cannot get that far.
constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

// The deadline is looked at once per this many lines (a look costs a system call); a line costs
// microseconds at most.
constexpr std::size_t LINES_PER_LOOK = 1024;

// Thrown within the index's steps when the run's limit has passed; caught before their once ends.
struct OutOfTime {};

void within(CallDeadline& deadline) {
    deadline.look();
    if (deadline.passed()) throw OutOfTime{};
}

std::mutex g_faults_mutex;
KnownHostsFaults g_faults;

KnownHostsFaults faults() {
    const std::lock_guard lock(g_faults_mutex);
    return g_faults;
}

// Runs `step` within a call_once and keeps how it ended: nothing it throws may leave the once
// (glibc's pthread_once ends the process when an exception passes through it), and keeping needs
// no memory.
template <class Step>
Outcome kept_outcome(std::uint64_t limit_secs, Step step) noexcept {
    Outcome out;
    try {
        step();
    } catch (const std::bad_alloc&) {
        out.failure = Outcome::Failure::OutOfMemory;
    } catch (const OutOfTime&) {
        out.failure = Outcome::Failure::OutOfTime;
        out.limit_secs = limit_secs;
    } catch (...) {
        out.fault = std::current_exception();
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The blank-separated words of a line.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

using DigestContext = std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)>;

// libcrypto refuses the steps of a digest only for want of memory: a step it refuses is memory run
// out, never a name that does not match (a line left out could be a @revoked one).
[[noreturn]] void refused_digest() { throw std::bad_alloc(); }

// A fresh digest context. Throws std::bad_alloc when libcrypto has none to give.
DigestContext digest_context() {
    const auto& api = libcrypto();
    DigestContext ctx(api.EVP_MD_CTX_new(), api.EVP_MD_CTX_free);
    if (!ctx) refused_digest();
    return ctx;
}

// A SHA-1 context that has taken `data`. Throws std::bad_alloc when libcrypto refuses a step.
DigestContext sha1_of(std::string_view data) {
    const auto& api = libcrypto();
    DigestContext ctx = digest_context();
    if (!api.EVP_DigestInit_ex(ctx.get(), api.EVP_sha1(), nullptr) ||
        !api.EVP_DigestUpdate(ctx.get(), data.data(), data.size()))
        refused_digest();
    return ctx;
}

// HMAC-SHA1 under one line's salt, made ready once: the digest states after the key's inner and
// outer pads. A name then costs two digests of a block each, where HMAC() starts over from the
// salt (and fetches the digest anew) for every name and line.
class SaltedSha1 {
public:
    // Throws std::bad_alloc when libcrypto refuses a step.
    static SaltedSha1 of(std::string key) {
        const auto& api = libcrypto();
        constexpr std::size_t BLOCK = 64;
        if (key.size() > BLOCK) {
            // A key longer than the block is first hashed, as HMAC does.
            std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
            unsigned int len = 0;
            const DigestContext ctx = sha1_of(key);
            if (!api.EVP_DigestFinal_ex(ctx.get(), digest.data(), &len)) refused_digest();
            key.assign(reinterpret_cast<const char*>(digest.data()), len);
        }
        std::string inner_pad(BLOCK, '\x36'), outer_pad(BLOCK, '\x5c');
        for (std::size_t i = 0; i < key.size(); ++i) {
            inner_pad[i] = static_cast<char>(key[i] ^ 0x36);
            outer_pad[i] = static_cast<char>(key[i] ^ 0x5c);
        }
        DigestContext inner = sha1_of(inner_pad);
        return SaltedSha1(std::move(inner), sha1_of(outer_pad));
    }

    // Whether HMAC-SHA1(salt, name) is `digest`; `scratch` is the caller's context to work in.
    // Throws std::bad_alloc when libcrypto refuses a step.
    bool gives(const std::string& name, const std::string& digest, evp_md_ctx_st* scratch) const {
        const auto& api = libcrypto();
        std::array<unsigned char, EVP_MAX_MD_SIZE> inner{}, outer{};
        unsigned int inner_len = 0, outer_len = 0;
        if (!api.EVP_MD_CTX_copy_ex(scratch, inner_.get()) ||
            !api.EVP_DigestUpdate(scratch, name.data(), name.size()) ||
            !api.EVP_DigestFinal_ex(scratch, inner.data(), &inner_len) ||
            !api.EVP_MD_CTX_copy_ex(scratch, outer_.get()) || !api.EVP_DigestUpdate(scratch, inner.data(), inner_len) ||
            !api.EVP_DigestFinal_ex(scratch, outer.data(), &outer_len))
            refused_digest();
        return outer_len == digest.size() &&
               std::equal(digest.begin(), digest.end(), outer.begin(),
                          [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
    }

private:
    SaltedSha1(DigestContext inner, DigestContext outer) : inner_(std::move(inner)), outer_(std::move(outer)) {}

    DigestContext inner_;
    DigestContext outer_;
};

// |1|base64(salt)|base64(HMAC-SHA1(salt, name)), as `ssh-keygen -H` writes it: the salt made ready
// and the digest, or nothing for a field that no name can match.
struct HashedName {
    SaltedSha1 salted;
    std::string digest;
};

// Throws std::bad_alloc where the salt cannot be made ready (`refused`: as libcrypto refuses it).
std::optional<HashedName> hashed_name(std::string_view field, bool refused) {
    field.remove_prefix(HASH_MAGIC.size());
    const std::size_t bar = field.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    const auto salt = base64_decode(field.substr(0, bar), Base64Padding::Optional);
    auto digest = base64_decode(field.substr(bar + 1), Base64Padding::Optional);
    if (!salt || !digest || digest->size() != 20) return std::nullopt;
    if (refused) refused_digest();
    return HashedName{SaltedSha1::of(*salt), std::move(*digest)};
}

// The items of a comma-separated list, empty ones included, in order.
std::vector<std::string_view> items(std::string_view list) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        out.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// A comma-separated list of patterns, read once: it matches a name when some positive pattern does
// and no negated one.
class PatternList {
public:
    explicit PatternList(std::string_view list) {
        for (std::string_view pattern : items(list)) {
            const bool negated = !pattern.empty() && pattern.front() == '!';
            if (negated) pattern.remove_prefix(1);
            if (!pattern.empty()) patterns_.push_back({negated, lower(pattern)});
        }
    }

    // `name` in lower case.
    bool matches(const std::string& name) const {
        bool positive = false;
        for (const Pattern& p : patterns_) {
            if (!match_host_pattern(name, p.text)) continue;
            if (p.negated) return false;
            positive = true;
        }
        return positive;
    }

private:
    struct Pattern {
        bool negated;
        std::string text;
    };
    std::vector<Pattern> patterns_;
};

// The names of a list that holds no pattern ("*", "?") and no negation, in lower case; nothing when
// it holds one. Such a list matches exactly the names it holds.
std::optional<std::vector<std::string>> plain_names(std::string_view list) {
    std::vector<std::string> names;
    for (const std::string_view name : items(list)) {
        if (name.empty()) continue;
        if (name.front() == '!' || name.find_first_of("*?") != std::string_view::npos) return std::nullopt;
        names.push_back(lower(name));
    }
    return names;
}

enum class Marker { None, Revoked, Other };

struct Line {
    Marker marker = Marker::None;
    std::string_view hosts;
    std::string_view type;
    std::string_view key;
};

// The parts of one line, or nullopt for blank lines, comments and lines that are not key lines.
std::optional<Line> parse_line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::vector<std::string_view> w = words(raw);
    if (w.empty() || w.front().front() == '#') return std::nullopt;
    Line line;
    std::size_t i = 0;
    if (w.front().front() == '@') {
        line.marker = w.front() == "@revoked" ? Marker::Revoked : Marker::Other;
        i = 1;
    }
    if (w.size() < i + 3) return std::nullopt;
    line.hosts = w[i];
    line.type = w[i + 1];
    line.key = w[i + 2];
    return line;
}

bool holds_key(const Line& line, const HostKey& key, const std::string& key_type) {
    if (line.type != key_type) return false;
    const auto blob = base64_decode(line.key, Base64Padding::Optional);
    return blob && *blob == key.blob;
}

class Index {
public:
    // Throws std::bad_alloc where memory runs out (a hashed name's HMAC state included), OutOfTime
    // once `deadline` has passed.
    Index(std::string text, std::optional<std::string> refusal, CallDeadline& deadline)
        : text_(std::move(text)), refusal_(std::move(refusal)) {
        const KnownHostsFaults injected = faults();
        within(deadline);
        std::size_t start = 0;
        for (std::size_t number = 0; start < text_.size(); ++number) {
            if (number % LINES_PER_LOOK == LINES_PER_LOOK - 1) within(deadline);
            if (number == injected.no_memory_at_line) throw std::bad_alloc();
            std::size_t end = text_.find('\n', start);
            if (end == std::string::npos) end = text_.size();
            const auto line = parse_line(std::string_view(text_).substr(start, end - start));
            start = end + 1;
            if (!line || line->marker == Marker::Other) continue;
            add(*line, number == injected.no_digest_at_line);
        }
    }

    const std::optional<std::string>& refusal() const { return refusal_; }
    const Line& line(std::uint32_t number) const { return lines_[number]; }

    // The numbers of the lines for `name`, in file order: its plain names looked up, the patterns
    // tried, and each hashed name's HMAC computed, once each. Throws std::bad_alloc where memory
    // runs out (an HMAC that cannot be computed included), OutOfTime once `deadline` has passed.
    std::vector<std::uint32_t> find(const std::string& name, CallDeadline& deadline) const {
        std::vector<std::uint32_t> found;
        if (const auto it = by_name_.find(name); it != by_name_.end()) found = it->second;
        std::size_t tried = 0;
        const auto next = [&] {
            if (++tried % LINES_PER_LOOK == 0) within(deadline);
        };
        for (const Patterned& p : patterned_) {
            next();
            if (p.patterns.matches(name)) found.push_back(p.line);
        }
        if (!hashed_.empty()) {
            if (faults().no_look_up_digest) refused_digest();
            const DigestContext scratch = digest_context();
            for (const Hashed& h : hashed_) {
                next();
                if (h.name.salted.gives(name, h.name.digest, scratch.get())) found.push_back(h.line);
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    struct Patterned {
        std::uint32_t line;
        PatternList patterns;
    };
    struct Hashed {
        std::uint32_t line;
        HashedName name;
    };

    void add(const Line& line, bool digest_refused) {
        const auto number = static_cast<std::uint32_t>(lines_.size());
        if (line.hosts.substr(0, HASH_MAGIC.size()) == HASH_MAGIC) {
            auto hashed = hashed_name(line.hosts, digest_refused);
            if (!hashed) return;
            hashed_.push_back(Hashed{number, std::move(*hashed)});
        } else if (auto names = plain_names(line.hosts)) {
            if (names->empty()) return;
            for (const std::string& name : *names) {
                auto& numbers = by_name_[name];
                if (numbers.empty() || numbers.back() != number) numbers.push_back(number);
            }
        } else {
            patterned_.push_back(Patterned{number, PatternList(line.hosts)});
        }
        lines_.push_back(line);
    }

    std::string text_;  // the lines' words point into it
    std::optional<std::string> refusal_;
    std::vector<Line> lines_;  // the host entries: no marker, or @revoked
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_name_;
    std::vector<Patterned> patterned_;
    std::vector<Hashed> hashed_;
};

// The refusal text of an outcome that failed, for the file `file`; nothing for one that did not.
// Throws again what a step threw that was no failure of memory or time.
std::optional<std::string> refusal_of(const Outcome& outcome, const std::filesystem::path& file) {
    if (outcome.fault) std::rethrow_exception(outcome.fault);
    std::string reason;
    switch (outcome.failure) {
        case Outcome::Failure::None:
            return std::nullopt;
        case Outcome::Failure::OutOfMemory:
            reason = "not enough memory";
            break;
        case Outcome::Failure::OutOfTime:
            reason = "not read within " + limit_secs_text(outcome.limit_secs);
            break;
    }
    return "cannot read the known-hosts file " + file.string() + ": " + reason;
}

}  // namespace known_hosts_detail

namespace {

// What libssh 0.10 offers when nothing is set (as its KEXINIT shows), in its order of preference.
constexpr std::string_view DEFAULT_HOST_KEY_ALGORITHMS[] = {
    "ssh-ed25519",
    "ecdsa-sha2-nistp521",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "rsa-sha2-512",
    "rsa-sha2-256",
};

// The key type of an algorithm's host key: an RSA key is used with SHA-2 (the rsa-sha2-* algorithms).
std::string_view key_type_of(std::string_view algorithm) {
    if (algorithm == "rsa-sha2-512" || algorithm == "rsa-sha2-256") return "ssh-rsa";
    return algorithm;
}

}  // namespace

// Its lines, looked for once by whichever session asks first, or why they could not be.
struct KnownHosts::Found {
    std::once_flag once;
    known_hosts_detail::Outcome outcome;
    std::vector<std::uint32_t> lines;
};

void set_known_hosts_faults_for_tests(const KnownHostsFaults& f) {
    const std::lock_guard lock(known_hosts_detail::g_faults_mutex);
    known_hosts_detail::g_faults = f;
}

std::filesystem::path known_hosts_path() {
    return std::filesystem::path(home_dir().value_or("~")) / ".ssh" / "known_hosts";
}

std::string known_hosts_name(std::string_view host, std::uint16_t port) {
    const std::string h = known_hosts_detail::lower(host);
    if (port == 22) return h;
    return "[" + h + "]:" + std::to_string(port);
}

std::string HostKey::type() const {
    if (blob.size() < 4) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
    const std::size_t len = std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3];
    if (len > blob.size() - 4) return {};
    return blob.substr(4, len);
}

bool match_host_pattern(std::string_view text, std::string_view pattern) {
    // Greedy matching with one backtrack point: the last "*" seen.
    std::size_t t = 0, p = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

KnownHosts::KnownHosts(std::filesystem::path file, const StopClock& clock)
    : file_(std::move(file)), clock_(&clock) {}

KnownHosts::KnownHosts(std::string text, std::filesystem::path file, const StopClock& clock)
    : file_(std::move(file)), clock_(&clock), given_(std::move(text)) {}

KnownHosts::~KnownHosts() = default;

const known_hosts_detail::Index* KnownHosts::index(std::uint64_t limit_secs) const {
    std::call_once(indexed_, [&] {
        index_outcome_ = known_hosts_detail::kept_outcome(limit_secs, [&] {
            CallDeadline deadline = CallDeadline::after(limit_secs, *clock_);
            std::string text;
            std::optional<std::string> refusal;
            if (given_) {
                text = std::move(*given_);
                given_.reset();
            } else {
                try {
                    text = read_regular_file(file_, MAX_DATA_FILE_BYTES);
                } catch (const IoError& e) {
                    if (e.raw_os_error() == ENOMEM) throw std::bad_alloc();
                    if (!e.raw_os_error() || !is_not_found_error(*e.raw_os_error()))
                        refusal = "cannot read the known-hosts file " + file_.string() + ": " + e.message();
                }
            }
            index_ =
                std::make_unique<known_hosts_detail::Index>(std::move(text), std::move(refusal), deadline);
        });
    });
    return index_.get();
}

std::optional<std::string> KnownHosts::refusal() const {
    const known_hosts_detail::Index* idx = index(known_hosts_detail::NO_LIMIT);
    if (!idx) return known_hosts_detail::refusal_of(index_outcome_, file_);
    return idx->refusal();
}

const KnownHosts::Found& KnownHosts::lines_of(const std::string& name, std::uint64_t limit_secs) const {
    Found* found = nullptr;
    {
        const std::lock_guard lock(found_mutex_);
        auto& slot = found_[name];
        if (!slot) slot = std::make_unique<Found>();
        found = slot.get();
    }
    // Another node of the same host and port waits here for the one looking, not for every host.
    std::call_once(found->once, [&] {
        found->outcome = known_hosts_detail::kept_outcome(limit_secs, [&] {
            CallDeadline deadline = CallDeadline::after(limit_secs, *clock_);
            found->lines = index_->find(name, deadline);
        });
    });
    return *found;
}

std::optional<std::string> KnownHosts::look_up(std::string_view host, std::uint16_t port,
                                               std::uint64_t limit_secs) const {
    const known_hosts_detail::Index* idx = index(limit_secs);
    if (!idx) return known_hosts_detail::refusal_of(index_outcome_, file_);
    if (idx->refusal()) return idx->refusal();
    return known_hosts_detail::refusal_of(lines_of(known_hosts_name(host, port), limit_secs).outcome, file_);
}

std::optional<std::string> KnownHosts::verify(std::string_view host, std::uint16_t port, const HostKey& key) const {
    if (auto refused = look_up(host, port, known_hosts_detail::NO_LIMIT)) return refused;
    const std::string name = known_hosts_name(host, port);
    const std::string file = file_.string();
    const std::string key_type = key.type();
    bool known = false, matched = false, revoked = false;
    for (const std::uint32_t number : lines_of(name, known_hosts_detail::NO_LIMIT).lines) {
        const known_hosts_detail::Line& line = index_->line(number);
        if (line.marker == known_hosts_detail::Marker::Revoked) {
            revoked = revoked || known_hosts_detail::holds_key(line, key, key_type);
            continue;
        }
        known = true;
        matched = matched || known_hosts_detail::holds_key(line, key, key_type);
    }
    if (revoked) return "host key for " + name + " is revoked in " + file;
    if (matched) return std::nullopt;
    if (known) return "host key for " + name + " does not match the known-hosts file " + file;
    return name + " is not in the known-hosts file " + file;
}

std::vector<std::string> KnownHosts::recorded_key_types(std::string_view host, std::uint16_t port) const {
    std::vector<std::string> types;
    if (look_up(host, port, known_hosts_detail::NO_LIMIT)) return types;
    for (const std::uint32_t number :
         lines_of(known_hosts_name(host, port), known_hosts_detail::NO_LIMIT).lines) {
        const known_hosts_detail::Line& line = index_->line(number);
        if (line.marker != known_hosts_detail::Marker::None) continue;
        if (std::find(types.begin(), types.end(), line.type) == types.end()) types.emplace_back(line.type);
    }
    return types;
}

std::string host_key_algorithms(const std::vector<std::string>& recorded) {
    const auto is_recorded = [&](std::string_view algorithm) {
        return std::find(recorded.begin(), recorded.end(), key_type_of(algorithm)) != recorded.end();
    };
    std::string first, rest;
    for (std::string_view algorithm : DEFAULT_HOST_KEY_ALGORITHMS) {
        std::string& list = is_recorded(algorithm) ? first : rest;
        if (!list.empty()) list += ',';
        list += algorithm;
    }
    if (first.empty()) return rest;
    return rest.empty() ? first : first + "," + rest;
}

}  // namespace karvo::fleet
