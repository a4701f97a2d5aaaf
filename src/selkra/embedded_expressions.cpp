// The embedded engine's values and expression evaluator.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "selkra/embedded.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::selkra {
namespace {

// Absolute tolerance for doubles. render_float treats a value this close to a whole number as
// whole, and compare_values treats two numbers this close as equal unless both are integers.
constexpr double kEpsilon = 2.220446049250313e-16;

ScriptResult<ScriptValue> script_error(std::string text) { return fail(ErrorKind::InvalidData, std::move(text)); }

// Walks the characters of `text` that stand outside string literals (a quote
// opens a literal that the same quote closes; inside it a backslash protects
// the next character) and calls `at(i, depth)` with the parenthesis depth
// before the character. `at` returns true to stop.
template <typename F>
void walk_code(std::string_view text, F&& at) {
    char quote = 0;
    // Signed because a stray ")" takes the depth to -1. Text after it is then no longer top level,
    // so in "a) + b" the "+" is not offered as a split point.
    long depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        // The callback runs before the character changes any state. In "(a)" it therefore sees "("
        // at depth 0 and ")" at depth 1, and is_fully_parenthesized relies on that to spot the
        // closing parenthesis.
        if (at(i, depth)) return;
        if (c == '"' || c == '\'') quote = c;
        else if (c == '(') ++depth;
        else if (c == ')') --depth;
    }
}

// Calls `at(i)` for every position at top level: outside string literals and
// at parenthesis depth 0.
template <typename F>
void scan_top_level(std::string_view text, F&& at) {
    walk_code(text, [&](std::size_t i, long depth) { return depth == 0 && at(i); });
}

// A Unicode letter, digit or "_" ends at `end` (exclusive).
bool word_char_before(std::string_view text, std::size_t end) {
    if (end == 0) return false;
    // UTF-8 continuation bytes have the form 10xxxxxx, so this steps back to the lead byte, over
    // at most four bytes in all. Testing the last byte alone would misjudge a letter such as "é",
    // which takes two bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t cp = utf8::decode(text, pos);
    return cp == U'_' || utf8::is_alphanumeric(cp);
}

// A "+" or "-" at `pos` is binary unless what stands before it makes it a sign.
bool is_binary_sign(std::string_view text, std::size_t pos) {
    const std::string_view before = utf8::trim_end(text.substr(0, pos));
    if (before.empty()) return false;
    // After one of these characters an operand is still due, so the "-" in "3 * -2" is a sign. A
    // ")" is absent because it ends an operand: in "(a) - 1" the "-" is binary.
    static constexpr std::string_view kOperandEnders = "!%(*+,-/:<=>[";
    if (kOperandEnders.find(before.back()) != std::string_view::npos) return false;
    for (std::string_view word : {std::string_view("and"), std::string_view("or"), std::string_view("not")}) {
        // The keyword must stand as a whole word. In "x and -1" a space precedes "and", so "-" is
        // a sign; in "band - 1" the letter "b" precedes it, so "band" is a name and "-" is binary.
        if (before.ends_with(word) && !word_char_before(before, before.size() - word.size())) return false;
    }
    return true;
}

// Accepts an optional sign and decimal digits that fit in 64 bits. A longer number gives nothing
// here, and evaluate_expression then tries it as a float, so 9223372036854775808 becomes a double
// instead of an error.
std::optional<std::int64_t> parse_int_literal(std::string_view t) {
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // std::from_chars reads a leading "-" but not a "+", so only the plus is dropped. Keeping the
    // minus lets -9223372036854775808 parse directly, although its magnitude alone would not fit.
    std::string_view body = t[0] == '+' ? t.substr(1) : t;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
    return v;
}

