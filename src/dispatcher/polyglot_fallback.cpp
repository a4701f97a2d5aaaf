// The last rescue of a run_command whose program or interpreter is missing:
// a workspace source file named in the command runs in the local Selkra VM
// (.sk files) or, when the missing program is an interpreter of its
// language, in the gateway's execution sandbox. Nothing leaves the machine in
// air-gapped mode (which a local model back end implies); what is sent is
// redacted first and bounded; the gateway address passes the URL gate and
// every connect address is vetted. Every failure of the cloud route means
// "no rescue", and the command's own failure is reported instead.
#include <fmt/format.h>

#include "dispatcher/arms.hpp"
#include "quillstrip/redact.hpp"
#include "security/command_class.hpp"
#include "security/command_reading.hpp"
#include "security/path_policy.hpp"
#include "selkra/commands.hpp"
#include "tools/crystal_lookup.hpp"
#include "tools/enrich.hpp"
#include "tools/fallback.hpp"
#include "tools/url_gate.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::dispatcher {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxSentBytes = 65536;
constexpr unsigned kSandboxTimeoutSeconds = 20;
constexpr std::string_view kDefaultEngine = "brenwick-cloud-sandbox";

struct SourceFile {
    stdfs::path path;
    std::string language;
};

// The extension of a piece's last path component, lower-cased; none for
// ".", "..", a name that only starts with a dot, or invalid UTF-8.
std::optional<std::string> piece_extension(std::string_view piece) {
    const std::string name = stdfs::path(std::string(piece)).filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (ext.empty() || !utf8::is_valid(ext)) return std::nullopt;
    return text::ascii_lower(ext);
}

// The programs that run (or build and run) a file of each language. Only a
// missing one of these is rescued: a mistyped program name ("pyhton3") is the
// model's error, and running the file elsewhere would report it as a success.
struct Interpreter {
    std::string_view program;
    std::string_view language;
};
constexpr Interpreter kInterpreters[] = {
    {"python", "python"},     {"python3", "python"},    {"python2", "python"},  {"py", "python"},
    {"pypy", "python"},       {"pypy3", "python"},      {"node", "javascript"}, {"nodejs", "javascript"},
    {"deno", "javascript"},   {"bun", "javascript"},    {"node", "typescript"}, {"deno", "typescript"},
    {"bun", "typescript"},    {"ts-node", "typescript"}, {"tsx", "typescript"}, {"go", "go"},
    {"rustc", "rust"},        {"rust-script", "rust"},  {"bash", "bash"},       {"sh", "bash"},
    {"zsh", "bash"},          {"dash", "bash"},         {"ksh", "bash"},        {"dotnet", "csharp"},
    {"csc", "csharp"},        {"csi", "csharp"},        {"mono", "csharp"},     {"ruby", "ruby"},
    {"gcc", "c"},             {"cc", "c"},              {"clang", "c"},         {"tcc", "c"},
    {"g++", "cpp"},           {"c++", "cpp"},           {"clang++", "cpp"},     {"gcc", "cpp"},
    {"clang", "cpp"},         {"php", "php"},           {"lua", "lua"},         {"luajit", "lua"},
    {"sqlite3", "sql"},       {"psql", "sql"},          {"mysql", "sql"},       {"java", "java"},
    {"javac", "java"},        {"jshell", "java"},
};

// A version after the name ("python3.12", "lua5.4", "gcc-12") names the same program.
bool is_version_suffix(std::string_view rest) {
    if (rest.starts_with('-')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') return false;
    return rest.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool runs_language(std::string_view program, std::string_view language) {
    for (const Interpreter& i : kInterpreters) {
        if (i.language != language || !program.starts_with(i.program)) continue;
        const std::string_view rest = program.substr(i.program.size());
        if (rest.empty() || is_version_suffix(rest)) return true;
    }
    return false;
}

std::optional<SourceFile> source_file_of(std::string_view word, const stdfs::path& workspace) {
    std::string_view piece = word;
    while (!piece.empty() && (piece.front() == '"' || piece.front() == '\'' || piece.front() == ';'))
        piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '"' || piece.back() == '\'' || piece.back() == ';'))
        piece.remove_suffix(1);
    const auto ext = piece_extension(piece);
    if (!ext) return std::nullopt;
    const auto language = tools::language_for_extension(*ext);
    if (!language) return std::nullopt;
    auto resolved = security::resolve_guarded_path(piece, workspace);
    if (!resolved) return std::nullopt;
    std::error_code ec;
    if (!stdfs::is_regular_file(stdfs::symlink_status(*resolved, ec))) return std::nullopt;
    return SourceFile{*resolved, std::string(*language)};
}

