/*
 * Runs the checks supplied in SyntaxChecks over source text, folds their results into one verdict
 * and renders it as text. verify_source_syntax asks the parser first, then the regex check, then
 * the depth check; verify_source_structure works without the parser. The first failure decides,
 * and an absent main check gives Skipped. stage_syntax_check_file puts text on disk for a checker
 * that needs a file; the StagedCheckFile it returns owns any temporary folder and removes it when
 * destroyed or at exit.
 */
#include "tools/syntax_verify.hpp"

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#include "platform/signals.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace brenwick::tools {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kAstValidator = "quillstrip tree-sitter AST";
constexpr std::string_view kAstPassedLabel = "quillstrip tree-sitter AST+ReDoS";
constexpr std::string_view kStructureValidator = "vestrel AST";
constexpr std::string_view kRedosValidator = "vestrel ReDoS";

std::atomic<std::uint64_t> g_stage_counter{0};

}  // namespace

// None means either that no hazard was found or that no checker is set, so callers cannot take it
// as proof that the check ran.
std::optional<verdict::Failed> check_source_redos(const SyntaxChecks& checks, std::string_view text, int mode) {
    if (!checks.check_redos) return std::nullopt;
    RedosFinding finding = checks.check_redos(text, mode);
    if (finding.safe) return std::nullopt;
    return verdict::Failed{std::string(kRedosValidator),
                           finding.explanation.value_or("Catastrophic regex backtracking hazard detected")};
}

SyntaxVerdict verify_source_syntax(const SyntaxChecks& checks, const stdfs::path& path, std::string_view text,
                                   int mode) {
    if (text.size() > kMaxVerifiedBytes || !checks.check_syntax) return verdict::Skipped{};
    SyntaxCheckOutcome outcome = checks.check_syntax(path, text, 0, kSyntaxParseBudget);
    // Only 0 goes on to the further checks. 1, 3 and 4 fail with the parser's message, and any
    // other status gives no verdict.
    switch (outcome.status) {
        case 0:
            break;
        case 1:
        case 3:
        case 4: {
            std::string message(utf8::trim(outcome.message));
            if (message.empty()) message = "Tree-sitter AST validation failed";
            return verdict::Failed{std::string(kAstValidator), std::move(message)};
        }
        default:
            return verdict::Skipped{};
    }
    if (auto redos = check_source_redos(checks, text, mode)) return *redos;
    if (checks.validate_ast) {
        AstValidation v = checks.validate_ast(text, kMaxAstDepth, mode);
        // Only excessive depth fails here; another complaint of this validator does not overrule
        // the parser, which has already accepted the text.
        if (!v.passed && v.error_kind == kAstDepthErrorKind)
            return verdict::Failed{std::string(kStructureValidator), v.message.value_or("Nesting depth exceeds safe bound")};
    }
    return verdict::AstPassed{std::string(kAstPassedLabel)};
}

SyntaxVerdict verify_source_structure(const SyntaxChecks& checks, std::string_view text, int mode) {
    // A validator that did not run has no verdict to give: never a pass.
    if (text.size() > kMaxVerifiedBytes || !checks.validate_ast) return verdict::Skipped{};
    AstValidation v = checks.validate_ast(text, kMaxAstDepth, mode);
    // With no parser result to lean on, any failure of the validator counts here, not just depth.
    if (!v.passed)
        return verdict::Failed{std::string(kStructureValidator),
                               v.message.value_or("Unbalanced AST delimiters or depth overflow")};
    if (auto redos = check_source_redos(checks, text, mode)) return *redos;
    return verdict::HeuristicPassed{fmt::format("vestrel delimiter+ReDoS ({} nodes)", v.node_count)};
}

std::string format_syntax_verdict(const SyntaxVerdict& v) {
    struct Visitor {
        std::string operator()(const verdict::Passed& p) const {
            return fmt::format("\n[Syntax Verification: PASSED ({})]", p.label);
        }
        std::string operator()(const verdict::AstPassed& p) const {
            return fmt::format("\n[AST Verification: PASSED ({}; compiler check not run)]", p.label);
        }
        std::string operator()(const verdict::HeuristicPassed& p) const {
            return fmt::format("\n[Heuristic Check: PASSED ({}; no AST/compiler parser run)]", p.label);
        }
        std::string operator()(const verdict::Failed& f) const {
            return fmt::format(
                "\n[SYNTAX VERIFICATION FAILED ({})]:\n{}\n[Instruction: Fix this syntax error immediately via "
                "apply_patch or write_file before concluding.]",
                f.validator, f.message);
        }
        std::string operator()(const verdict::Skipped&) const { return {}; }
    };
    // Each alternative of the variant needs its own overload. Skipped gives an empty string, so an
    // unchecked file adds no notice.
    return std::visit(Visitor{}, v);
}

namespace {
// Deletes the whole parent folder of the given path, so it must only get a copy that lies in a
// folder made for it alone. Errors end in ec and are dropped.
void remove_stage_folder(const stdfs::path& staged_copy) {
    std::error_code ec;
    stdfs::remove_all(staged_copy.parent_path(), ec);
}
}  // namespace

std::optional<StagedCheckFile> stage_syntax_check_file(const stdfs::path& target, std::string_view extension,
                                                       std::string_view new_text) {
    // A target that already holds the new text is checked in place; the result then has no
    // temp_path and deletes nothing.
    if (auto current = fs::read_regular_file(target, kMaxVerifiedBytes * 64); current && *current == new_text)
        return StagedCheckFile{target, std::nullopt};
    std::uint64_t n = g_stage_counter.fetch_add(1) + 1;
    auto dir = fs::make_private_temp_dir("brenwick_syntax_");
    if (!dir) return std::nullopt;
    // The extension stays: checkers such as node decide the language by it.
    // The private folder already keeps concurrent programs apart, so the name
    // needs only the counter.
    stdfs::path file = *dir / fmt::format("brenwick_syntax_stage_{}.{}", n,
                                          extension.empty() ? std::string_view("tmp") : extension);
    // Owned before the write, so a write cut short still has its folder removed.
    StagedCheckFile staged(file, file);
    if (!fs::write_file_nofollow(file, new_text, 0600)) return std::nullopt;
    return staged;
}

StagedCheckFile::StagedCheckFile(stdfs::path check, std::optional<stdfs::path> temp)
    : check_path(std::move(check)), temp_path(std::move(temp)) {
    // The callback holds its own copy of the path, not a pointer to this object, which may be
    // moved or destroyed before exit.
    if (temp_path)
        cleanup_id_ = platform::add_exit_cleanup([copy = *temp_path] { remove_stage_folder(copy); },
                                                 platform::CleanupStage::Final);
}

StagedCheckFile::StagedCheckFile(StagedCheckFile&& other) noexcept
    : check_path(std::move(other.check_path)), temp_path(std::move(other.temp_path)), cleanup_id_(other.cleanup_id_) {
    // A moved-from optional still holds a value, so it is reset; otherwise both destructors would
    // remove the folder, the first while the new owner still needs it.
    other.temp_path.reset();
    other.cleanup_id_ = 0;
}

StagedCheckFile::~StagedCheckFile() {
    if (!temp_path) return;
    // The exit callback is withdrawn first, since the folder is removed right here.
    platform::remove_exit_cleanup(cleanup_id_);
    remove_stage_folder(*temp_path);
}

}  // namespace brenwick::tools