// Checks the form by hand because strtod accepts more, such as hexadecimal text. "5." and ".5"
// pass, while "." has no mantissa digit and "1e" has no exponent digit, so both give nothing.
std::optional<double> parse_float_literal(std::string_view t) {
    std::string_view s = t;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    const std::string lower = text::ascii_lower(s);
    // These words match in any letter case and, being literals, are recognised before the
    // evaluator looks for a variable of that name.
    if (lower == "inf" || lower == "infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    // digits [. digits] [e [sign] digits], at least one mantissa digit.
    std::size_t i = 0, mantissa_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // The form is checked above, so strtod reads exactly this text (and
    // gives infinity on overflow and zero on underflow, as a float parse does).
    const std::string body(s);
    const double v = std::strtod(body.c_str(), nullptr);
    return negative ? -v : v;
}

std::int64_t saturating_int(double v) {
    if (std::isnan(v)) return 0;
    // The constant is not representable as a double and rounds up to 2^63, one above the largest
    // integer. The test must therefore be ">=", since casting 2^63 itself to a 64-bit integer
    // would be undefined.
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Whole values print without a fraction, so 3.0 gives "3" and 2.5 gives "2.5". NaN and infinity
// must be handled first, because infinity minus its own truncation is NaN and would fail the
// whole-number test.
std::string render_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (std::fabs(v - std::trunc(v)) < kEpsilon) return fmt::format("{}", saturating_int(v));
    char buf[512];
    // Fixed format without a precision gives the shortest digits that read back as the same
    // double, with no exponent: 1e-10 prints as "0.0000000001".
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", v);
    return std::string(buf, p);
}

// The four escapes of a string literal, replaced over the whole text in turn.
std::string unescape_literal(std::string_view inner) {
    std::string s(inner);
    s = text::replace_all(std::move(s), "\\n", "\n");
    s = text::replace_all(std::move(s), "\\t", "\t");
    s = text::replace_all(std::move(s), "\\\"", "\"");
    s = text::replace_all(std::move(s), "\\'", "'");
    return s;
}

// Restores the caller's variables when a user call ends, however it ends.
class CallFrame {
public:
    // Copies the variables and leaves the live map in place, so the called body can read the
    // caller's variables. Its own assignments are dropped when the destructor puts the copy back,
    // on error returns too.
    CallFrame(EmbeddedInterpreter& interp) : interp_(interp), saved_(interp.variables) { ++interp_.call_depth; }
    ~CallFrame() {
        interp_.variables = std::move(saved_);
        --interp_.call_depth;
    }
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

private:
    EmbeddedInterpreter& interp_;
    decltype(EmbeddedInterpreter::variables) saved_;
};

// Checks the argument count and call depth, evaluates the arguments left to right in the caller's
// scope, then binds them and runs the body. The first argument that fails ends the call before any
// parameter is bound.
ScriptResult<ScriptValue> call_user_function(EmbeddedInterpreter& interp, std::string_view name,
                                             const ScriptFunction& fn, std::string_view args_text) {
    std::vector<std::string_view> args;
    // split_call_arguments returns one empty piece for empty text, which would count "f()" as a
    // call with one argument. The caller passes trimmed text, so "f( )" also counts as none.
    if (!args_text.empty()) args = split_call_arguments(args_text);
    if (args.size() != fn.params.size())
        return script_error(
            fmt::format("Function '{}' expected {} arguments, got {}", name, fn.params.size(), args.size()));
    if (interp.call_depth >= kMaxCallDepth)
        return script_error(fmt::format("Selkra embedded VM call depth limit exceeded ({} nested calls)", kMaxCallDepth));
    std::vector<ScriptValue> values;
    values.reserve(args.size());
    for (auto a : args) {
        BW_ASSIGN_OR_RETURN(ScriptValue v, evaluate_expression(interp, a));
        values.push_back(std::move(v));
    }
    // The body may redefine the function; run a copy of what was called.
    const ScriptFunction called = fn;
    // The frame must open after the arguments are evaluated and before the parameters are bound.
    // Bound earlier, a parameter would overwrite a caller's variable of the same name for good.
    CallFrame frame(interp);
    for (std::size_t k = 0; k < called.params.size(); ++k)
        interp.variables.insert_or_assign(called.params[k], std::move(values[k]));
    BW_ASSIGN_OR_RETURN(auto ret, execute_lines(interp, called.body, called.body.size(), 0, called.body.size()));
    // A body that ends without returning a value makes the call yield null.
    return ret ? std::move(*ret) : ScriptValue{ScriptNull{}};
}

}  // namespace

// Applies one test to every character, with no separate rule for the first. The evaluator tries
// number literals beforehand, so "12" is read as a number and not looked up as a variable.
bool is_identifier(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_identifier_char(c)) return false;
    return true;
}

