#pragma once
// Post-write syntax verdicts: the in-process checks after write_file or
// apply_patch changed a source file (syntax tree, structure validator and
// regular-expression hazard check), the verdict's text, and the staging of a
// new text for an external checker.
//
// The three checks belong to the source-analysis and verifier modules; they
// are passed in as `SyntaxChecks` so this module does not depend on them. A
// staged file lives in a private folder of its own (0700, unpredictable name;
// the file 0600, never through a link) so nothing else can swap or read it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brenwick::tools {

inline constexpr std::size_t kMaxVerifiedBytes = 131072;
inline constexpr int kMaxAstDepth = 64;
inline constexpr std::uint64_t kSyntaxParseBudget = 250000000;
// The structure validator's error kind for a nesting depth beyond the limit.
inline constexpr int kAstDepthErrorKind = 4;

struct SyntaxCheckOutcome {
    int status = 0;  // 0 clean, 1 invalid input, 2 unsupported, 3 syntax error, 4 placeholder, 5 too large, 6 budget, 7 grammar
    std::string message;
};
struct AstValidation {
    std::optional<std::string> message;
    int error_kind = 0;
    std::uint32_t node_count = 0;
    bool passed = true;
};
struct RedosFinding {
    std::optional<std::string> kind;
    std::optional<std::string> explanation;
    bool safe = true;
};

struct SyntaxChecks {
    std::function<SyntaxCheckOutcome(const std::filesystem::path& path, std::string_view code, std::uint64_t first_limit,
                                     std::uint64_t budget)>
        check_syntax;
    std::function<AstValidation(std::string_view code, int max_depth, int language_mode)> validate_ast;
    std::function<RedosFinding(std::string_view code, int language_mode)> check_redos;
};

namespace verdict {
struct Passed {
    std::string label;
};
struct AstPassed {
    std::string label;
};
struct HeuristicPassed {
    std::string label;
};
struct Failed {
    std::string validator;
    std::string message;
};
struct Skipped {};
}  // namespace verdict
using SyntaxVerdict =
    std::variant<verdict::Passed, verdict::AstPassed, verdict::HeuristicPassed, verdict::Failed, verdict::Skipped>;

SyntaxVerdict verify_source_syntax(const SyntaxChecks& checks, const std::filesystem::path& path, std::string_view text,
                                   int language_mode);
SyntaxVerdict verify_source_structure(const SyntaxChecks& checks, std::string_view text, int language_mode);
std::optional<verdict::Failed> check_source_redos(const SyntaxChecks& checks, std::string_view text, int language_mode);
std::string format_syntax_verdict(const SyntaxVerdict& verdict);

// The file a syntax checker reads: the target itself when it already holds
// the text, else a staged copy in a private folder. That folder is removed
// when the value goes away and, should the process end first (a signal, an
// exit during the check), by the exit clean-up: no copy is left in $TMPDIR.
// Move-only; not shared between threads.
struct StagedCheckFile {
    std::filesystem::path check_path;
    // The staged copy, when one was made.
    std::optional<std::filesystem::path> temp_path;

    StagedCheckFile(std::filesystem::path check, std::optional<std::filesystem::path> temp);
    StagedCheckFile(StagedCheckFile&& other) noexcept;
    StagedCheckFile& operator=(StagedCheckFile&&) = delete;
    StagedCheckFile(const StagedCheckFile&) = delete;
    StagedCheckFile& operator=(const StagedCheckFile&) = delete;
    ~StagedCheckFile();

private:
    std::uint64_t cleanup_id_ = 0;
};
// None when the text cannot be staged (no private folder, a full disk, the
// file-size limit): a checker must then not be pointed at the old file.
std::optional<StagedCheckFile> stage_syntax_check_file(const std::filesystem::path& target,
                                                       std::string_view extension, std::string_view new_text);

}  // namespace brenwick::tools
