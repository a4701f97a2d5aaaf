/*
 * Answers MCP requests over a pair of file descriptors, one at a time: the loop reads a message,
 * turns it into at most one reply and writes that before it reads on. Messages come as single
 * lines or behind a length header, and a reply takes the form its request had. The request handler
 * does no input or output on the descriptors; tool calls leave through the runner in the serve
 * context, which the command wires to the dispatcher. In read-only mode a call passes a gate
 * before it reaches that runner.
 */
#include "mcp/server.hpp"

#include <fmt/format.h>
#include <unistd.h>


#include "dispatcher/dispatch.hpp"
#include "mcp/protocol.hpp"
#include "platform/process.hpp"
#include "tool_contract/tool_aliases.hpp"
#include "tool_contract/tool_outcome.hpp"
#include "tool_contract/tool_spec.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::mcp {

using json::Json;

namespace {

constexpr size_t kReadBuffer = 8192;
// A client often sends its next request as soon as a reply arrives (a batch
// of cheap calls); looking for it briefly before sleeping spares each such
// request the wake-up latency, and an idle server this much CPU per request.
constexpr std::chrono::microseconds kRequestSpin{100};
// A line longer than this is no MCP message; the run ends rather than grow
// without bound.
constexpr size_t kMaxLineBytes = 64u << 20;
constexpr std::string_view kLengthHeader = "Content-Length:";
constexpr std::string_view kLengthHeaderLower = "content-length:";

// Replies are built member by member with moves: a braced initializer list
// would copy every nested value once more.
Json error_reply(Json id, int64_t code, std::string message) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = std::move(message);
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["error"] = std::move(error);
    return reply;
}

Json result_reply(Json id, Json result) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["result"] = std::move(result);
    return reply;
}

Json text_result(std::string text, bool is_error) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = std::move(text);
    Json content = Json::array();
    content.push_back(std::move(item));
    Json result = Json::object();
    result["content"] = std::move(content);
    result["isError"] = is_error;
    return result;
}

// A tool's text as the result of a call, the usual reply.
Json text_reply(const Json& id, std::string text, bool is_error) {
    return result_reply(id, text_result(std::move(text), is_error));
}

// "Parse error: <what> at line L column C" from the reader's own message.
std::string parse_error_message(const std::string& reader_error) {
    std::string_view e = reader_error;
    constexpr std::string_view kAt = "parse error at line ";
    auto at = e.find(kAt);
    if (at != std::string_view::npos) {
        std::string_view rest = e.substr(at + kAt.size());
        auto comma = rest.find(", column ");
        auto colon = rest.find(": ");
        // The colon must follow the comma, or the length computed below would wrap. The 9 is the
        // length of ", column ", which holds no ": " itself. Text of another shape just gets the
        // plain prefix.
        if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon) {
            std::string_view line = rest.substr(0, comma);
            std::string_view column = rest.substr(comma + 9, colon - comma - 9);
            return fmt::format("Parse error: {} at line {} column {}", rest.substr(colon + 2), line, column);
        }
    }
    return "Parse error: " + reader_error;
}

// The built-in tool a requested name denotes, through the canonical name or
// the alias table.
const ToolSpec* builtin_for(const std::string& name) {
    if (const ToolSpec* spec = find_tool_spec(name)) return spec;
    if (const auto* alias = tools::find_tool_alias(text::ascii_lower(name))) return find_tool_spec(alias->canonical);
    return nullptr;
}

// This names the kinds to refuse, whereas mcp_server_tool_list names the kinds to show in
// read-only mode, so a new ToolKind must be weighed in both places.
bool withheld_in_read_only(ToolKind kind) {
    return kind == ToolKind::Write || kind == ToolKind::Execute || kind == ToolKind::GitMutation ||
           kind == ToolKind::Network;
}

// Doubt counts as on, which for the gate means refusal. Absent, null and false are off, and so are
// texts such as " No " or "0", compared after trimming and lowering; the number 0, being neither
// boolean nor text, is on.
bool flag_on(const Json& args, const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) {
        std::string v = text::ascii_lower(utf8::trim(it->get<std::string>()));
        return !(v.empty() || v == "false" || v == "0" || v == "no");
    }
    return true;
}