// The match is exact and case-sensitive. call_violation uses this list both for the scan before a
// run and for each call the evaluator meets, so a name added here is covered in both places.
bool is_filesystem_call(std::string_view name) {
    static constexpr std::array<std::string_view, 11> kNames = {
        "fs_read",  "listdir",   "vfs_read",   "fs_write",    "read_dir",   "vfs_write",
        "read_file", "open_file", "write_file", "append_file", "remove_file",
    };
    for (auto n : kNames)
        if (n == name) return true;
    return false;
}

bool is_network_call(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kNames = {
        "curl", "fetch", "request", "connect", "http_get", "http_post", "net_fetch", "vnet_fetch",
    };
    for (auto n : kNames)
        if (n == name) return true;
    return false;
}

// Returns the refusal text, or nothing when the call may go ahead. It judges the name alone, so a
// script function that carries a listed name is refused as well.
std::optional<std::string> call_violation(std::string_view name, bool allow_fs, bool allow_net) {
    if (!allow_fs && is_filesystem_call(name))
        return fmt::format("Security violation: filesystem call '{}' denied (allow_fs=false)", name);
    if (!allow_net && is_network_call(name))
        return fmt::format("Security violation: network call '{}' denied (allow_net=false or air-gapped mode)", name);
    return std::nullopt;
}

// Strings come back bare, without quotes or escapes. Joining with "+", comparing against a string
// and the error messages all use this text, so changing the format also changes how scripts
// compare values.
std::string render_value(const ScriptValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::int64_t>) return fmt::format("{}", x);
            else if constexpr (std::is_same_v<T, double>) return render_float(x);
            else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
            else if constexpr (std::is_same_v<T, ScriptString>) return x.get();
            else return "null";
        },
        v);
}

// Zero, false, null and the empty string are false. The text "0" is not empty, so it counts as
// true.
bool is_truthy(const ScriptValue& v) {
    return std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::int64_t>) return x != 0;
            else if constexpr (std::is_same_v<T, double>) return x != 0.0;  // NaN is truthy
            else if constexpr (std::is_same_v<T, bool>) return x;
            else if constexpr (std::is_same_v<T, ScriptString>) return !x.get().empty();
            else return false;
        },
        v);
}

// Strings are not parsed, so "5" fails here just as null does. Integers beyond 2^53 can lose their
// low digits: 9007199254740993 becomes 9007199254740992.
ScriptResult<double> value_to_number(const ScriptValue& v) {
    if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    return fail(ErrorKind::InvalidData, fmt::format("Expected number, got '{}'", render_value(v)));
}

// Tries three cases in order: "+" with a string on either side joins text, two integers use
// checked 64-bit arithmetic, and the rest goes through doubles. So "n=" + 3 gives "n=3", 7 / 2
// gives 3, 7 / 2.0 gives 3.5, and true + 1 gives the double 2.
ScriptResult<ScriptValue> apply_arithmetic(EmbeddedInterpreter& interp, std::string_view op, const ScriptValue& a,
                                           const ScriptValue& b) {
    if (op != "+" && op != "-" && op != "*" && op != "/" && op != "%")
        return script_error(fmt::format("Unsupported operator '{}'", op));
    if (op == "+" && (std::holds_alternative<ScriptString>(a) || std::holds_alternative<ScriptString>(b))) {
        const std::string left = render_value(a);
        const std::string right = render_value(b);
        // The size is tested before joining, so an oversized result is refused without being
        // built.
        if (left.size() + right.size() > kMaxValueBytes)
            return script_error(fmt::format(
                "Selkra embedded VM value limit exceeded: a string of {} bytes is above {} bytes",
                left.size() + right.size(), kMaxValueBytes));
        return interp.make_string(left + right);
    }
    const auto* ia = std::get_if<std::int64_t>(&a);
    const auto* ib = std::get_if<std::int64_t>(&b);
    if (ia && ib) {
        const std::int64_t x = *ia, y = *ib;
        std::int64_t r = 0;
        switch (op[0]) {
            case '+':
                if (__builtin_add_overflow(x, y, &r)) return script_error("Integer overflow");
                return ScriptValue{r};
            case '-':
                if (__builtin_sub_overflow(x, y, &r)) return script_error("Integer overflow");
                return ScriptValue{r};
            case '*':
                if (__builtin_mul_overflow(x, y, &r)) return script_error("Integer overflow");
                return ScriptValue{r};
            case '/':
                if (y == 0) return script_error("Division by zero");
                // Negating the most negative integer gives 2^63, which does not fit. Other
                // quotients truncate toward zero, so -7 / 2 is -3.
                if (x == std::numeric_limits<std::int64_t>::min() && y == -1) return script_error("Integer overflow");
                return ScriptValue{x / y};
            default:
                if (y == 0) return script_error("Modulo by zero");
                // The remainder by -1 is zero for every integer. Computing it with "%" for the
                // most negative dividend would be undefined in C++, hence the early return.
                if (y == -1) return ScriptValue{std::int64_t{0}};  // also for the most negative dividend
                return ScriptValue{x % y};
        }
    }
    BW_ASSIGN_OR_RETURN(double x, value_to_number(a));
    BW_ASSIGN_OR_RETURN(double y, value_to_number(b));
    switch (op[0]) {
        case '+': return ScriptValue{x + y};
        case '-': return ScriptValue{x - y};
        case '*': return ScriptValue{x * y};
        case '/':
            if (y == 0.0) return script_error("Division by zero");
            return ScriptValue{x / y};
        default:
            if (y == 0.0) return script_error("Modulo by zero");
            // fmod keeps the sign of the dividend, as the integer "%" does: -7.5 % 2 gives -1.5.
            return ScriptValue{std::fmod(x, y)};
    }
}

