#pragma once
// The embedded Selkra engine: runs script text in process without the
// external compiler and VM.
//
// There is no parse tree. The text is first rewritten into one statement per
// line (`normalize_script_source`); the executor walks those lines and
// recognises each statement by its leading words; expressions are evaluated
// as text by fixed rules in a fixed order (which is what gives the operators
// their precedence). Blocks are ranges of lines, found by braces or by
// indentation. Every executed line and every evaluated expression costs one
// step of the budget.
//
// Beyond the step budget every run is bounded in what it can hold: a value is
// at most `kMaxValueBytes`, all live values and printed lines together at most
// `kMaxLiveBytes`, calls nest at most `kMaxCallDepth` deep and statements and
// expressions at most `kMaxNestingDepth` deep. Each bound is a clear error,
// never a crash. An interpreter belongs to one run on one thread.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "selkra/records.hpp"
#include "util/error.hpp"

namespace brenwick::selkra {

inline constexpr std::size_t kMaxValueBytes = 16u << 20;
inline constexpr std::size_t kMaxLiveBytes = 256u << 20;
inline constexpr std::size_t kMaxCallDepth = 100;
inline constexpr std::size_t kMaxNestingDepth = 400;

// Strings are shared and never changed in place, so the variable snapshot of
// every user call is cheap. Their bytes are charged to the run's budget for
// as long as they live.
struct ScriptString {
    std::shared_ptr<const std::string> text;
    const std::string& get() const { return *text; }
};

struct ScriptNull {
    friend bool operator==(ScriptNull, ScriptNull) = default;
};

using ScriptValue = std::variant<std::int64_t, double, bool, ScriptString, ScriptNull>;

struct ScriptFunction {
    std::vector<std::string> params;
    std::vector<std::string> body;
};

using Lines = std::vector<std::string>;

// Errors are the script's own error texts (the message of an `Error`).
template <typename T>
using ScriptResult = Result<T>;

class EmbeddedInterpreter {
public:
    EmbeddedInterpreter(std::uint64_t step_limit, bool allow_fs, bool allow_net);

    std::vector<std::string> output;
    std::map<std::string, ScriptValue, std::less<>> variables;
    std::map<std::string, ScriptFunction, std::less<>> functions;
    std::uint64_t steps = 0;
    std::uint64_t step_limit = 1;
    bool allow_fs = false;
    bool allow_net = false;

    std::size_t nesting = 0;
    std::size_t call_depth = 0;
    // The time limit and stop token of the run; none: only the step budget.
    std::optional<RunWatch> watch;

    // A string value charged to the budget, or the limit error.
    ScriptResult<ScriptValue> make_string(std::string text);
    // Charges one printed line to the budget.
    Status add_output(std::string line);
    // One step of the budget, or the gas error.
    Status step();

    std::size_t live_bytes() const { return *live_; }

private:
    std::shared_ptr<std::size_t> live_;
};

// One level of statement or expression nesting, counted for as long as it
// lives; `check` reports the nesting limit.
class NestingScope {
public:
    explicit NestingScope(EmbeddedInterpreter& interp) : interp_(interp) { ++interp_.nesting; }
    ~NestingScope() { --interp_.nesting; }
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;
    Status check() const;

private:
    EmbeddedInterpreter& interp_;
};

// ---- Source form and statements ---------------------------------------------

std::string normalize_script_source(std::string_view text);
std::string_view strip_line_comment(std::string_view line);
// The line trimmed, cut at its comment and trimmed again.
std::string_view recognition_text(std::string_view line);
// The normalised text as a line list.
Lines split_script_lines(std::string_view normalized);

std::size_t find_block_close(const Lines& lines, std::size_t count, std::size_t index);

struct BlockExtent {
    std::size_t body_start = 0;
    std::size_t body_end = 0;
    std::size_t next = 0;
};
BlockExtent block_extent(const Lines& lines, std::size_t count, std::size_t header);

// Success carries the value of a `return` that ran, when one did.
ScriptResult<std::optional<ScriptValue>> execute_lines(EmbeddedInterpreter& interp, const Lines& lines,
                                                       std::size_t count, std::size_t start, std::size_t end);

// ---- Values and expressions ---------------------------------------------------

ScriptResult<ScriptValue> evaluate_expression(EmbeddedInterpreter& interp, std::string_view text);
std::string render_value(const ScriptValue& value);
bool is_truthy(const ScriptValue& value);
ScriptResult<ScriptValue> apply_arithmetic(EmbeddedInterpreter& interp, std::string_view op, const ScriptValue& a,
                                           const ScriptValue& b);
ScriptResult<ScriptValue> compare_values(std::string_view op, const ScriptValue& a, const ScriptValue& b);
ScriptResult<double> value_to_number(const ScriptValue& value);

struct SplitParts {
    std::string_view left;
    std::string_view right;
};
std::optional<SplitParts> split_first_top_level(std::string_view text, std::string_view op);
struct OperatorSplit {
    std::string_view op;
    std::string_view left;
    std::string_view right;
};
std::optional<OperatorSplit> split_last_binary_operator(std::string_view text,
                                                        const std::vector<std::string_view>& ops);
bool is_fully_parenthesized(std::string_view text);
std::vector<std::string_view> split_call_arguments(std::string_view text);
bool is_complete_string_literal(std::string_view text);
bool is_filesystem_call(std::string_view name);
bool is_network_call(std::string_view name);
// ASCII letters, digits and "_"; an identifier is a non-empty run of them.
constexpr bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_identifier(std::string_view text);

// ---- Policy texts shared by the executor, the evaluator and the script scan ----

// The module of "use <path>": the path (trailing ";" removed, trimmed) up to
// its first ":", "." or "/". Takes the text after "use ".
std::string_view use_statement_segment(std::string_view rest);
std::optional<std::string> module_import_violation(std::string_view segment, bool allow_fs, bool allow_net);
std::optional<std::string> call_violation(std::string_view name, bool allow_fs, bool allow_net);

}  // namespace brenwick::selkra