// Sandbox calls that would run code with access to the files or the network.
std::optional<std::string> read_only_sandbox_refusal(const ToolSpec& spec, const std::string& name, const Json& args) {
    if (spec.name == "run_selkra") {
        for (const char* key : {"allow_fs", "allow_net"}) {
            if (flag_on(args, key))
                return fmt::format("Security Gate: Tool '{}' with '{}' runs code outside the sandbox, but this "
                                   "Brenwick MCP server is running in --read-only mode.",
                                   name, key);
        }
    }
    if (spec.name == "simulate_trajectory" && args.is_object()) {
        auto it = args.find("test_cmd");
        if (it != args.end() && !it->is_null() && !(it->is_string() && utf8::trim(it->get<std::string>()).empty()))
            return fmt::format("Security Gate: Tool '{}' with a 'test_cmd' runs a command, but this Brenwick MCP "
                               "server is running in --read-only mode.",
                               name);
    }
    return std::nullopt;
}

// A missing name gives a JSON-RPC error, while a refusal or a failed run gives a normal result
// with isError set. A name that is not a text, or is blank after trimming, counts as missing.
// Arguments are passed on as sent, whatever their JSON type; an absent member stands for an empty
// object.
Json call_tool(const Json& id, const Json& params, const ServeContext& context) {
    static const Json kNoArguments = Json::object();
    std::string name;
    const Json* found_arguments = &kNoArguments;
    if (params.is_object()) {
        if (auto it = params.find("name"); it != params.end() && it->is_string())
            name = std::string(utf8::trim(it->get_ref<const std::string&>()));
        if (auto it = params.find("arguments"); it != params.end()) found_arguments = &*it;
    }
    const Json& arguments = *found_arguments;
    if (name.empty()) return error_reply(id, kInvalidParams, "Missing required 'name' parameter in tools/call");
    if (context.read_only) {
        // Aliases are resolved first, so the gate judges the tool behind the name; the messages
        // still show the name the client sent.
        if (const ToolSpec* spec = builtin_for(name)) {
            if (withheld_in_read_only(spec->kind))
                return text_reply(id,
                                  fmt::format("Security Gate: Tool '{}' requires '{}' permission, but this Brenwick "
                                              "MCP server is running in --read-only mode.",
                                              name, tool_kind_name(spec->kind)),
                                  true);
            if (auto refusal = read_only_sandbox_refusal(*spec, name, arguments))
                return text_reply(id, std::move(*refusal), true);
        } else {
            // A name that is no built-in tool would be routed to the
            // workspace's own MCP servers, whose tools may change anything.
            return text_reply(id,
                              fmt::format("Security Gate: Tool '{}' is not a built-in read-only tool, and this "
                                          "Brenwick MCP server is running in --read-only mode.",
                                          name),
                              true);
        }
    }
    std::string output = context.run_tool ? context.run_tool(name, arguments)
                                          : fmt::format("error: tool '{}' cannot run here", name);
    // Success is judged from the output text, so this has to come before the text is moved into
    // the reply.
    bool ok = tool_output_succeeded(name, output);
    return text_reply(id, std::move(output), !ok);
}

// Reads up to and including the next line feed; none at end of input.
struct LineReader {
    int fd;
    // Bytes read but not yet handed out. Both line() and exactly() draw on this buffer, so the
    // part of a body that arrived together with its header is not lost.
    std::string buf;
    bool eof = false;

