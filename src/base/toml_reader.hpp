// The vocabulary for mapping a TOML tree (base/toml_doc.hpp) onto a model: every fault a reader
// raises, in the words users of the system's files already know ("missing field `id`", "invalid
// type: string \"x\", expected u16"). Each reader (config.toml, ha.toml, fleet.toml) writes its own
// model functions over these; the model-independent rules live here once.
//
// A reader walks a table in document order (`for (const Entry& e : table)`), converts each known key
// at once, ignores the others, then settles its missing fields in field order; so the first fault in
// the file is the one reported. Every helper throws toml_doc::Fault, placed at the offending value:
//
//     try {
//         return read_model(toml_doc::parse(text));
//     } catch (const toml_doc::Fault& fault) {
//         throw KarvoError::toml_parse(LowerError{toml_doc::report(text, fault), {}});
//     }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/toml_doc.hpp"

namespace karvo::toml_doc {

// ---------------------------------------------------------------------------------------------
// Faults

[[noreturn]] void fail(std::string message, const Value& at);
[[noreturn]] void fail_at(std::string message, const Region& where);
// A fault of the whole document (a missing top-level table): no place, the message alone.
[[noreturn]] void fail_unplaced(std::string message);

// What was found, in "invalid type: <found>, expected ...": `string "x"` (debug-quoted), "integer
// `5`", "floating point `1.0`" (also "NaN", "inf", "-inf"), "boolean `true`", "datetime `<text>`",
// "map", "sequence".
std::string found(const Value& value);

// The kind alone, in "expected table, found <kind>": "string", "integer", "float", "boolean", "date",
// "time", "datetime", "table", "array". (For the cfg reports' type words see toml_doc::type_name.)
std::string_view kind(const Value& value);

// "invalid type: <found>, expected <expected>"; `expected` is "a string", "u16", "struct Ports"...
[[noreturn]] void invalid_type(const Value& value, std::string_view expected);

// "missing field `<key>`", placed at `table` (pass the table's Value; null for the document root,
// which has no place worth showing).
[[noreturn]] void missing_field(std::string_view key, const Value* table);

// ---------------------------------------------------------------------------------------------
// Scalars and lists. Each reads one value or faults with the expected text shown.

std::string read_string(const Value& value);  // "a string"
bool read_bool(const Value& value);           // "a boolean"

// Integers by the width of the field. The type fault names the width ("expected u16"); a TOML
// integer outside the width is "invalid value: integer `70000`, expected u16". u64 takes 0 up to
// 2^63-1, the largest TOML integer.
std::uint16_t read_u16(const Value& value);
std::uint32_t read_u32(const Value& value);
std::uint64_t read_u64(const Value& value);
std::int64_t read_i64(const Value& value);

// An array whose every element `read_one` converts, in order; anything else faults "a sequence".
template <typename ReadOne>
auto read_array(const Value& value, ReadOne read_one) {
    using T = decltype(read_one(value));
    const Array* array = value.as_array();
    if (!array) invalid_type(value, "a sequence");
    std::vector<T> out;
    out.reserve(array->size());
    for (const Value& element : *array) out.push_back(read_one(element));
    return out;
}

std::vector<std::string> read_strings(const Value& value);

// ---------------------------------------------------------------------------------------------
// Enumerations: the variant's name as a string, or a table of exactly one key, the name, whose value
// is the variant's content (`method = { custom = "cmd" }`, or a `[sync.method]` section).

struct Variant {
    std::size_t index;     // of the name in the list given to read_variant
    const Value* payload;  // the one key's value in the table form; null in the string form
    const Value* value;    // the value read, for faults about the variant as a whole
};

// How a variant written as a section (`[sync.method]`) is read. FirstKey: an empty one faults
// "expected table with exactly 1 entry, found empty table", one of several keys takes its first in
// document order (config.toml's rule). AsInline: exactly as an inline table, so that keys written
// below the header are never dropped unseen (ha.toml's rule).
enum class SectionRule { FirstKey, AsInline };

// Faults: neither string nor table "wanted string or table"; an inline table with no key "wanted
// exactly 1 element, found 0 elements", with more "wanted exactly 1 element, more than 1 element";
// a section as `rule` says; a name not in `names` "unknown variant `x`, expected
// <expected_variants(names)>", placed at the name. Names are compared exactly, case included.
Variant read_variant(const Value& value, std::span<const std::string_view> names,
                     SectionRule rule = SectionRule::FirstKey);

// For a variant without content: the table form must hold an empty table or an empty array
// ("expected empty table", "expected empty array", "expected table, found <kind>").
void expect_no_payload(const Variant& variant);

// For a variant with content: its payload, or "invalid type: unit variant, expected newtype variant"
// when the variant was given by its name alone (`method = "custom"`).
const Value& payload_of(const Variant& variant);

// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string expected_variants(std::span<const std::string_view> names);

// ---------------------------------------------------------------------------------------------
// The positional form: a table type given as an array of its values in field order.

class Positional {
public:
    // `value` must be an array. `type` is the struct's name in faults ("struct Ports"), `fields` the
    // number of its fields.
    Positional(const Value& value, std::string_view type, std::size_t fields);

    std::size_t size() const { return array_->size(); }
    bool has(std::size_t i) const { return i < array_->size(); }
    // Element i; past the end "invalid length <n>, expected struct Ports with 8 elements" ("1 element").
    const Value& at(std::size_t i) const;

private:
    const Value* value_;
    const Array* array_;
    std::string expecting_;
};

// ---------------------------------------------------------------------------------------------
// A struct read whole: from a table or from its positional form, by one list of its fields.

// How a field may be left out. Required: in neither form ("missing field", "invalid length").
// Optional (a member that may stay unset): a table may leave it out, the positional form holds its
// place. Defaulted: either form may leave it out, the positional form by ending before it.
enum class Presence { Required, Optional, Defaulted };

template <typename Struct>
struct Field {
    std::string_view key;
    void (*read)(Struct& out, const Value& value);
    Presence presence;
};

template <typename MemberPointer>
struct MemberOf;
template <typename Member, typename Struct>
struct MemberOf<Member Struct::*> {
    using Class = Struct;
};

// The member `Member`, under `key`, converted by `Read` (read_string, read_u16, a model's own...).
template <auto Member, auto Read>
constexpr auto field(std::string_view key, Presence presence) {
    using Struct = typename MemberOf<decltype(Member)>::Class;
    return Field<Struct>{key, [](Struct& out, const Value& value) { out.*Member = Read(value); }, presence};
}

// A table (standard, inline or dotted: its known keys in document order, then its missing Required
// fields in field order) or the positional form (the values in field order); anything else
// "invalid type: <found>, expected <type>". `type` names the struct in faults ("struct Ports").
template <typename Struct, std::size_t N>
Struct read_struct(const Value& value, std::string_view type, const std::array<Field<Struct>, N>& fields) {
    Struct out{};
    if (const Table* table = value.as_table()) {
        std::array<bool, N> seen{};
        for (const Entry& e : *table) {
            for (std::size_t i = 0; i < N; ++i) {
                if (e.key != fields[i].key) continue;
                fields[i].read(out, e.value);
                seen[i] = true;
                break;
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].presence == Presence::Required && !seen[i]) missing_field(fields[i].key, &value);
        }
        return out;
    }
    const Positional p(value, type, N);
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].presence != Presence::Defaulted || p.has(i)) fields[i].read(out, p.at(i));
    }
    return out;
}

}  // namespace karvo::toml_doc
