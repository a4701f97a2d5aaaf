/*
 * Decides whether a tool call may run and which effect kind it has. The checks go from general to
 * specific: name lookup, argument object, unknown properties, required properties, then the rules
 * of the single tool, and the first failure ends the work. The kind starts as the table's value
 * and the per-tool rules may replace it according to the argument values. The arguments are never
 * altered.
 */
#include "tool_contract/validation.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace brenwick {

using json::Json;

namespace {

using Outcome = std::expected<ValidatedToolCall, std::string>;

std::unexpected<std::string> violation(std::string msg) { return std::unexpected<std::string>(std::move(msg)); }

// The pointer refers into `args` and lives no longer than it. A missing key gives nullptr, while a
// key holding JSON null gives a pointer to that null; the helpers below decide whether the two
// count as the same.
const Json* get(const Json& args, std::string_view key) {
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

bool absent_or_null(const Json* v) { return v == nullptr || v->is_null(); }
bool is_string(const Json* v) { return v != nullptr && v->is_string(); }
bool optional_string(const Json* v) { return absent_or_null(v) || v->is_string(); }
// A string of nothing but whitespace counts as empty here, unlike in is_string, which accepts any
// string.
bool filled_string(const Json* v) {
    return is_string(v) && !utf8::trim(v->get_ref<const std::string&>()).empty();
}
// A JSON integer of at least `min` (fractions and exponents are floats here).
bool integer_at_least(const Json* v, int64_t min) {
    if (v == nullptr || !v->is_number_integer()) return false;
    // Unsigned values are compared as unsigned, because one above the int64_t range would turn
    // negative if read as signed: 18446744073709551615 would become -1 and fail a minimum of 0.
    // Testing min <= 0 first keeps a negative minimum from being cast to a huge number.
    if (v->is_number_unsigned()) return min <= 0 || v->get<uint64_t>() >= static_cast<uint64_t>(min);
    return v->get<int64_t>() >= min;
}
// An explicit null passes like a missing key, so a model may send null for an optional argument; a
// float such as 3.0 does not pass.
bool optional_integer_at_least(const Json* v, int64_t min) { return absent_or_null(v) || integer_at_least(v, min); }
bool is_true(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

std::string schema(std::string_view tool, std::string_view what) {
    return "Schema violation in '" + std::string(tool) + "': " + std::string(what);
}

// Per-tool rules; returns an error message, or sets `kind` and returns empty.
std::string check_tool(std::string_view tool, const Json& args, ToolKind& kind) {
    // `kind` arrives holding the table's value, so a branch that does not assign it keeps that
    // value. An empty return string means success, which is why each failure must produce a
    // non-empty message.
    if (tool == "run_command") {
        const Json* bg = get(args, "bg_action");
        bool command_ok = filled_string(get(args, "command"));
        bool action_ok = is_string(bg) && is_valid_bg_action(bg->get_ref<const std::string&>());
        // One usable property is enough: a filled command passes whatever 'bg_action' holds, and a
        // valid action passes without a command.
        if (!command_ok && !action_ok)
            return schema(tool,
                          "required string property 'command' (or valid 'bg_action': 'status'|'logs'|'kill') must "
                          "be provided");
        if (!optional_integer_at_least(get(args, "bg_id"), 0)) return schema(tool, "'bg_id' must be a non-negative integer");
        // Reaching this line without a command implies a valid action, so `bg` is a non-null
        // string and safe to dereference. With a command present the table's kind stays, even if
        // an action was sent too.
        if (!command_ok) kind = bg->get_ref<const std::string&>() == "kill" ? ToolKind::Execute : ToolKind::Read;
        return {};
    }
    if (tool == "view_file") {
        if (!is_string(get(args, "path"))) return schema(tool, "'path' must be a string");
        if (!optional_integer_at_least(get(args, "start_line"), 0))
            return schema(tool, "'start_line' must be a non-negative integer");
        if (!optional_integer_at_least(get(args, "end_line"), 0))
            return schema(tool, "'end_line' must be a non-negative integer");
        const Json* outline = get(args, "outline");
        if (!absent_or_null(outline) && !outline->is_boolean()) return schema(tool, "'outline' must be a boolean");
        return {};
    }
    if (tool == "search_code") {
        if (!is_string(get(args, "pattern"))) return schema(tool, "'pattern' must be a string");
        if (!optional_string(get(args, "path"))) return schema(tool, "'path' must be a string");
        if (!optional_string(get(args, "subagent_query"))) return schema(tool, "'subagent_query' must be a string");
        return {};
    }
    if (tool == "find_files") {
        if (!is_string(get(args, "pattern"))) return schema(tool, "'pattern' must be a string");
        if (!optional_string(get(args, "path"))) return schema(tool, "'path' must be a string");
        return {};
    }
    if (tool == "list_files") {
        if (!optional_string(get(args, "path"))) return schema(tool, "'path' must be a string");
        // The minimum is 1 here, so a depth of 0 is refused, while a missing or null depth passes.
        if (!optional_integer_at_least(get(args, "max_depth"), 1))
            return schema(tool, "'max_depth' must be a positive integer");
        return {};
    }
    if (tool == "write_file") {
        if (!is_string(get(args, "path")) || !is_string(get(args, "content")))
            return schema(tool, "'path' and 'content' must be strings");
        return {};
    }
    if (tool == "apply_patch") {
        if (!is_string(get(args, "path"))) return schema(tool, "'path' must be a string");
        const Json* edits = get(args, "edits");
        // Any one of the three forms is sufficient, and the others are then not examined. The pair
        // needs only strings, so an empty replacement is accepted, whereas 'patch' must hold more
        // than whitespace.
        bool pair = is_string(get(args, "original")) && is_string(get(args, "replacement"));
        bool patch = filled_string(get(args, "patch"));
        bool edit_list = edits != nullptr && edits->is_array() && is_valid_edits_array(*edits);
        if (!pair && !patch && !edit_list)
            return schema(tool, "must provide ('original' and 'replacement'), 'edits', or 'patch'");
        return {};
    }
    if (tool == "git_action") {
        const Json* action = get(args, "action");
        if (!is_string(action)) return schema(tool, "'action' must be a string");
        const auto& a = action->get_ref<const std::string&>();
        // The match is exact, so "Status" is refused as unsupported. Both accepted groups set the
        // kind themselves, and a new action must be put in the group that fits its effect.
        if (a == "status" || a == "diff") {
            kind = ToolKind::Read;
        } else if (a == "branch" || a == "commit" || a == "push") {
            kind = ToolKind::GitMutation;
        } else {
            return schema(tool, "unsupported action '" + a + "'");
        }
        return {};
    }
    if (tool == "send_email") {
        if (!is_string(get(args, "to")) || !is_string(get(args, "subject")) || !is_string(get(args, "body")))
            return schema(tool, "'to', 'subject', and 'body' must be strings");
        return {};
    }
    if (tool == "run_selkra") {
        if (!filled_string(get(args, "code")) && !filled_string(get(args, "file_path")))
            return schema(tool, "either 'code' or 'file_path' must be non-empty");
        // Either flag alone raises the call from Sandbox to Execute, and only a JSON true counts
        // as set.
        kind = (is_true(get(args, "allow_fs")) || is_true(get(args, "allow_net"))) ? ToolKind::Execute
                                                                                    : ToolKind::Sandbox;
        return {};
    }
    if (tool == "scan_blast_radius") {
        if (!optional_string(get(args, "symbol"))) return schema(tool, "'symbol' must be a string");
        if (!optional_string(get(args, "path"))) return schema(tool, "'path' must be a string");
        return {};
    }
    if (tool == "web_search") {
        if (!is_string(get(args, "query"))) return schema(tool, "'query' must be a string");
        // Answered from the local memory only: nothing leaves the machine
        // (the memory's own gateway step asks for itself).
        if (is_true(get(args, "cached_only")) || is_true(get(args, "from_memory"))) kind = ToolKind::Read;
        return {};
    }
    if (tool == "fetch_web_page") {
        if (!filled_string(get(args, "url"))) return schema(tool, "'url' must be a non-empty string");
        return {};
    }
    if (tool == "lookup_crystal_memory") {
        if (!is_string(get(args, "query"))) return schema(tool, "'query' must be a string");
        return {};
    }
    if (tool == "simulate_trajectory") {
        if (!filled_string(get(args, "target_file"))) return schema(tool, "'target_file' must be a non-empty string");
        if (!optional_integer_at_least(get(args, "max_steps"), 1))
            return schema(tool, "'max_steps' must be a positive integer");
        const Json* weight = get(args, "blast_penalty_weight");
        // Integers and floats both pass, since is_number covers the two.
        if (!absent_or_null(weight) && !weight->is_number())
            return schema(tool, "'blast_penalty_weight' must be a number");
        // A test command runs code in the sandbox copy: asked like any command.
        if (filled_string(get(args, "test_cmd"))) kind = ToolKind::Execute;
        return {};
    }
    // A tool without a branch above is accepted on the strength of the general checks and keeps
    // the table's kind.
    return {};
}

}  // namespace

bool is_valid_bg_action(std::string_view action) {
    return action == "status" || action == "logs" || action == "kill";
}

bool is_valid_edits_array(const Json& elements) {
    // The emptiness test is needed because all_of returns true for an empty range, which would let
    // an empty list through.
    if (!elements.is_array() || elements.empty()) return false;
    return std::all_of(elements.begin(), elements.end(), [](const Json& e) {
        if (!e.is_object()) return false;
        auto o = e.find("original");
        auto r = e.find("replacement");
        return o != e.end() && o->is_string() && r != e.end() && r->is_string();
    });
}

std::expected<ValidatedToolCall, std::string> validate_tool_call(std::string_view name, const Json& arguments) {
    const ToolSpec* spec = find_tool_spec(name);
    const std::string tool(name);
    if (spec == nullptr) return violation("Unknown tool: '" + tool + "'");
    // This must precede the loops: items() on an array would yield its indexes as keys, and the
    // message would then complain about a property "0".
    if (!arguments.is_object())
        return violation("Invalid arguments for tool '" + tool + "': expected JSON object, got " +
                         json::dump(arguments));
    // Keys of a Json object iterate in ascending byte order.
    for (const auto& [key, value] : arguments.items()) {
        // An unknown key is refused even when its value is null. With unknown keys "b" and "a" in
        // one call, the message names "a", whatever order the model wrote them in.
        if (std::find(spec->allowed_args.begin(), spec->allowed_args.end(), key) == spec->allowed_args.end())
            return violation("Schema violation in tool '" + tool + "': unknown property '" + key + "'");
    }
    // The table's order decides which missing property is reported first, and a null value counts
    // as missing.
    for (auto req : spec->required_args) {
        const Json* v = get(arguments, req);
        if (absent_or_null(v))
            return violation("Schema violation in tool '" + tool + "': missing required property '" +
                             std::string(req) + "'");
        // "content" and "replacement" may be blank, since writing an empty file or replacing text
        // with nothing is a meaningful request. Values that are not strings pass this test and are
        // left to the per-tool rules.
        if (v->is_string() && req != "content" && req != "replacement" &&
            utf8::trim(v->get_ref<const std::string&>()).empty())
            return violation("Schema violation in tool '" + tool + "': required string property '" +
                             std::string(req) + "' cannot be empty");
    }
    // The per-tool rules change this local copy, never the shared table entry.
    ToolKind kind = spec->kind;
    if (auto msg = check_tool(spec->name, arguments, kind); !msg.empty()) return violation(std::move(msg));
    return ValidatedToolCall{kind, spec};
}

}  // namespace brenwick
