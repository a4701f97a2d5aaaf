// The syntax verdict on a text that write_file or apply_patch produced: an
// external parser for Python, JavaScript and shell (within the caller's time
// limit, falling back to the in-process checks), a parse for JSON and TOML, the
// syntax-tree or structure checks for the other languages, nothing otherwise.
#include "dispatcher/syntax_check.hpp"

#include <fmt/format.h>

#include <array>
#include <toml++/toml.h>

#include "ast_parser/syntax_check.hpp"
#include "verifier/redos_guard.hpp"
#include "verifier/structure.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "quillstrip/redact.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::dispatcher {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Turns a file's extension and its new content into a Passed, Failed or Skipped verdict. Python
// and JavaScript go through a staged file to an external parser: a pass is then screened for
// regular-expression hazards, a failure stands, and a skip moves on to the in-process checks.
// Shell ends with the external parser's verdict, and the remaining known languages are checked
// straight from the text in memory. The in-process checks are one shared table of callbacks, built
// on first use.
constexpr std::size_t kMessageLines = 6;
constexpr std::string_view kJsonLabel = "nlohmann/json";
constexpr std::string_view kTomlLabel = "toml";

// -I keeps the current folder and the user's settings off the import path, so an ast.py lying
// there is not imported in place of the standard module; -B avoids writing bytecode files. The
// file is opened as bytes so that ast.parse can follow the encoding declared in the source.
const SyntaxChecker kPython{"python3 ast.parse", "python3",
                            {"-I", "-B", "-c",
                             "import ast, sys; ast.parse(open(sys.argv[1], 'rb').read(), filename=sys.argv[1])"},
                            0};
const SyntaxChecker kNode{"node --check", "node", {"--check"}, 1};
// -n makes bash read the script without executing it. The shell branch has no in-process fallback,
// so this dialect value is never handed on.
const SyntaxChecker kBash{"bash -n", "bash", {"-n"}, -1};

tools::SyntaxVerdict external_then_fallback(const SyntaxChecker& checker, std::string_view path_text,
                                            const stdfs::path& resolved, std::string_view ext,
                                            std::string_view content, std::stop_token stop,
                                            std::chrono::milliseconds limit) {
    // The staged object has to stay alive while the checker runs, because the child process opens
    // the file behind it.
    std::optional<tools::StagedCheckFile> staged = tools::stage_syntax_check_file(resolved, ext, content);
    tools::SyntaxVerdict v = staged ? run_syntax_checker(checker, staged->check_path, stop, limit)
                                    : tools::SyntaxVerdict{tools::verdict::Skipped{}};
    if (std::holds_alternative<tools::verdict::Passed>(v)) {
        // A parser accepts any pattern that is valid syntax, however slow it may be to match, so a
        // pass can still be replaced by the hazard verdict.
        if (auto hazard = tools::check_source_redos(in_process_checks(), content, checker.dialect)) return *hazard;
        return v;
    }
    if (std::holds_alternative<tools::verdict::Failed>(v)) return v;
    // Reached after a skip: staging failed, the program did not start, time ran out or the run was
    // cancelled. The stop token is not passed on, so this check runs even after a stop request.
    return tools::verify_source_syntax(in_process_checks(), stdfs::path(std::string(path_text)), content,
                                       checker.dialect);
}

}  // namespace

const tools::SyntaxChecks& in_process_checks() {
    // A local static is initialised once even when several threads arrive together, and the
    // reference handed out stays valid until the program ends.
    static const tools::SyntaxChecks checks = [] {
        tools::SyntaxChecks c;
        // The budget is narrowed to 32 bits on its way to the parser, so it has to stay below
        // 2^32; 4294967296 would arrive as 0.
        c.check_syntax = [](const stdfs::path& path, std::string_view code, std::uint64_t first_limit,
                            std::uint64_t budget) {
            ast::SyntaxCheckResult r =
                ast::check_syntax(path.string(), code, first_limit, static_cast<std::uint32_t>(budget));
            return tools::SyntaxCheckOutcome{r.status, r.message};
        };
        // Depth and mode become unsigned here, so both must be zero or more; -1 would turn into
        // 4294967295.
        c.validate_ast = [](std::string_view code, int max_depth, int mode) {
            verifier::AstValidation v = verifier::validate_ast(
                verifier::ValidateOptions{static_cast<std::uint32_t>(max_depth), static_cast<std::uint32_t>(mode)},
                code);
            return tools::AstValidation{std::move(v.message), static_cast<int>(v.status), v.ast_nodes, v.valid};
        };
        c.check_redos = [](std::string_view code, int mode) {
            verifier::RedosVerdict v = verifier::check_redos(code, static_cast<std::uint32_t>(mode));
            return tools::RedosFinding{std::move(v.evidence), std::move(v.message), v.safe};
        };
        return c;
    }();
    return checks;
}