// The order of the cases sets the meaning: null first, then two booleans, two integers, other
// numeric mixes, and last any pair with a string. Null equals only null, and ordering null or two
// booleans is an error.
ScriptResult<ScriptValue> compare_values(std::string_view op, const ScriptValue& a, const ScriptValue& b) {
    const bool a_null = std::holds_alternative<ScriptNull>(a), b_null = std::holds_alternative<ScriptNull>(b);
    if (a_null || b_null) {
        if (op == "==") return ScriptValue{a_null && b_null};
        if (op == "!=") return ScriptValue{!(a_null && b_null)};
        return script_error(fmt::format("Cannot compare null with operator '{}'", op));
    }
    const auto* ba = std::get_if<bool>(&a);
    const auto* bb = std::get_if<bool>(&b);
    if (ba && bb) {
        if (op == "==") return ScriptValue{*ba == *bb};
        if (op == "!=") return ScriptValue{*ba != *bb};
        return script_error(fmt::format("Cannot compare bool with operator '{}'", op));
    }
    auto order = [&](auto x, auto y) -> ScriptResult<ScriptValue> {
        if (op == "<") return ScriptValue{x < y};
        if (op == ">") return ScriptValue{x > y};
        if (op == "<=") return ScriptValue{x <= y};
        if (op == ">=") return ScriptValue{x >= y};
        if (op == "==") return ScriptValue{x == y};
        if (op == "!=") return ScriptValue{x != y};
        return script_error(fmt::format("Unsupported operator '{}'", op));
    };
    const auto* ia = std::get_if<std::int64_t>(&a);
    const auto* ib = std::get_if<std::int64_t>(&b);
    // Integers are compared directly, because as doubles 9007199254740993 and 9007199254740992
    // would be equal.
    if (ia && ib) return order(*ia, *ib);
    if (!std::holds_alternative<ScriptString>(a) && !std::holds_alternative<ScriptString>(b)) {
        BW_ASSIGN_OR_RETURN(double x, value_to_number(a));
        BW_ASSIGN_OR_RETURN(double y, value_to_number(b));
        // The tolerance makes 0.1 + 0.2 == 0.3 true, as the two sides differ by about 5.6e-17. The
        // ordering operators below compare the doubles exactly.
        if (op == "==") return ScriptValue{std::fabs(x - y) < kEpsilon};
        if (op == "!=") return ScriptValue{!(std::fabs(x - y) < kEpsilon)};
        return order(x, y);
    }
    // With a string on either side both values are compared as text, byte by byte. So 5 == "5" is
    // true, and 10 < "9" is also true because "1" sorts before "9".
    return order(render_value(a), render_value(b));
}

// ---- text functions ---------------------------------------------------------------

std::optional<SplitParts> split_first_top_level(std::string_view text, std::string_view op) {
    std::optional<SplitParts> found;
    scan_top_level(text, [&](std::size_t i) {
        if (text.substr(i).starts_with(op)) {
            found = SplitParts{text.substr(0, i), text.substr(i + op.size())};
            return true;
        }
        return false;
    });
    return found;
}

