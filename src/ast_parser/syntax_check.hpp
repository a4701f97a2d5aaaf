#pragma once
// The check a tool runs on code it is about to write: does the text parse
// cleanly in the language of the target path, and does it carry a lazy
// placeholder comment ("// ... rest of the code"). Answers with a status
// code and a message; never fails otherwise.
//
// Each thread keeps one parser per checked language, created on first use
// and reset before every parse. The parse is bounded by a time budget,
// measured with the injected clock so tests need no real waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::ast {

enum class SyntaxCheckStatus : int32_t {
    Passed = 0,
    InvalidInput = 1,
    UnsupportedLanguage = 2,
    SyntaxError = 3,
    LazyPlaceholder = 4,
    InputTooLarge = 5,
    Timeout = 6,
    ParserFailure = 7,
};

struct SyntaxCheckResult {
    int32_t status = 0;
    std::string message;  // empty when status is 0
};

// The check's own language table: accepts "pyi", has neither "pyw" nor Go.
enum class SyntaxCheckLanguage { Python, JavaScript, TypeScript, Tsx, Rust };

std::optional<SyntaxCheckLanguage> syntax_check_language(std::string_view path);

inline constexpr size_t kMaxSyntaxCheckPath = 4096;
inline constexpr size_t kMaxSyntaxCheckCode = 1048576;

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// `budget_seconds` + `budget_nanos` bound the parse (callers pass 0 s and
// 250,000,000 ns); a zero budget times out at the first progress report.
SyntaxCheckResult check_syntax(std::string_view path, std::string_view code, uint64_t budget_seconds,
                               uint32_t budget_nanos, const SteadyNow& now = {});

}  // namespace brenwick::ast
