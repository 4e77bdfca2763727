#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/number.hpp"

namespace karvo {

namespace {

template <typename T>
std::optional<T> read_unsigned(std::string_view text) {
    auto r = parse_unsigned(text, std::numeric_limits<T>::max());
    if (auto* v = std::get_if<std::uint64_t>(&r)) return static_cast<T>(*v);
    return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) { return read_unsigned<std::uint64_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return read_unsigned<std::uint32_t>(text); }

std::optional<float> parse_f32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would take a second sign after the one consumed here.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    float value = 0;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too large for a float reads as infinity, too small as zero, as a float parser rounds.
        double wide = 0;
        auto wide_res =
            std::from_chars(text.data(), text.data() + text.size(), wide, std::chars_format::general);
        if (wide_res.ptr != text.data() + text.size()) return std::nullopt;
        if (wide_res.ec == std::errc::result_out_of_range) {
            // Beyond a double too: decide by the exponent's sign whether it overflowed.
            const auto e = text.find_first_of("eE");
            const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
            wide = tiny ? 0.0 : HUGE_VAL;
        }
        value = static_cast<float>(wide);
    } else if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace karvo
