#include "fleet/known_hosts.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/base64.hpp"
#include "base/bounded_read.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/libcrypto.hpp"

namespace karvo::fleet {

namespace {

constexpr std::string_view HASH_MAGIC = "|1|";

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

// |1|base64(salt)|base64(HMAC-SHA1(salt, name)), as `ssh-keygen -H` writes it.
bool hashed_name_matches(std::string_view entry, const std::string& name) {
    entry.remove_prefix(HASH_MAGIC.size());
    const std::size_t bar = entry.find('|');
    if (bar == std::string_view::npos) return false;
    const auto salt = base64_decode(entry.substr(0, bar), Base64Padding::Optional);
    const auto digest = base64_decode(entry.substr(bar + 1), Base64Padding::Optional);
    if (!salt || !digest || digest->size() != 20) return false;
    const auto& api = libcrypto();
    std::array<unsigned char, 64> out{};
    unsigned int out_len = 0;
    if (!api.HMAC(api.EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
                  reinterpret_cast<const unsigned char*>(name.data()), name.size(), out.data(), &out_len))
        return false;
    return out_len == digest->size() &&
           std::equal(digest->begin(), digest->end(), out.begin(),
                      [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

// A comma-separated list: some positive pattern matches and no negated one does.
bool pattern_list_matches(std::string_view list, const std::string& name) {
    bool positive = false;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view pattern = list.substr(start, comma - start);
        start = comma + 1;
        const bool negated = !pattern.empty() && pattern.front() == '!';
        if (negated) pattern.remove_prefix(1);
        if (pattern.empty()) continue;
        if (match_host_pattern(name, lower(pattern))) {
            if (negated) return false;
            positive = true;
        }
    }
    return positive;
}

bool hosts_field_matches(std::string_view field, const std::string& name) {
    if (field.substr(0, HASH_MAGIC.size()) == HASH_MAGIC) return hashed_name_matches(field, name);
    return pattern_list_matches(field, name);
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

// Calls `fn` with every key line of `text` for the host and port, @revoked ones included.
template <typename Fn>
void for_each_line_of(std::string_view host, std::uint16_t port, std::string_view text, Fn fn) {
    const std::string name = known_hosts_name(host, port);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const auto line = parse_line(text.substr(start, end - start));
        start = end + 1;
        if (!line || line->marker == Marker::Other || !hosts_field_matches(line->hosts, name)) continue;
        fn(*line);
    }
}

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

std::filesystem::path known_hosts_path() {
    return std::filesystem::path(home_dir().value_or("~")) / ".ssh" / "known_hosts";
}

std::string known_hosts_name(std::string_view host, std::uint16_t port) {
    const std::string h = lower(host);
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

std::optional<std::string> read_known_hosts(const std::filesystem::path& known_hosts, std::string& text) {
    text.clear();
    try {
        text = read_regular_file(known_hosts, MAX_DATA_FILE_BYTES);
    } catch (const IoError& e) {
        if (!e.raw_os_error() || !is_not_found_error(*e.raw_os_error()))
            return "cannot read the known-hosts file " + known_hosts.string() + ": " + e.message();
    }
    return std::nullopt;
}

std::optional<std::string> verify_host_key(std::string_view host, std::uint16_t port, const HostKey& key,
                                           const std::filesystem::path& known_hosts) {
    std::string text;
    if (auto refusal = read_known_hosts(known_hosts, text)) return refusal;
    return verify_host_key_in(host, port, key, text, known_hosts);
}

std::optional<std::string> verify_host_key_in(std::string_view host, std::uint16_t port, const HostKey& key,
                                              std::string_view text,
                                              const std::filesystem::path& known_hosts) {
    const std::string name = known_hosts_name(host, port);
    const std::string file = known_hosts.string();
    const std::string key_type = key.type();
    bool known = false, matched = false, revoked = false;
    for_each_line_of(host, port, text, [&](const Line& line) {
        if (line.marker == Marker::Revoked) {
            revoked = revoked || holds_key(line, key, key_type);
            return;
        }
        known = true;
        matched = matched || holds_key(line, key, key_type);
    });
    if (revoked) return "host key for " + name + " is revoked in " + file;
    if (matched) return std::nullopt;
    if (known) return "host key for " + name + " does not match the known-hosts file " + file;
    return name + " is not in the known-hosts file " + file;
}

std::vector<std::string> recorded_key_types(std::string_view host, std::uint16_t port, std::string_view text) {
    std::vector<std::string> types;
    for_each_line_of(host, port, text, [&](const Line& line) {
        if (line.marker != Marker::None) return;
        if (std::find(types.begin(), types.end(), line.type) == types.end()) types.emplace_back(line.type);
    });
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
