// The heartbeat datagram's encoder and decoder. The decoder is built on nlohmann's SAX interface:
// its DOM parser keeps the last of two equal keys, and a datagram with one key twice must be
// refused, not read as whichever copy came last.
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "ha/heartbeat.hpp"

namespace karvo::ha {

namespace {

// JSON has no way to write NaN or infinity, so such a reading goes out as null.
Json json_float(float v) {
    if (!std::isfinite(v)) return Json(nullptr);
    return json_f32(v);
}

// The order is part of the format: a value's position in the array form is its Field number, and
// the same number indexes kKeys and seen_. Moving an entry changes how arrays are read.
enum Field : int {
    Seq,
    Timestamp,
    Role,
    NodeId,
    ServicesRunning,
    BlockHeight,
    MemoryPercent,
    CpuPercent,
    DiskPercent
};
constexpr int kFields = 9;
// Must stay in the order of Field, since key() takes the position of a match as the field number.
constexpr std::array<std::string_view, kFields> kKeys = {
    "seq",          "timestamp",      "role",        "node_id",     "services_running",
    "block_height", "memory_percent", "cpu_percent", "disk_percent"};

using Scalar = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

// Whole numbers count too, so 50 and 50.0 both give 50.0f. Null, booleans and strings give
// nullopt, which makes assign() refuse the datagram.
std::optional<float> as_float(const Scalar& v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<float>(*i);
    if (auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<float>(*u);
    if (auto* d = std::get_if<double>(&v)) return static_cast<float>(*d);
    return std::nullopt;
}

// Takes whole numbers only: 5.0 arrives as a double and is refused, as is -1. An integer too large
// for 64 bits, such as 18446744073709551616, is also delivered by the parser as a double, so it is
// refused instead of wrapping.
std::optional<std::uint64_t> as_u64(const Scalar& v) {
    if (auto* u = std::get_if<std::uint64_t>(&v)) return *u;
    // "-0" reads as a signed zero.
    if (auto* i = std::get_if<std::int64_t>(&v); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

// Reads the events of one datagram into a Heartbeat. Every handler returns false to end the parse
// as soon as the datagram is known to be no heartbeat.
class Decoder {
public:
    using json = nlohmann::json;

    bool null() { return scalar(nullptr); }
    bool boolean(bool v) { return scalar(v); }
    bool number_integer(json::number_integer_t v) { return scalar(static_cast<std::int64_t>(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(static_cast<std::uint64_t>(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) {
        return scalar(static_cast<double>(v));
    }
    bool string(json::string_t& v) { return scalar(std::move(v)); }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Only keys of the outermost object count. In {"x":{"seq":1},"seq":2} the inner seq comes at
    // depth 2 and is passed over, so the outer one is no duplicate.
    bool key(json::string_t& k) {
        if (depth_ != 1) return true;  // inside a skipped value
        for (int i = 0; i < kFields; ++i) {
            if (k == kKeys[static_cast<std::size_t>(i)]) {
                if (seen_[static_cast<std::size_t>(i)]) return false;
                seen_[static_cast<std::size_t>(i)] = true;
                current_ = i;
                return true;
            }
        }
        // A repeated key is refused even when its name is unknown; insert() reports false for a
        // name already in the set.
        if (!unknown_keys_.insert(k).second) return false;
        current_ = -1;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // Only block_height may be left out, and it then keeps the default of Heartbeat. The array
    // form cannot omit it, because close() demands all nine positions; null stands there for no
    // height.
    std::optional<Heartbeat> result() const {
        if (!done_) return std::nullopt;
        for (int i = 0; i < kFields; ++i)
            if (i != BlockHeight && !seen_[static_cast<std::size_t>(i)]) return std::nullopt;
        return hb_;
    }

private:
    // The outermost container decides between the object and the array form. Deeper ones are only
    // counted, so that close() can tell when the skipped value ends.
    bool open(bool array) {
        if (depth_ == 0) {
            array_ = array;
            depth_ = 1;
            return true;
        }
        // No field holds a container; the value of an unknown key may.
        if (depth_ == 1 && (array_ || current_ >= 0)) return false;
        ++depth_;
        return true;
    }

    bool close() {
        if (--depth_ > 0) return true;
        // An array of eight values ends with index_ at 8 and is refused here; a tenth value is
        // already refused in scalar().
        if (array_ && index_ != kFields) return false;
        done_ = true;
        return true;
    }

    bool scalar(Scalar v) {
        if (depth_ == 0) return false;  // a lone scalar is no record
        if (depth_ > 1) return true;    // inside a skipped value
        if (array_) {
            if (index_ >= kFields) return false;
            // Marks the position as seen so that result() can apply one completeness check to both
            // forms.
            seen_[static_cast<std::size_t>(index_)] = true;
            return assign(index_++, v);
        }
        // The value of an unknown key is accepted and dropped, so extra keys do not make a
        // heartbeat unreadable.
        return current_ < 0 || assign(current_, v);
    }

    // Stores a value only if its type fits the field. In each return the comma operator does the
    // assignment first and then yields true; false ends the parse.
    bool assign(int field, const Scalar& v) {
        switch (field) {
            case Seq:
                if (auto u = as_u64(v)) return hb_.seq = *u, true;
                return false;
            case Timestamp:
                if (auto* s = std::get_if<std::string>(&v))
                    if (auto t = parse_rfc3339(*s)) return hb_.timestamp = *t, true;
                return false;
            case Role:
                if (auto* s = std::get_if<std::string>(&v))
                    if (auto r = parse_role(*s)) return hb_.role = *r, true;
                return false;
            case NodeId:
                if (auto* s = std::get_if<std::string>(&v)) return hb_.node_id = *s, true;
                return false;
            case ServicesRunning:
                if (auto* b = std::get_if<bool>(&v)) return hb_.services_running = *b, true;
                return false;
            case BlockHeight:
                if (std::holds_alternative<std::nullptr_t>(v)) return hb_.block_height.reset(), true;
                if (auto u = as_u64(v)) return hb_.block_height = *u, true;
                return false;
            case MemoryPercent:
                if (auto f = as_float(v)) return hb_.memory_percent = *f, true;
                return false;
            case CpuPercent:
                if (auto f = as_float(v)) return hb_.cpu_percent = *f, true;
                return false;
            case DiskPercent:
                if (auto f = as_float(v)) return hb_.disk_percent = *f, true;
                return false;
        }
        return false;
    }

    Heartbeat hb_;
    std::array<bool, kFields> seen_{};
    std::set<std::string> unknown_keys_;
    // 0 before the outermost container opens, 1 directly inside it, 2 or more inside the value of
    // an unknown key.
    int depth_ = 0;
    bool array_ = false;
    int current_ = -1;  // the field of the key just read; -1 for an unknown key
    int index_ = 0;     // the next field of the array form
    bool done_ = false;
};

}  // namespace

std::optional<std::string> encode_heartbeat(const Heartbeat& hb) {
    Json j = Json::object();
    j["seq"] = hb.seq;
    j["timestamp"] = rfc3339(hb.timestamp);
    j["role"] = role_name(hb.role);
    j["node_id"] = hb.node_id;
    j["services_running"] = hb.services_running;
    j["block_height"] = json_opt(hb.block_height);
    j["memory_percent"] = json_float(hb.memory_percent);
    j["cpu_percent"] = json_float(hb.cpu_percent);
    j["disk_percent"] = json_float(hb.disk_percent);
    try {
        return j.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

std::optional<Heartbeat> decode_heartbeat(std::string_view bytes) {
    Decoder d;
    const char* begin = bytes.data();
    try {
        // False covers both malformed JSON and a refusal by a handler. The parser also requires
        // the input to end after the value, so trailing bytes make the datagram fail although
        // done_ is already set.
        if (!nlohmann::json::sax_parse(begin, begin + bytes.size(), &d)) return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return d.result();
}

}  // namespace karvo::ha
