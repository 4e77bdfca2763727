/*
 * Turns nodes of a parsed TOML tree into plain C++ values and throws a Fault at the first one that
 * does not fit. The fail functions build and throw the Fault; the readers for scalars, integers,
 * variants and positional arrays test a node and, on a mismatch, pass its wording to them. Nothing
 * is kept between calls, but Variant and Positional hold pointers into the tree, so it must
 * outlive them unchanged.
 */
#include "base/toml_reader.hpp"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include "base/printable.hpp"

namespace karvo::toml_doc {

// The region is copied into the Fault, so the Fault stays usable after the tree is gone.
void fail(std::string message, const Value& at) { throw Fault(std::move(message), at.region()); }

void fail_at(std::string message, const Region& where) { throw Fault(std::move(message), where); }

void fail_unplaced(std::string message) { throw Fault(std::move(message)); }

namespace {

std::string float_text(double value) {
    // NaN and the infinities must be settled first: formatted as numbers they hold neither a dot
    // nor an "e", so the last step would add ".0" to them.
    if (value != value) return "NaN";
    if (value == std::numeric_limits<double>::infinity()) return "inf";
    if (value == -std::numeric_limits<double>::infinity()) return "-inf";
    std::string text = fmt::format("{}", value);
    // Keeps a whole float distinct from an integer: 1.0 formats as "1" and becomes "1.0", while
    // "1e+20" stays as it is.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string found(const Value& value) {
    // The dereferences below rely on Kind listing its values in the order of the alternatives in
    // Value::Data, since kind() is the variant's index.
    switch (value.kind()) {
        case Kind::String:
            return "string " + debug_quote(*value.as_string());
        case Kind::Integer:
            return fmt::format("integer `{}`", *value.as_integer());
        case Kind::Float:
            return "floating point `" + float_text(*value.as_float()) + "`";
        case Kind::Boolean:
            return *value.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::Datetime:
            return "datetime `" + value.as_datetime()->text + "`";
        case Kind::Table:
            return "map";
        case Kind::Array:
            return "sequence";
    }
    return "unknown value";
}

std::string_view kind(const Value& value) {
    if (const Datetime* dt = value.as_datetime()) {
        switch (dt->kind) {
            case DatetimeKind::LocalDate:
                return "date";
            case DatetimeKind::LocalTime:
                return "time";
            case DatetimeKind::OffsetDateTime:
            case DatetimeKind::LocalDateTime:
                return "datetime";
        }
    }
    return type_name(value.kind());
}

void invalid_type(const Value& value, std::string_view expected) {
    fail("invalid type: " + found(value) + ", expected " + std::string(expected), value);
}

void missing_field(std::string_view key, const Value* table) {
    std::string message = "missing field `" + std::string(key) + "`";
    if (table) fail(std::move(message), *table);
    // Reached only for a null table, because fail does not return.
    fail_unplaced(std::move(message));
}

std::string read_string(const Value& value) {
    if (const std::string* s = value.as_string()) return *s;
    invalid_type(value, "a string");
}

bool read_bool(const Value& value) {
    if (const bool* b = value.as_bool()) return *b;
    invalid_type(value, "a boolean");
}

namespace {

template <typename T>
T read_integer(const Value& value, std::string_view width) {
    const std::int64_t* i = value.as_integer();
    if (!i) invalid_type(value, width);
    bool fits = false;
    // Both branches compare before narrowing. The unsigned one must test the sign first: cast to
    // 64 bits, -1 becomes 2^64-1 and would pass as a u64.
    if constexpr (std::is_signed_v<T>)
        fits = *i >= std::numeric_limits<T>::min() && *i <= std::numeric_limits<T>::max();
    else
        fits = *i >= 0 && static_cast<std::uint64_t>(*i) <= std::numeric_limits<T>::max();
    if (!fits) fail(fmt::format("invalid value: integer `{}`, expected {}", *i, width), value);
    return static_cast<T>(*i);
}

}  // namespace

std::uint16_t read_u16(const Value& value) { return read_integer<std::uint16_t>(value, "u16"); }
std::uint32_t read_u32(const Value& value) { return read_integer<std::uint32_t>(value, "u32"); }
std::uint64_t read_u64(const Value& value) { return read_integer<std::uint64_t>(value, "u64"); }
std::int64_t read_i64(const Value& value) { return read_integer<std::int64_t>(value, "i64"); }

// A wrong element faults at its own place, not at the array's.
std::vector<std::string> read_strings(const Value& value) { return read_array(value, read_string); }

std::string expected_variants(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return out;
}

namespace {

std::size_t variant_index(std::span<const std::string_view> names, const std::string& name,
                          const Region& where) {
    // The position in `names` is the result, so callers must keep that list in step with whatever
    // they map the index to.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    fail_at("unknown variant `" + name + "`, expected " + expected_variants(names), where);
}

}  // namespace

Variant read_variant(const Value& value, std::span<const std::string_view> names, SectionRule rule) {
    if (const std::string* s = value.as_string())
        return {variant_index(names, *s, value.region()), nullptr, &value};
    const Table* table = value.as_table();
    if (!table) fail("wanted string or table", value);
    // A table made by dotted keys is not inline, so it follows `rule` like a section. Under
    // FirstKey several keys pass both branches, and those after the first are never looked at.
    if (table->is_inline() || rule == SectionRule::AsInline) {
        if (table->empty()) fail("wanted exactly 1 element, found 0 elements", value);
        if (table->size() > 1) fail("wanted exactly 1 element, more than 1 element", value);
    } else if (table->empty()) {
        fail("expected table with exactly 1 entry, found empty table", value);
    }
    // Both branches above refuse an empty table, so a first entry exists here.
    const Entry& first = *table->begin();
    return {variant_index(names, first.key, first.key_region), &first.value, &value};
}

void expect_no_payload(const Variant& variant) {
    // A null payload means the string form, which has no content to check.
    if (!variant.payload) return;
    const Value& payload = *variant.payload;
    if (const Table* t = payload.as_table()) {
        if (!t->empty()) fail("expected empty table", payload);
    } else if (const Array* a = payload.as_array()) {
        if (!a->empty()) fail("expected empty array", payload);
    } else {
        fail("expected table, found " + std::string(kind(payload)), payload);
    }
}

const Value& payload_of(const Variant& variant) {
    if (!variant.payload) fail("invalid type: unit variant, expected newtype variant", *variant.value);
    return *variant.payload;
}

Positional::Positional(const Value& value, std::string_view type, std::size_t fields)
    : value_(&value),
      array_(value.as_array()),
      expecting_(fmt::format("{} with {} element{}", type, fields, fields == 1 ? "" : "s")) {
    // Must throw here, since the other methods dereference array_ without a check. `fields` goes
    // only into the fault text; at() tests the array's real length.
    if (!array_) invalid_type(value, type);
}

const Value& Positional::at(std::size_t i) const {
    if (i >= array_->size())
        fail(fmt::format("invalid length {}, expected {}", array_->size(), expecting_), *value_);
    return (*array_)[i];
}

}  // namespace karvo::toml_doc