    // The line feed stays on the result. At end of input a last line without one is still
    // returned, and the call after it gives none, which tells serve_mcp that the input is over.
    Result<std::optional<std::string>> line() {
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string out = buf.substr(0, nl + 1);
                buf.erase(0, nl + 1);
                return std::optional<std::string>(std::move(out));
            }
            if (eof) {
                if (buf.empty()) return std::optional<std::string>{};
                std::string out = std::move(buf);
                buf.clear();
                return std::optional<std::string>(std::move(out));
            }
            if (buf.size() > kMaxLineBytes) return fail(ErrorKind::InvalidData, "message line longer than 64 MiB");
            BW_TRY(fill());
        }
    }

    // Counts bytes, not characters, and uses up the buffer first: for n = 10 with 4 bytes there,
    // it reads until at least 10 are present and leaves the surplus for the next call.
    Result<std::string> exactly(size_t n) {
        while (buf.size() < n) {
            if (eof) return fail(ErrorKind::Io, "failed to fill whole buffer");
            BW_TRY(fill());
        }
        std::string out = buf.substr(0, n);
        buf.erase(0, n);
        return out;
    }

    Status fill() {
        platform::WaitOptions wait;
        wait.spin = kRequestSpin;
        auto r = platform::read_some(fd, buf, kReadBuffer, wait);
        if (!r) return fail(std::move(r.error()));
        if (r->eof && r->bytes == 0) eof = true;
        return {};
    }
};

// The length of a "Content-Length:" value: digits with one optional plus,
// else 0.
uint64_t parse_length(std::string_view rest) {
    std::string_view v = utf8::trim(rest);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return 0;
    auto n = text::parse_u64(v);
    if (!n) return 0;
    // The digits are checked here rather than left to parse_u64. One plus is already gone, so
    // "+12" gives 12, while "++12" still holds a plus and gives 0.
    for (char c : v)
        if (c < '0' || c > '9') return 0;
    return *n;
}

}  // namespace

// Read-only mode shows the reading and sandbox kinds; otherwise the network kind is left out
// except for the two tools named here. This shapes the listing alone: in read-only mode call_tool
// makes its own check, so an unlisted name still meets the gate.
json::Json mcp_server_tool_list(bool read_only) {
    Json tools = Json::array();
    for (const ToolSpec& spec : builtin_tool_specs()) {
        bool keep = read_only ? (spec.kind == ToolKind::Read || spec.kind == ToolKind::Sandbox)
                              : (spec.kind != ToolKind::Network || spec.name == "web_search" ||
                                 spec.name == "fetch_web_page");
        if (!keep) continue;
        tools.push_back(Json{{"name", std::string(spec.name)},
                             {"description", std::string(spec.description)},
                             {"inputSchema", spec.parameters}});
    }
    return tools;
}

