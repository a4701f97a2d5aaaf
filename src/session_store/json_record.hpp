#pragma once
// Strict reading of the stored records (session files, crystals, packs, fix
// records): a record is an object keyed by field name (keys in any order,
// unknown keys ignored, repeated keys refused by json::parse_strict) or an
// array of its fields in declaration order. Errors use the texts users see:
// "missing field `x`", "invalid length 6, expected struct X with 7 elements",
// "invalid type: string, expected struct X".
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick::record {

using json::Json;

// "null", "string", "integer", ... for error texts.
std::string type_word(const Json& v);
Error invalid_type(const Json& v, std::string_view expected);

class Reader {
public:
    // `fields` in declaration order; an array must hold at least
    // `min_array` elements (default: all of them). Errors name the record as
    // having `declared` elements (default: the number of fields).
    static Result<Reader> open(const Json& value, std::string_view record_name, std::vector<std::string> fields,
                               std::optional<size_t> min_array = std::nullopt,
                               std::optional<size_t> declared = std::nullopt);

    // The field's value, or nullptr when absent (objects) or beyond the
    // array's end.
    const Json* find(std::string_view field) const;
    // A required field: "missing field `x`" when absent.
    Result<const Json*> require(std::string_view field) const;

    Result<std::string> string(std::string_view field) const;
    // Missing or null gives none.
    Result<std::optional<std::string>> optional_string(std::string_view field) const;
    Result<uint64_t> u64(std::string_view field, uint64_t max = UINT64_MAX, std::string_view type = "u64") const;
    Result<double> f64(std::string_view field) const;
    Result<std::vector<std::string>> strings(std::string_view field) const;

private:
    const Json* value_ = nullptr;
    std::vector<std::string> fields_;
};

// Value readers shared by the record readers.
Result<uint64_t> as_u64(const Json& v, uint64_t max = UINT64_MAX, std::string_view type = "u64");
Result<std::string> as_string(const Json& v);
Result<std::vector<uint8_t>> as_bytes(const Json& v);

}  // namespace brenwick::record
