/*
 * Turns parsed JSON into typed fields, or into an error text a user can read. Reader::open checks
 * the outer shape once; the typed getters then fetch a value through find or require and check its
 * type before converting it, mostly by way of as_string and as_u64. A Reader holds a pointer to
 * the value it was opened on and returns pointers into it, so the JSON document must outlive both.
 * The first bad field ends the read, and its error is passed up unchanged.
 */
#include "session_store/json_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quillstrip/redact.hpp"

namespace brenwick::record {

std::string type_word(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        // The value comes from a file or a reply that failed to read; its
        // secrets must not reach the error message.
        case Json::value_t::string:
            return fmt::format("string \"{}\"", quillstrip::redacted(v.get_ref<const std::string&>()));
        // The JSON library parses non-negative integers as unsigned and negative ones as signed,
        // so both kinds need a case to be called an integer.
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::object: return "map";
        case Json::value_t::array: return "sequence";
        default: return "value";
    }
}

Error invalid_type(const Json& v, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", type_word(v), expected));
}

// Objects pass here whatever keys they hold; a missing one shows up later in require. Arrays are
// checked for length: with two fields and no min_array, one element fails with "invalid length 1,
// ... with 2 elements", while three pass and the third is never looked up.
Result<Reader> Reader::open(const Json& value, std::string_view record_name, std::vector<std::string> fields,
                            std::optional<size_t> min_array, std::optional<size_t> declared) {
    std::string expected = fmt::format("struct {}", record_name);
    if (value.is_array()) {
        size_t need = min_array.value_or(fields.size());
        if (value.size() < need)
            return fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(), expected,
                                    declared.value_or(fields.size())));
    } else if (!value.is_object()) {
        return fail(invalid_type(value, expected));
    }
    Reader r;
    r.value_ = &value;
    r.fields_ = std::move(fields);
    return r;
}

const Json* Reader::find(std::string_view field) const {
    if (value_->is_object()) {
        auto it = value_->find(std::string(field));
        return it == value_->end() ? nullptr : &*it;
    }
    // In an array the field's place in fields_ is its index: with {"role", "content"}, "content"
    // reads element 1, and gives nullptr if the array has one element. A name not listed in
    // fields_ is found in objects but never in arrays.
    auto pos = std::find(fields_.begin(), fields_.end(), field);
    size_t index = static_cast<size_t>(pos - fields_.begin());
    if (pos == fields_.end() || index >= value_->size()) return nullptr;
    return &(*value_)[index];
}

// A null value counts as present, so a required string that is null fails in as_string with
// "invalid type: null, expected a string".
Result<const Json*> Reader::require(std::string_view field) const {
    const Json* v = find(field);
    if (!v) return fail(fmt::format("missing field `{}`", field));
    return v;
}

Result<std::string> Reader::string(std::string_view field) const {
    auto v = require(field);
    if (!v) return fail(v.error());
    return as_string(**v);
}

Result<std::optional<std::string>> Reader::optional_string(std::string_view field) const {
    const Json* v = find(field);
    if (!v || v->is_null()) return std::optional<std::string>();
    auto s = as_string(*v);
    if (!s) return fail(s.error());
    return std::optional<std::string>(std::move(*s));
}

Result<uint64_t> Reader::u64(std::string_view field, uint64_t max, std::string_view type) const {
    auto v = require(field);
    if (!v) return fail(v.error());
    return as_u64(**v, max, type);
}

Result<double> Reader::f64(std::string_view field) const {
    auto v = require(field);
    if (!v) return fail(v.error());
    const Json& j = **v;
    // A non-finite score is written as null; read it back as NaN.
    if (j.is_null()) return std::nan("");
    // Integers are accepted too and converted, so 3 reads as 3.0; beyond 2^53 the conversion can
    // round.
    if (!j.is_number()) return fail(invalid_type(j, "f64"));
    return j.get<double>();
}

Result<std::vector<std::string>> Reader::strings(std::string_view field) const {
    auto v = require(field);
    if (!v) return fail(v.error());
    const Json& j = **v;
    if (!j.is_array()) return fail(invalid_type(j, "a sequence"));
    std::vector<std::string> out;
    out.reserve(j.size());
    for (const auto& e : j) {
        auto s = as_string(e);
        if (!s) return fail(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// Floats are refused even when whole: 3.0 is an invalid type. The type argument is just the word
// used in the error, the limit being max: 300 with max 255 and "u8" gives "invalid value: integer
// `300`, expected u8".
Result<uint64_t> as_u64(const Json& v, uint64_t max, std::string_view type) {
    uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        int64_t s = v.get<int64_t>();
        // Must come before the cast: -1 would wrap to the largest uint64_t and pass the default
        // max.
        if (s < 0) return fail(fmt::format("invalid value: integer `{}`, expected {}", s, type));
        n = static_cast<uint64_t>(s);
    } else {
        return fail(invalid_type(v, type));
    }
    if (n > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, type));
    return n;
}

Result<std::string> as_string(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<std::vector<uint8_t>> as_bytes(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<uint8_t> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto b = as_u64(e, 255, "u8");
        if (!b) return fail(b.error());
        out.push_back(static_cast<uint8_t>(*b));
    }
    return out;
}

}  // namespace brenwick::record