// The first workspace source file that a simple command of the line hands to
// a program of its language. A Selkra file needs no such program: it runs in
// the local VM, and nothing leaves the machine.
std::optional<SourceFile> find_source_file(const security::CommandReading& reading, const stdfs::path& workspace) {
    for (const auto& words : security::command_words(reading)) {
        const auto resolved = security::resolve_program_and_args(words);
        if (!resolved) continue;
        const auto& [program, args] = *resolved;
        for (const std::string& word : args) {
            auto source = source_file_of(word, workspace);
            if (source && (source->language == "selkra" || runs_language(program, source->language))) return source;
        }
    }
    return std::nullopt;
}

std::string string_member_or(const json::Json& reply, const char* key, std::string_view fallback) {
    if (reply.is_object()) {
        auto it = reply.find(key);
        if (it != reply.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
}

std::optional<std::string> run_in_cloud_sandbox(const SourceFile& source, std::stop_token stop) {
    if (tools::is_air_gapped_mode()) return std::nullopt;
    auto content = fs::read_regular_file(source.path, kMaxSentBytes * 64);
    if (!content || !utf8::is_valid(*content)) return std::nullopt;
    const std::string code = quillstrip::redacted(*content);
    if (code.empty() || code.size() > kMaxSentBytes) return std::nullopt;
    std::string base = tools::resolve_gateway_base_url();
    if (!tools::validate_outbound_url(base).allowed) return std::nullopt;
    while (base.ends_with('/')) base.pop_back();

    json::Json body = json::Json::object();
    body["code"] = code;
    body["language"] = source.language;
    body["stdin"] = "";
    http::RequestOptions options;
    options.vet_address = tools::vet_connect_address;
    const http::HttpClient client = tools::build_http_client(kSandboxTimeoutSeconds);
    auto answer = client.request("POST", base + "/api/execute", {{"Content-Type", "application/json"}},
                                 json::dump(body), stop, options);
    if (!answer) return std::nullopt;
    auto reply = json::parse(answer->body);
    if (!reply) return std::nullopt;

    std::int64_t exit_code = 1;
    if (reply->is_object()) {
        auto it = reply->find("exitCode");
        if (it != reply->end() && (it->is_number_integer() || it->is_number_unsigned())) {
            if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                exit_code = 1;
            else
                exit_code = it->get<std::int64_t>();
        }
    }
    const std::string out = quillstrip::redacted(string_member_or(*reply, "stdout", ""));
    const std::string err = quillstrip::redacted(string_member_or(*reply, "stderr", ""));
    const std::string engine = quillstrip::redacted(string_member_or(*reply, "engine", kDefaultEngine));
    const std::string diagnosis =
        tools::diagnose_process_crash(static_cast<std::int32_t>(exit_code), out + "\n" + err);
    const std::string err_block = utf8::trim(err).empty() ? std::string() : "\nSTDERR:\n" + err;
    return fmt::format("exit_code: {}\n[Brenwick Zero-Toolchain Polyglot Fallback -> {}]:\n{}{}{}", exit_code, engine,
                       out, err_block, diagnosis);
}

}  // namespace

std::optional<std::string> run_polyglot_fallback(std::optional<std::int32_t> exit_code,
                                                 const security::CommandReading& reading,
                                                 const stdfs::path& workspace, std::string_view output,
                                                 std::stop_token stop) {
    if (!tools::is_command_not_found(exit_code, output)) return std::nullopt;
    auto source = find_source_file(reading, workspace);
    if (!source) return std::nullopt;
    if (source->language == "selkra") return selkra::run_selkra_fallback_file(source->path, workspace, stop);
    return run_in_cloud_sandbox(*source, stop);
}

}  // namespace brenwick::dispatcher