std::optional<OperatorSplit> split_last_binary_operator(std::string_view text,
                                                        const std::vector<std::string_view>& ops) {
    std::optional<OperatorSplit> found;
    scan_top_level(text, [&](std::size_t i) {
        for (std::string_view op : ops) {
            if (!text.substr(i).starts_with(op)) continue;
            // A sign belongs to its operand, so this position is passed over. In "2 - -3" the
            // split falls on the first "-", leaving " -3" on the right.
            if (op.size() == 1 && (op[0] == '+' || op[0] == '-') && !is_binary_sign(text, i)) break;
            found = OperatorSplit{op, text.substr(0, i), text.substr(i + op.size())};
            break;
        }
        // Returning false keeps the scan going to the end, so a later operator replaces an earlier
        // one. That gives left grouping: "10 - 3 - 2" splits into "10 - 3" and "2", which comes to
        // 5.
        return false;
    });
    return found;
}

// Finds where the first "(" closes and asks whether that is the last character. "(a + b)" passes;
// "(a) + (b)" does not, since its first parenthesis closes at index 2 and stripping the ends would
// leave "a) + (b".
bool is_fully_parenthesized(std::string_view text) {
    if (text.empty() || text[0] != '(') return false;
    bool closes_at_end = false;
    walk_code(text, [&](std::size_t i, long depth) {
        if (text[i] != ')' || depth != 1) return false;
        closes_at_end = i == text.size() - 1;
        return true;
    });
    return closes_at_end;
}

std::vector<std::string_view> split_call_arguments(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    scan_top_level(text, [&](std::size_t i) {
        if (text[i] == ',') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
        return false;
    });
    // The last piece is added even when empty, so the result has at least one element. "1," gives
    // "1" and an empty piece, which evaluates to null.
    out.push_back(text.substr(start));
    return out;
}

bool is_complete_string_literal(std::string_view text) {
    if (text.empty() || (text[0] != '"' && text[0] != '\'')) return false;
    const char q = text[0];
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Skips the protected character, so an escaped quote does not end the literal. If the
            // backslash is the last character, the loop runs out and the text is not a literal.
            ++i;
            continue;
        }
        if (text[i] == q) return i == text.size() - 1;
    }
    return false;
}

// ---- evaluation ----------------------------------------------------------------------

