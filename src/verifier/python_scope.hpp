#pragma once
// The name-binding check that edits of Python files must pass. It reads the
// source as text (no parser), and reports every identifier used inside a
// function body that nothing the function can see binds: not a parameter,
// not bound earlier in the function or an enclosing one, not a module-level
// name, not a keyword and not a builtin.
//
// Promises:
// - pure: no file access, no state between calls, no failure result;
// - valid Python passes: every builtin of the language counts, names bound
//   at module level inside `if`/`try` blocks are module names, statements
//   that span several lines bind their names before any of their uses, and a
//   star import (which may bind anything) silences the whole file;
// - linear in the text: the shared patterns and tables are built once per
//   process and only read afterwards, so any thread may scan at any time.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace brenwick::verifier {

struct ScopeFinding {
    std::string symbol;
    std::string function;    // the function whose body holds the use
    std::string message;     // "Undefined symbol `{}` in function `{}`."
    std::string suggestion;  // "Did you mean `self.{}` or is `{}` missing from parameters/imports?"
    uint64_t line = 0;       // 1-based
    bool operator==(const ScopeFinding&) const = default;
};

// Findings in the order of the functions' `def` lines, then line order, then
// left to right. Every occurrence is a finding of its own.
std::vector<ScopeFinding> scan_python_scope(std::string_view source);

// The parameter names of a parameter-list text (between the parentheses of
// a `def`, or after `lambda`).
std::vector<std::string> parse_parameter_names(std::string_view text);

// Appends the name of one parameter piece ("*args", "b: int = 1") when it has one.
void push_parameter_name(std::string_view piece, std::vector<std::string>& names);

using NameSet = std::unordered_set<std::string>;

// Adds every identifier of `text` that is not an attribute, a keyword or a builtin.
void collect_bound_identifiers(std::string_view text, NameSet& names);

// ASCII letter or "_", then ASCII letters, digits or "_".
bool is_python_identifier(std::string_view text);

// The state a triple-quoted string carries from one line to the next.
struct TripleQuoteState {
    char delimiter = 0;  // '\'' or '"'; 0 outside a triple-quoted string
    bool fstring = false;
    // A one-quote string whose line ended in a backslash goes on.
    char continued_quote = 0;
    bool continued_fstring = false;
};

// The line with string contents, prefixes, quotes and comments blanked (one
// space per character); the code inside f-string replacement fields is kept.
std::string mask_python_line(std::string_view line, TripleQuoteState& state);

}  // namespace brenwick::verifier
