/*
 * Builds the client's JSON-RPC messages and turns server replies into typed records. Outgoing
 * messages are assembled as structs and then written member by member. An incoming value first
 * goes through a shared step that finds a record's fields in an object or a positional array; the
 * readers then check each field's type. The first mismatch ends the read with an InvalidData error
 * that names what was found. A reply's result stays plain JSON until the caller hands the relevant
 * part to the tool readers.
 */
#include "mcp/protocol.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

namespace brenwick::mcp {

namespace {

using json::Json;

// What the reader says it found, in the wording of its type errors.
std::string describe(const Json& v) {
    // Strings and floats go through the JSON writer, so a string appears quoted and escaped in the
    // message.
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", json::dump(v));
        case Json::value_t::string: return fmt::format("string {}", json::dump(v));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// For the number 5 where text is needed, this gives "invalid type: integer `5`, expected a
// string".
std::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
    return fail(ErrorKind::InvalidData, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// How a field behaves when it is left out.
enum class Presence { Required, Optional, Defaulted };

// The order of a record's FieldDef entries matters: an entry's index is both its slot number in
// the readers and its position in the array form. Only Required is enforced by record_slots.
// Optional and Defaulted differ in the readers: a null counts as absent for the former but is an
// ordinary value for the latter.
struct FieldDef {
    const char* name;
    Presence presence;
};

// The members of one record, by field, from an object or from an array that
// lists the fields in declaration order. Null marks a field that is absent.
Result<std::vector<const Json*>> record_slots(const Json& v, std::string_view record, std::span<const FieldDef> fields,
                                              bool array_needs_all = false) {
    // The slots point into `v`, which must outlive them and keep its shape. A null pointer means
    // the field was left out; a JSON null in the input gives a valid pointer to a null value.
    std::vector<const Json*> slots(fields.size(), nullptr);
    if (v.is_object()) {
        for (size_t i = 0; i < fields.size(); ++i) {
            auto it = v.find(fields[i].name);
            // Object members that match no field are ignored, so a server may send more than is
            // listed.
            if (it != v.end()) slots[i] = &*it;
        }
    } else if (v.is_array()) {
        size_t needed = fields.size();
        if (!array_needs_all) {
            needed = 0;
            // An array may stop after its last required field. McpTool requires only the name at
            // index 0, so one element is enough and the other two slots stay null. With
            // `array_needs_all`, all three elements of an error must be there.
            for (size_t i = 0; i < fields.size(); ++i)
                if (fields[i].presence == Presence::Required) needed = i + 1;
        }
        if (v.size() < needed)
            return fail(ErrorKind::InvalidData, fmt::format("invalid length {}, expected struct {} with {} elements",
                                                            v.size(), record, fields.size()));
        if (v.size() > fields.size())
            return fail(ErrorKind::InvalidData,
                        fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        for (size_t i = 0; i < v.size(); ++i) slots[i] = &v[i];
    } else {
        return invalid_type(v, fmt::format("struct {}", record));
    }
    // Only objects need this check, since the length test has already covered the required fields
    // of an array. After it, each required slot is non-null, and the readers rely on that.
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!slots[i] && fields[i].presence == Presence::Required && v.is_object())
            return fail(ErrorKind::InvalidData, fmt::format("missing field `{}`", fields[i].name));
    }
    return slots;
}

Result<std::optional<std::string>> optional_text(const Json* v) {
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return invalid_type(*v, "a string");
    return std::optional<std::string>(v->get<std::string>());
}

// Dereferences without a test, so it may be called only for a field marked Required. A JSON null
// still gets here and is refused as the wrong type.
Result<std::string> required_text(const Json* v) {
    if (!v->is_string()) return invalid_type(*v, "a string");
    return v->get<std::string>();
}

Result<JsonRpcError> read_error(const Json& v) {
    static constexpr std::array<FieldDef, 3> kFields{{{"code", Presence::Required},
                                                      {"message", Presence::Required},
                                                      {"data", Presence::Optional}}};
    BW_ASSIGN_OR_RETURN(auto slots, record_slots(v, "JsonRpcError", kFields, /*array_needs_all=*/true));
    JsonRpcError e;
    const Json& code = *slots[0];
    // The library's integer test is also true for unsigned values, hence the second condition. A
    // negative code such as -32601 takes this branch; a positive one normally arrives as unsigned
    // and takes the next.
    if (code.is_number_integer() && !code.is_number_unsigned()) {
        e.code = code.get<int64_t>();
    } else if (code.is_number_unsigned()) {
        uint64_t u = code.get<uint64_t>();
        // The cast below would turn a larger value negative. 9223372036854775807 still fits, and
        // one more is refused.
        if (u > static_cast<uint64_t>(INT64_MAX))
            return fail(ErrorKind::InvalidData, fmt::format("invalid value: integer `{}`, expected i64", u));
        e.code = static_cast<int64_t>(u);
    } else {
        return invalid_type(code, "i64");
    }
    BW_ASSIGN_OR_RETURN(e.message, required_text(slots[1]));
    if (slots[2] && !slots[2]->is_null()) e.data = *slots[2];
    return e;
}

Result<McpTool> read_tool(const Json& v) {
    static constexpr std::array<FieldDef, 3> kFields{{{"name", Presence::Required},
                                                      {"description", Presence::Optional},
                                                      {"inputSchema", Presence::Defaulted}}};
    BW_ASSIGN_OR_RETURN(auto slots, record_slots(v, "McpTool", kFields));
    McpTool t;
    BW_ASSIGN_OR_RETURN(t.name, required_text(slots[0]));
    BW_ASSIGN_OR_RETURN(t.description, optional_text(slots[1]));
    // The schema is kept as it came, whatever its JSON type, null included. When it is absent, the
    // struct's own initial value stands.
    if (slots[2]) t.input_schema = *slots[2];
    return t;
}

// The type text is not compared with known kinds, so an item of a new kind is still read, with the
// fields it lacks left empty.
Result<McpContentItem> read_content_item(const Json& v) {
    static constexpr std::array<FieldDef, 4> kFields{{{"type", Presence::Required},
                                                      {"text", Presence::Optional},
                                                      {"data", Presence::Optional},
                                                      {"mimeType", Presence::Optional}}};
    BW_ASSIGN_OR_RETURN(auto slots, record_slots(v, "McpContentItem", kFields));
    McpContentItem c;
    BW_ASSIGN_OR_RETURN(c.type, required_text(slots[0]));
    BW_ASSIGN_OR_RETURN(c.text, optional_text(slots[1]));
    BW_ASSIGN_OR_RETURN(c.data, optional_text(slots[2]));
    BW_ASSIGN_OR_RETURN(c.mime_type, optional_text(slots[3]));
    return c;
}

// Keeps the order of the input. One bad element fails the whole list, so callers never get a
// shortened one; an empty array gives an empty list.
template <typename T, typename ReadOne>
Result<std::vector<T>> read_list(const Json& v, ReadOne read_one) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
        BW_ASSIGN_OR_RETURN(auto item, read_one(element));
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

JsonRpcRequest new_json_rpc_request(uint64_t id, std::string method, json::Json params) {
    return JsonRpcRequest{"2.0", id, std::move(method), std::move(params)};
}

JsonRpcRequest build_initialize_request(uint64_t id) {
    // Only capabilities the client really answers are announced: it answers
    // roots/list (with no roots) but refuses sampling requests.
    Json params = Json::object();
    params["protocolVersion"] = std::string(kProtocolVersion);
    // The library reads a braced list of pairs that start with a string as an object, so this
    // becomes {"roots":{"listChanged":true}}.
    params["capabilities"] = Json{{"roots", Json{{"listChanged", true}}}};
    params["clientInfo"] = Json{{"name", std::string(kClientName)}, {"version", std::string(kClientVersion)}};
    return new_json_rpc_request(id, "initialize", std::move(params));
}

// The empty object is a value, so the message carries "params":{} instead of leaving the member
// out.
JsonRpcRequest build_tools_list_request(uint64_t id) {
    return new_json_rpc_request(id, "tools/list", Json::object());
}

JsonRpcRequest build_tools_call_request(uint64_t id, std::string_view tool, const json::Json& arguments) {
    Json params = Json::object();
    params["name"] = std::string(tool);
    params["arguments"] = arguments;
    return new_json_rpc_request(id, "tools/call", std::move(params));
}

// A notification has no id and gets no reply in JSON-RPC, so nothing should wait for one. Without
// params, write_compact leaves that member out.
JsonRpcNotification new_initialized_notification() {
    return JsonRpcNotification{"2.0", "notifications/initialized", std::nullopt};
}

// Writing the outer object by hand fixes the member order, whatever order a JSON object would use.
// Request 2 for the tool list gives {"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}}.
// Strings go through the JSON writer for their quotes and escapes. No line feed is added, so any
// framing is up to the caller.
std::string write_compact(const JsonRpcRequest& request) {
    std::string out;
    out.reserve(128);
    out += "{\"jsonrpc\":";
    out += json::dump(Json(request.jsonrpc));
    out += ",\"id\":";
    out += std::to_string(request.id);
    out += ",\"method\":";
    out += json::dump(Json(request.method));
    if (request.params) {
        out += ",\"params\":";
        out += json::dump(*request.params);
    }
    out += '}';
    return out;
}

std::string write_compact(const JsonRpcNotification& notification) {
    std::string out;
    out.reserve(128);
    out += "{\"jsonrpc\":";
    out += json::dump(Json(notification.jsonrpc));
    out += ",\"method\":";
    out += json::dump(Json(notification.method));
    if (notification.params) {
        out += ",\"params\":";
        out += json::dump(*notification.params);
    }
    out += '}';
    return out;
}

namespace {

// Reads a reply from `v`; the id and the result are moved out of `movable`
// (the same value) when the caller gave it up, else copied.
Result<JsonRpcResponse> read_response(const Json& v, Json* movable) {
    static constexpr std::array<FieldDef, 4> kFields{{{"jsonrpc", Presence::Required},
                                                      {"id", Presence::Optional},
                                                      {"result", Presence::Optional},
                                                      {"error", Presence::Optional}}};
    BW_ASSIGN_OR_RETURN(auto slots, record_slots(v, "JsonRpcResponse", kFields));
    JsonRpcResponse r;
    BW_ASSIGN_OR_RETURN(r.jsonrpc, required_text(slots[0]));
    // A null error counts as none. A result beside a real error is kept too, so callers should
    // look at the error first.
    if (slots[3] && !slots[3]->is_null()) {
        BW_ASSIGN_OR_RETURN(auto e, read_error(*slots[3]));
        r.error = std::move(e);
    }
    // Casting const away is allowed because `movable` is the same, non-const value that the slots
    // point into. Each slot is taken at most once, and only after the last step that can fail, so
    // a failed read leaves the caller's value whole.
    auto take = [movable](const Json* slot) { return movable ? std::move(*const_cast<Json*>(slot)) : *slot; };
    if (slots[1] && !slots[1]->is_null()) r.id = take(slots[1]);
    // A null result is left out as well: a reply with "result": null ends up with neither a result
    // nor an error.
    if (slots[2] && !slots[2]->is_null()) r.result = take(slots[2]);
    return r;
}

}  // namespace

// Passes the value both for reading and for moving from, so a large result is not copied. After
// success, the id and result inside `v` have been moved out.
Result<JsonRpcResponse> read_json_rpc_response(json::Json&& v) { return read_response(v, &v); }

Result<JsonRpcResponse> parse_json_rpc_response(std::string_view bytes) {
    BW_ASSIGN_OR_RETURN(auto value, json::parse_strict(bytes, 128));
    return read_json_rpc_response(std::move(value));
}

// Expects the array of tools itself, not the result object around it.
Result<std::vector<McpTool>> read_mcp_tools(const json::Json& value) {
    return read_list<McpTool>(value, read_tool);
}

// An empty object is a valid result with no content. Leaving a field out is allowed, but an
// explicit null is not: a null "content" fails as not a sequence, and a null "isError" as not a
// boolean.
Result<McpToolCallResult> read_mcp_tool_call_result(const json::Json& v) {
    static constexpr std::array<FieldDef, 2> kFields{{{"content", Presence::Defaulted},
                                                      {"isError", Presence::Defaulted}}};
    BW_ASSIGN_OR_RETURN(auto slots, record_slots(v, "McpToolCallResult", kFields));
    McpToolCallResult r;
    if (slots[0]) {
        BW_ASSIGN_OR_RETURN(r.content, read_list<McpContentItem>(*slots[0], read_content_item));
    }
    if (slots[1]) {
        if (!slots[1]->is_boolean()) return invalid_type(*slots[1], "a boolean");
        r.is_error = slots[1]->get<bool>();
    }
    return r;
}

// Accepts the id as a number or as its decimal text, for servers that send it back as a string.
// Request 7 matches 7 and "7", but not "07" or 7.0. A reply without an id, or with a null one,
// matches no request.
bool response_id_matches(uint64_t request_id, const JsonRpcResponse& reply) {
    if (!reply.id) return false;
    const Json& id = *reply.id;
    if (id.is_number_unsigned()) return id.get<uint64_t>() == request_id;
    if (id.is_number_integer()) {
        int64_t n = id.get<int64_t>();
        // The sign is tested before the cast, since -1 would otherwise become the largest uint64_t
        // and could equal a real id.
        return n >= 0 && static_cast<uint64_t>(n) == request_id;
    }
    if (id.is_string()) return id.get_ref<const std::string&>() == std::to_string(request_id);
    return false;
}

}  // namespace brenwick::mcp
