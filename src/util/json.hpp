#pragma once
// JSON helpers over nlohmann::json. Output never throws on invalid UTF-8 (it is
// replaced), and records are read strictly with the texts users see:
// "missing field `x`", "duplicate field `x`", "invalid type: ...".
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brenwick::json {

using Json = nlohmann::json;               // keys sorted ascending
using OrderedJson = nlohmann::ordered_json; // keys in insertion order

// Compact / pretty (indent 2) serialisation; invalid UTF-8 is replaced.
std::string dump(const Json& j);
std::string dump_pretty(const Json& j);
std::string dump(const OrderedJson& j);
std::string dump_pretty(const OrderedJson& j);
// Appends `text` as a JSON string, byte for byte as dump() writes a string
// value (invalid UTF-8 replaced), without building a value first.
void append_quoted(std::string& out, std::string_view text);

// Every parse of outside JSON is bounded: nesting deeper than `max_depth`
// fails with "recursion limit exceeded" (kind InvalidData), so no later walk
// or dump of the value can exhaust the stack. No real document of this program
// nests anywhere near the default.
inline constexpr size_t kMaxDepth = 256;

// Lenient parse: any JSON value; a repeated key keeps its last value. Error
// text carries line and column.
Result<Json> parse(std::string_view text, size_t max_depth = kMaxDepth);
// The same, keeping keys in document order.
Result<OrderedJson> parse_ordered(std::string_view text, size_t max_depth = kMaxDepth);

// Strict parse for records: rejects duplicate keys anywhere ("duplicate field
// `k`") and nesting deeper than `max_depth`.
Result<Json> parse_strict(std::string_view text, size_t max_depth = 128);

// Field readers for strict records. `obj` must be an object.
Result<std::string> require_string(const Json& obj, const char* field);
Result<uint64_t> require_u64(const Json& obj, const char* field);

}  // namespace brenwick::json