// None means that there is nothing to write. Text that is not JSON gets an error with a null id,
// as its id cannot be known. JSON that is not an object, or has no id member, is dropped without
// running anything, even when it names tools/call.
std::optional<json::Json> handle_mcp_request(std::string_view message, const ServeContext& context) {
    auto parsed = json::parse(message);
    if (!parsed) return error_reply(nullptr, kParseError, parse_error_message(parsed.error().message()));
    const Json& request = *parsed;
    if (!request.is_object() || !request.contains("id")) return std::nullopt;
    const Json& id = request["id"];
    static const std::string kNoMethod;
    static const Json kNoParams = Json::object();
    // The method and params are used through pointers into the parsed request, which spares
    // copying large arguments but needs the parsed value to live until the reply is built. A
    // method that is not a text stays empty and ends as method not found.
    const std::string* found_method = &kNoMethod;
    if (auto it = request.find("method"); it != request.end() && it->is_string())
        found_method = &it->get_ref<const std::string&>();
    const std::string& method = *found_method;
    const Json* found_params = &kNoParams;
    if (auto it = request.find("params"); it != request.end()) found_params = &*it;
    const Json& params = *found_params;
    if (id.is_null() && (method.starts_with("notifications/") || method == "initialized")) return std::nullopt;

    if (method == "initialize") {
        return result_reply(id, Json{{"protocolVersion", std::string(kProtocolVersion)},
                                     {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
                                     {"serverInfo", Json{{"name", std::string(kServerName)},
                                                         {"version", std::string(kServerVersion)}}}});
    }
    if (method == "ping") return result_reply(id, Json::object());
    if (method == "tools/list") return result_reply(id, Json{{"tools", mcp_server_tool_list(context.read_only)}});
    if (method == "resources/list") return result_reply(id, Json{{"resources", Json::array()}});
    if (method == "prompts/list") return result_reply(id, Json{{"prompts", Json::array()}});
    if (method == "tools/call") return call_tool(id, params, context);
    return error_reply(id, kMethodNotFound, "Method not found: " + method);
}

namespace {

Status write_reply(int out_fd, const Json& reply, bool framed) {
    std::string out = json::dump(reply);
    if (framed) {
        // The size is taken while the string still holds the body alone, so the header does not
        // count itself: the 7 bytes of {"a":1} give "Content-Length: 7".
        out.insert(0, fmt::format("Content-Length: {}\r\n\r\n", out.size()));
    } else {
        out += '\n';
    }
    auto r = platform::write_all(out_fd, out);
    if (!r) return fail(std::move(r.error()));
    if (r->eof) return fail(ErrorKind::Io, "Broken pipe (os error 32)");
    return {};
}

}  // namespace

// The end of input between messages is the normal way out and gives success. A failed read or
// write ends the run with an error, but a malformed request does not: it is answered and the loop
// goes on.
Status serve_mcp(int in_fd, int out_fd, const ServeContext& context) {
    LineReader reader{in_fd, {}, false};
    reader.buf.reserve(kReadBuffer);
    for (;;) {
        BW_ASSIGN_OR_RETURN(auto raw, reader.line());
        if (!raw) return {};
        if (!utf8::is_valid(*raw)) return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
        std::string_view line = utf8::trim(*raw);
        if (line.empty()) continue;
        if (line.size() >= kLengthHeader.size() &&
            (line.starts_with(kLengthHeader) || line.starts_with(kLengthHeaderLower))) {
            uint64_t length = parse_length(line.substr(kLengthHeader.size()));
            // The other header lines, up to the blank line.
            for (;;) {
                BW_ASSIGN_OR_RETURN(auto header, reader.line());
                if (!header || utf8::trim(*header).empty()) break;
            }
            if (length == 0 || length > kMaxFramedBody) continue;
            BW_ASSIGN_OR_RETURN(auto body, reader.exactly(static_cast<size_t>(length)));
            // The length already marks where a framed body ends, so broken UTF-8 in it is replaced
            // and the run continues, whereas in a line it ends the run.
            if (auto reply = handle_mcp_request(utf8::lossy(body), context))
                BW_TRY(write_reply(out_fd, *reply, true));
            continue;
        }
        if (auto reply = handle_mcp_request(line, context)) BW_TRY(write_reply(out_fd, *reply, false));
    }
}

ServeToolRunner dispatcher_tool_runner(const std::filesystem::path& workspace, uint64_t timeout_secs,
                                       telemetry::SharedTelemetry telemetry, bool read_only, bool dry_run,
                                       std::optional<std::string> test_cmd) {
    // One context for the whole run: every call shares it unchanged.
    auto ctx = std::make_shared<dispatcher::ToolCallContext>();
    ctx->workspace_root = workspace;
    ctx->timeout_secs = timeout_secs;
    ctx->telemetry = std::move(telemetry);
    ctx->autonomy = AutonomyMode::Auto;
    // This must stay off while standard input carries the protocol, as it does under the serve
    // command: a question asked there would take message bytes for its answer.
    ctx->interactive_approval = false;
    ctx->dry_run = dry_run;
    ctx->test_cmd = std::move(test_cmd);
    ctx->withhold_network = read_only;
    return [ctx](const std::string& tool, const json::Json& arguments) {
        return dispatcher::execute_tool(ParsedToolCall{tool, arguments, false}, *ctx);
    };
}

// The read-only flag goes in twice: to the serve context for the gate and the tool list, and to
// the runner, where it sets the withholding of the network. Standard output belongs to the
// replies, so other text printed there would land in the client's message stream.
Status run_mcp_serve_command(const std::filesystem::path& workspace, uint64_t timeout_secs, bool read_only,
                             bool dry_run, std::optional<std::string> test_cmd) {
    ServeContext context{read_only, dispatcher_tool_runner(workspace, timeout_secs, telemetry::SharedTelemetry(),
                                                           read_only, dry_run, std::move(test_cmd))};
    return serve_mcp(STDIN_FILENO, STDOUT_FILENO, context);
}

}  // namespace brenwick::mcp