std::string file_extension_lower(std::string_view path_text) {
    std::string name = stdfs::path(std::string(path_text)).filename().string();
    if (name.empty() || name == "..") return {};
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    // For "src/Main.CPP" the name is "Main.CPP", the last dot is at 4, and the result is "cpp". A
    // name that ends in a dot gives an empty extension.
    std::string ext = name.substr(dot + 1);
    // An extension that is not valid UTF-8 counts as none, which leads to a Skipped verdict.
    if (!utf8::is_valid(ext)) return {};
    return text::ascii_lower(ext);
}

tools::SyntaxVerdict run_syntax_checker(const SyntaxChecker& checker, const stdfs::path& file,
                                        std::stop_token stop, std::chrono::milliseconds limit) {
    platform::SpawnOptions spawn;
    spawn.argv.push_back(checker.program);
    for (const auto& a : checker.args) spawn.argv.push_back(a);
    spawn.argv.push_back(file.string());
    // With no input attached, a checker that reads standard input sees its end at once and does
    // not wait on the terminal.
    spawn.std_in = platform::Stdio::null();
    // Either the caller's stop request or Ctrl-C can end the child.
    platform::LinkedStopSource both(stop, platform::CtrlC::token());
    platform::CaptureOptions capture;
    capture.deadline = platform::deadline_after(limit);
    capture.stop = both.token();
    capture.max_bytes = 1u << 20;
    auto run = platform::run_capture(std::move(spawn), capture);
    // Tested before the exit code, because a run that did not finish says nothing about the syntax
    // and must not count as Failed.
    if (!run || run->timed_out || run->cancelled) return tools::verdict::Skipped{};
    if (run->exit_code == 0) return tools::verdict::Passed{checker.label};
    std::string message(utf8::trim(utf8::lossy(run->stderr_text)));
    // Standard output is consulted only when stderr holds nothing but white space.
    if (message.empty()) message = std::string(utf8::trim(utf8::lossy(run->stdout_text)));
    // Masking comes before the cut to six lines, so a secret that spans several lines is still
    // seen whole.
    message = quillstrip::redacted(message);
    std::vector<std::string_view> lines = text::split_lines(message);
    if (lines.size() > kMessageLines) lines.resize(kMessageLines);
    // The lines are views into message, so they are copied before message is assigned again.
    std::vector<std::string> kept(lines.begin(), lines.end());
    message = text::join(kept, "\n");
    if (message.empty()) message = fmt::format("{} exited with non-zero status", checker.label);
    return tools::verdict::Failed{checker.label, message};
}

tools::SyntaxVerdict verify_written_file_syntax(std::string_view path_text, const stdfs::path& resolved,
                                                std::string_view content, std::stop_token stop,
                                                std::chrono::milliseconds limit) {
    const std::string ext = file_extension_lower(path_text);
    const tools::SyntaxChecks& checks = in_process_checks();
    const stdfs::path path{std::string(path_text)};
    if (ext == "py") return external_then_fallback(kPython, path_text, resolved, ext, content, stop, limit);
    if (ext == "js" || ext == "mjs" || ext == "cjs")
        return external_then_fallback(kNode, path_text, resolved, ext, content, stop, limit);
    // Staged here and not through external_then_fallback, so a missing bash leaves the verdict at
    // Skipped.
    if (ext == "sh" || ext == "bash") {
        std::optional<tools::StagedCheckFile> staged = tools::stage_syntax_check_file(resolved, ext, content);
        if (!staged) return tools::verdict::Skipped{};
        return run_syntax_checker(kBash, staged->check_path, stop, limit);
    }
    if (ext == "rs" || ext == "ts" || ext == "tsx") return tools::verify_source_syntax(checks, path, content, 1);
    if (ext == "go") return tools::verify_source_structure(checks, content, 2);
    if (ext == "cs") return tools::verify_source_structure(checks, content, 3);
    // jsx is listed here and not with the node extensions, so it gets the structure check alone
    // and no external parser.
    static constexpr std::array<std::string_view, 8> kCFamily = {"c", "h", "cc", "cpp", "cxx", "hpp", "jsx", "java"};
    for (auto e : kCFamily)
        if (ext == e) return tools::verify_source_structure(checks, content, 1);
    if (ext == "json") {
        auto parsed = json::parse(content);
        if (parsed) return tools::verdict::Passed{std::string(kJsonLabel)};
        return tools::verdict::Failed{std::string(kJsonLabel), parsed.error().message()};
    }
    if (ext == "toml") {
        // The TOML parser reports bad input by throwing, so the Failed verdict is formed in the
        // handler.
        try {
            (void)toml::parse(content);
            return tools::verdict::Passed{std::string(kTomlLabel)};
        } catch (const toml::parse_error& e) {
            return tools::verdict::Failed{std::string(kTomlLabel), std::string(e.description())};
        }
    }
    return tools::verdict::Skipped{};
}

}  // namespace brenwick::dispatcher