ScriptResult<ScriptValue> evaluate_expression(EmbeddedInterpreter& interp, std::string_view expr) {
    // Every subexpression passes through here too, so one long expression takes many steps from
    // the run's budget.
    BW_TRY(interp.step());
    NestingScope depth(interp);
    BW_TRY(depth.check());

    const std::string_view t = utf8::trim(expr);
    // Empty text is null and not an error by itself. A missing operand shows up later, as in "3
    // *", where the multiplication fails because null is not a number.
    if (t.empty()) return ScriptValue{ScriptNull{}};
    if (t.front() == '(' && t.back() == ')' && is_fully_parenthesized(t))
        return evaluate_expression(interp, t.substr(1, t.size() - 2));
    // Matching quotes at both ends are not enough: "a" + "b" starts and ends with one too. The
    // full check stops at the first closing quote and rejects it.
    if (t.size() > 1 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\'')) &&
        is_complete_string_literal(t))
        return interp.make_string(unescape_literal(t.substr(1, t.size() - 2)));
    if (t == "true") return ScriptValue{true};
    if (t == "false") return ScriptValue{false};
    if (t == "null") return ScriptValue{ScriptNull{}};
    if (auto i = parse_int_literal(t)) return ScriptValue{*i};
    if (auto f = parse_float_literal(t)) return ScriptValue{*f};

    // " or " binds loosest, so it is split first. A truthy left side returns at once and the right
    // side is not evaluated, so an error there stays hidden. The result is a boolean, not the
    // operand's own value.
    if (auto parts = split_first_top_level(t, " or ")) {
        BW_ASSIGN_OR_RETURN(ScriptValue l, evaluate_expression(interp, parts->left));
        if (is_truthy(l)) return ScriptValue{true};
        BW_ASSIGN_OR_RETURN(ScriptValue r, evaluate_expression(interp, parts->right));
        return ScriptValue{is_truthy(r)};
    }
    if (auto parts = split_first_top_level(t, " and ")) {
        BW_ASSIGN_OR_RETURN(ScriptValue l, evaluate_expression(interp, parts->left));
        if (!is_truthy(l)) return ScriptValue{false};
        BW_ASSIGN_OR_RETURN(ScriptValue r, evaluate_expression(interp, parts->right));
        return ScriptValue{is_truthy(r)};
    }
    // Standing after "and" but before the comparisons, "not a == b" negates the whole comparison,
    // while "not a and b" negates only a. The character test keeps names such as "nothing" from
    // matching.
    if (t.starts_with("not") && t.size() > 3 && (t[3] == ' ' || t[3] == '(')) {
        BW_ASSIGN_OR_RETURN(ScriptValue v, evaluate_expression(interp, t.substr(3)));
        return ScriptValue{!is_truthy(v)};
    }
    // The list order decides the split, not the position in the text: "1 < 2 == true" splits at
    // "==" and compares true with true. Two-character operators come first so that "<=" is not
    // taken for "<".
    for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">"}) {
        std::optional<SplitParts> parts;
        if (op.size() == 2) {
            parts = split_first_top_level(t, op);
        } else {
            scan_top_level(t, [&](std::size_t i) {
                if (t[i] == op[0] && !(i + 1 < t.size() && t[i + 1] == '=')) {
                    parts = SplitParts{t.substr(0, i), t.substr(i + 1)};
                    return true;
                }
                return false;
            });
        }
        if (!parts) continue;
        BW_ASSIGN_OR_RETURN(ScriptValue l, evaluate_expression(interp, parts->left));
        BW_ASSIGN_OR_RETURN(ScriptValue r, evaluate_expression(interp, parts->right));
        return compare_values(op, l, r);
    }
    static const std::vector<std::string_view> kAdditive = {"+", "-"};
    static const std::vector<std::string_view> kMultiplicative = {"*", "/", "%"};
    // Additive operators are tried first because they bind more loosely: "2 + 3 * 4" splits at
    // "+", and the product is worked out inside the right part, giving 14.
    for (const auto* ops : {&kAdditive, &kMultiplicative}) {
        if (auto s = split_last_binary_operator(t, *ops)) {
            BW_ASSIGN_OR_RETURN(ScriptValue l, evaluate_expression(interp, s->left));
            BW_ASSIGN_OR_RETURN(ScriptValue r, evaluate_expression(interp, s->right));
            return apply_arithmetic(interp, s->op, l, r);
        }
    }
    if (t.front() == '+') {
        BW_ASSIGN_OR_RETURN(ScriptValue v, evaluate_expression(interp, t.substr(1)));
        if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v)) return v;
        return script_error(fmt::format("Cannot apply unary '+' to value '{}'", render_value(v)));
    }
    if (t.front() != '-') {
        const std::size_t open = t.find('(');
        // The parenthesis opened after the name must close at the very end, so "f(1)(2)" is not
        // read as a call.
        if (open != std::string_view::npos && t.back() == ')' && is_fully_parenthesized(t.substr(open))) {
            const std::string_view name = utf8::trim(t.substr(0, open));
            // The permission check comes before the function lookup, so a denied name is refused
            // whether or not the script defines it. A permitted name still needs a script function
            // to run.
            if (auto v = call_violation(name, interp.allow_fs, interp.allow_net))
                return fail(ErrorKind::Refused, std::move(*v));
            if (is_identifier(name)) {
                if (auto it = interp.functions.find(name); it != interp.functions.end())
                    return call_user_function(interp, name, it->second,
                                              utf8::trim(t.substr(open + 1, t.size() - open - 2)));
            }
        }
        if (is_identifier(t)) {
            if (auto it = interp.variables.find(t); it != interp.variables.end()) return it->second;
            return script_error(fmt::format("Undefined variable '{}'", t));
        }
        return script_error(fmt::format("Unsupported expression in embedded Selkra VM: '{}'", t));
    }
    BW_ASSIGN_OR_RETURN(ScriptValue v, evaluate_expression(interp, t.substr(1)));
    if (auto i = std::get_if<std::int64_t>(&v)) {
        // Happens for -(-9223372036854775808), whose result does not fit. Written without
        // parentheses, the most negative number is read whole as a literal and does not reach this
        // negation.
        if (*i == std::numeric_limits<std::int64_t>::min()) return script_error("Integer overflow");
        return ScriptValue{-*i};
    }
    if (auto d = std::get_if<double>(&v)) return ScriptValue{-*d};
    return script_error(fmt::format("Cannot negate value '{}'", render_value(v)));
}

}  // namespace brenwick::selkra
