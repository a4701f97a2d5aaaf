/*
 * Finds names that a Python function uses but that nothing visible to it binds, working on lines
 * and regular expressions instead of a syntax tree. scan_python_scope masks strings and comments,
 * gathers the module's names and locates each def with its body; analyse_body then walks one body,
 * adding what each statement binds before it judges what the statement uses. Masking carries
 * string state from line to line, so lines must be masked in order and none left out. Functions
 * are taken in source order, because an inner one inherits the names gathered for those around it.
 * When the module may bind names unseen, all findings are dropped.
 */
#include "verifier/python_scope.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::verifier {

namespace {

// Words that are never reported as uses. True, False and None stand among the builtins instead.
// Since match and case are listed, a variable with one of those names is not reported either.
constexpr std::array<std::string_view, 34> kKeywords{
    "async", "await",  "def",   "class", "import", "from",   "as",     "return",   "if",     "elif",  "else", "for",
    "in",    "while",  "try",   "except", "finally", "with", "yield",  "raise",    "assert", "pass",  "break",
    "continue", "del", "and",   "or",    "not",    "is",     "lambda", "global",   "nonlocal", "match", "case",
};

// Every name the interpreter provides without an import: the builtins module
// of the language, the two receiver names, and the names a module or a
// method body sees implicitly.
constexpr std::string_view kBuiltinNames[] = {
    "self", "cls", "__file__", "__builtins__", "__path__", "__annotations__", "__cached__", "__class__",
    "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BaseExceptionGroup", "BlockingIOError",
    "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError", "ConnectionAbortedError",
    "ConnectionError", "ConnectionRefusedError", "ConnectionResetError", "DeprecationWarning", "EOFError",
    "Ellipsis", "EncodingWarning", "EnvironmentError", "Exception", "ExceptionGroup", "False", "FileExistsError",
    "FileNotFoundError", "FloatingPointError", "FutureWarning", "GeneratorExit", "IOError", "ImportError",
    "ImportWarning", "IndentationError", "IndexError", "InterruptedError", "IsADirectoryError", "KeyError",
    "KeyboardInterrupt", "LookupError", "MemoryError", "ModuleNotFoundError", "NameError", "None",
    "NotADirectoryError", "NotImplemented", "NotImplementedError", "OSError", "OverflowError",
    "PendingDeprecationWarning", "PermissionError", "ProcessLookupError", "RecursionError", "ReferenceError",
    "ResourceWarning", "RuntimeError", "RuntimeWarning", "StopAsyncIteration", "StopIteration", "SyntaxError",
    "SyntaxWarning", "SystemError", "SystemExit", "TabError", "TimeoutError", "True", "TypeError",
    "UnboundLocalError", "UnicodeDecodeError", "UnicodeEncodeError", "UnicodeError", "UnicodeTranslateError",
    "UnicodeWarning", "UserWarning", "ValueError", "Warning", "ZeroDivisionError", "__build_class__", "__debug__",
    "__doc__", "__import__", "__loader__", "__name__", "__package__", "__spec__", "abs", "aiter", "all", "anext",
    "any", "ascii", "bin", "bool", "breakpoint", "bytearray", "bytes", "callable", "chr", "classmethod", "compile",
    "complex", "copyright", "credits", "delattr", "dict", "dir", "divmod", "enumerate", "eval", "exec", "exit",
    "filter", "float", "format", "frozenset", "getattr", "globals", "hasattr", "hash", "help", "hex", "id", "input",
    "int", "isinstance", "issubclass", "iter", "len", "license", "list", "locals", "map", "max", "memoryview", "min",
    "next", "object", "oct", "open", "ord", "pow", "print", "property", "quit", "range", "repr", "reversed", "round",
    "set", "setattr", "slice", "sorted", "staticmethod", "str", "sum", "super", "tuple", "type", "vars", "zip",
    "__qualname__", "__module__", "__dict__", "__all__", "__version__", "__author__", "__slots__",
};

// Compound statements whose bodies bind module names when they stand at
// module level (the interpreter gives them no scope of their own).
constexpr std::array<std::string_view, 9> kTransparentBlocks{"if",   "elif", "else",  "try", "except",
                                                             "finally", "with", "for", "while"};
// Words that open a block in module_names. Those that kTransparentBlocks lacks, such as def, class
// and match, open a block whose assignments do not count as module names.
constexpr std::array<std::string_view, 15> kCompoundKeywords{"if",    "elif", "else", "try",  "except",
                                                             "finally", "with", "for", "while", "def",
                                                             "class", "async", "match", "case", "@"};

// Built once by tables() and const from then on, so threads can share it; matching on a const RE2
// is thread-safe. Each pattern has one capture group, which holds the name or the list of names.
// def_line_re and class_line_re are anchored to the start of the text they get, so they must be
// given a single line or statement.
struct Tables {
    NameSet keywords;
    NameSet builtins;
    std::unique_ptr<const RE2> import_re, from_import_re, top_def_re, top_class_re, top_assign_re;
    std::unique_ptr<const RE2> def_line_re, class_line_re, for_target_re, as_name_re, walrus_re, lambda_re;
};

#define BW_S BW_RX_SPACE
#define BW_L BW_RX_LINE_SPACE
#define BW_ID "[a-zA-Z_][a-zA-Z0-9_]*"

const Tables& tables() {
    static const Tables t = [] {
        Tables out;
        out.keywords.reserve(kKeywords.size());
        for (auto k : kKeywords) out.keywords.emplace(k);
        out.builtins.reserve(std::size(kBuiltinNames));
        for (auto b : kBuiltinNames) out.builtins.emplace(b);
        // Blank space inside an import stays on its line: a pattern free to
        // cross line ends would read "from a import b" followed by "import c"
        // as one import of "c".
        out.import_re = rx::compile_or_abort("(?m)^" BW_L "*import" BW_L "+([^\\n#;]+)");
        // The group ends at a line end, a "#" or a ";". For a parenthesised list that goes on over
        // later lines it holds just the first line's part, often only "(", and module_names
        // fetches the rest.
        out.from_import_re = rx::compile_or_abort("(?m)^" BW_L "*from" BW_L "+[^\\n#;]+" BW_L "+import" BW_L
                                                  "+([^\\n#;]+)");
        out.top_def_re = rx::compile_or_abort("(?m)^(?:async" BW_S "+)?def" BW_S "+(" BW_ID ")");
        out.top_class_re = rx::compile_or_abort("(?m)^class" BW_S "+(" BW_ID ")");
        // Takes "a, b = 1, 2" and "a: int" at column 0. The character class after "=" and ":"
        // keeps "a == b" and "a := b" out, and "a += 1" fails because "+" stands before the "=". A
        // bare "try:" matches too, which is why add_assign_targets drops keywords.
        out.top_assign_re = rx::compile_or_abort("(?m)^(" BW_ID "(?:" BW_S "*," BW_S "*" BW_ID ")*)" BW_S
                                                 "*(?:=(?:[^=]|$)|:(?:[^=]|$))");
        // The pattern has to end with the "(": discover_functions takes the last byte of the match
        // as the place where the parameter list opens.
        out.def_line_re = rx::compile_or_abort("^" BW_S "*(?:async" BW_S "+)?def" BW_S "+(" BW_ID ")" BW_S "*\\(");
        out.class_line_re = rx::compile_or_abort("^" BW_S "*class" BW_S "+(" BW_ID ")");
        // The lazy group stops at the first word "in", so "for i, (a, b) in rows" captures "i, (a,
        // b)". It is not tied to the line's start and so finds comprehension targets as well.
        out.for_target_re = rx::compile_or_abort("\\bfor" BW_S "+([a-zA-Z_\\(\\[][a-zA-Z0-9_,\\(\\)\\[\\]\\*"
                                                 BW_RX_SPACE_CHARS "]*?)" BW_S "+in\\b");
        out.as_name_re = rx::compile_or_abort("\\bas" BW_S "+(" BW_ID ")");
        out.walrus_re = rx::compile_or_abort("\\b(" BW_ID ")" BW_S "*:=");
        // The group is optional: "lambda x, y=1: x" captures "x, y=1", while for "lambda: 0" it
        // takes no part and its data pointer is null.
        out.lambda_re = rx::compile_or_abort("\\blambda(?:" BW_S "+([^:\\n]*))?" BW_S "*:");
        return out;
    }();
    return t;
}

#undef BW_S
#undef BW_L
#undef BW_ID

bool is_ascii_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ascii_ident_char(char c) { return is_ascii_ident_start(c) || (c >= '0' && c <= '9'); }

bool is_keyword(std::string_view s) { return tables().keywords.contains(std::string(s)); }
bool is_builtin(std::string_view s) { return tables().builtins.contains(std::string(s)); }

// Calls fn(start, end) for every ASCII identifier standing between Unicode
// word boundaries: a maximal run of word characters that is all ASCII and
// begins with a letter or "_".
template <class Fn>
void for_each_identifier(std::string_view s, Fn fn) {
    size_t pos = 0;
    while (pos < s.size()) {
        size_t start = pos;
        char32_t cp = utf8::decode(s, pos);
        // Runs are taken whole before they are judged. "1e5" is one run that starts with a digit,
        // so its "e" is not read as a name, and a word with an accented letter is passed over
        // instead of yielding its ASCII part.
        if (!rx::is_word_char(cp)) continue;
        bool ascii = cp < 0x80;
        size_t end = pos;
        while (end < s.size()) {
            size_t next = end;
            char32_t c = utf8::decode(s, next);
            if (!rx::is_word_char(c)) break;
            ascii = ascii && c < 0x80;
            end = next;
        }
        pos = end;
        if (ascii && is_ascii_ident_start(s[start])) fn(start, end);
    }
}

// Counts bytes, so a tab weighs 1 like a space. The result serves only for comparison with the
// indentation of other lines.
size_t leading_space_bytes(std::string_view line) { return line.size() - utf8::trim_start(line).size(); }

// Gives the name an import piece binds: "np" for "numpy as np", "os" for "os". A blank piece gives
// an empty view.
std::string_view last_word(std::string_view piece) {
    std::string_view t = utf8::trim(piece);
    // The last run of non-white-space characters.
    size_t end = t.size();
    size_t pos = 0, last_start = 0;
    bool in_word = false;
    while (pos < end) {
        size_t at = pos;
        char32_t cp = utf8::decode(t, pos);
        bool ws = utf8::is_whitespace(cp);
        if (!ws && !in_word) last_start = at;
        in_word = !ws;
    }
    return t.substr(last_start);
}

// Splits at every comma, brackets or not, and returns views into `s`, which must outlive them. The
// loop runs one step past the end to push the last piece: "a," gives "a" and an empty piece, and
// callers drop the empty ones.
std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ',') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::string_view cut_before(std::string_view s, char c) {
    size_t p = s.find(c);
    return p == std::string_view::npos ? s : s.substr(0, p);
}

// Names of a plain import list: the last word of each piece, before its first ".".
void add_import_names(std::string_view list, NameSet& out, bool require_identifier) {
    for (auto piece : split_commas(list)) {
        // "import os.path" binds os and "import os.path as p" binds p, so the last word is taken
        // first and then cut at its dot.
        std::string_view name = utf8::trim(cut_before(last_word(utf8::trim(piece)), '.'));
        if (name.empty() || (require_identifier && !is_python_identifier(name))) continue;
        out.emplace(name);
    }
}

// Names of a from-import list; sets `star` for "*".
void add_from_import_names(std::string_view list, NameSet& out, bool* star) {
    for (auto piece : split_commas(list)) {
        std::string_view name = utf8::trim(last_word(utf8::trim(cut_before(piece, '#'))));
        if (name == "*") {
            // The flag is raised but never lowered, so one star import among many is enough. It
            // may be null: add_statement_bindings passes none, since module_names has searched the
            // whole source already.
            if (star) *star = true;
            continue;
        }
        if (!name.empty() && is_python_identifier(name)) out.emplace(name);
    }
}

void add_assign_targets(std::string_view group, NameSet& out) {
    for (auto piece : split_commas(group)) {
        std::string_view name = utf8::trim(piece);
        // A keyword here comes from a block header such as "else:", which the pattern also
        // matches. A builtin needs no entry, because it counts as known anyway.
        if (is_python_identifier(name) && !is_keyword(name) && !is_builtin(name)) out.emplace(name);
    }
}

template <class Fn>
void for_each_match(const RE2& re, std::string_view text, Fn fn) {
    // Each search runs on the full text from `pos` on, not on a cut-off rest, so that "^" and "\b"
    // still see the character before `pos`. `fn` gets the whole match and the first group.
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece groups[2];
    size_t pos = 0;
    while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
        fn(groups[0], groups[1]);
        size_t next = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
        // An empty match would leave `pos` where it is and the loop would never end, so it moves
        // on by at least 1.
        pos = next > pos ? next : pos + 1;
    }
}

std::string_view view(re2::StringPiece p) { return {p.data(), p.size()}; }

// What module_names learned. Either flag makes scan_python_scope drop every finding, however many
// names were gathered.
struct ModuleNames {
    NameSet names;
    bool star_import = false;
    bool writes_globals = false;  // module-level code takes hold of globals()
};

void add_assignment_binding(std::string_view t, NameSet& names);

// Bindings that a statement at module scope but inside a block makes.
void add_block_bindings(std::string_view t, NameSet& out) {
    const Tables& tb = tables();
    re2::StringPiece g;
    // Only the name of the def or class is bound. Without the early return, "def f(a): x = 1"
    // would reach the assignment step, which would take the text before the colon as a target and
    // bind the parameter a as well.
    if (RE2::PartialMatch(t, *tb.def_line_re, &g) || RE2::PartialMatch(t, *tb.class_line_re, &g)) {
        out.emplace(view(g));
        return;
    }
    for_each_match(*tb.for_target_re, t, [&](auto, auto grp) { collect_bound_identifiers(view(grp), out); });
    for_each_match(*tb.as_name_re, t, [&](auto, auto grp) { out.emplace(view(grp)); });
    for_each_match(*tb.walrus_re, t, [&](auto, auto grp) { out.emplace(view(grp)); });
    add_assignment_binding(t, out);
}

std::string_view first_word(std::string_view t) {
    size_t n = 0;
    // A decorator counts as the word "@". Text that starts with any other symbol gives an empty
    // word, which is in none of the tables.
    if (!t.empty() && t[0] == '@') return t.substr(0, 1);
    while (n < t.size() && is_ascii_ident_char(t[n])) ++n;
    return t.substr(0, n);
}

bool in_table(std::string_view w, const auto& table) {
    return std::find(table.begin(), table.end(), w) != table.end();
}

struct MaskedLine {
    std::string text;
    bool starts_in_string = false;  // the line begins inside a triple-quoted string
};

std::vector<MaskedLine> mask_all_lines(const std::vector<std::string_view>& lines) {
    std::vector<MaskedLine> out;
    out.reserve(lines.size());
    TripleQuoteState triple;
    for (auto line : lines) {
        // Read before the call, because mask_python_line changes the state. A line on which a
        // triple-quoted string opens is therefore not marked; the ones after it are, up to and
        // including the line that closes it.
        const bool in_string = triple.delimiter != 0;
        out.push_back({mask_python_line(line, triple), in_string});
    }
    return out;
}

// The text with backslash line continuations turned into blanks, so that a
// statement continued that way reads as one line (offsets are kept).
std::string join_continuations(std::string_view source) {
    std::string out(source);
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] != '\\') continue;
        if (out[i + 1] == '\n') {
            out[i] = out[i + 1] = ' ';
        } else if (out[i + 1] == '\r' && i + 2 < out.size() && out[i + 2] == '\n') {
            out[i] = out[i + 1] = out[i + 2] = ' ';
        } else {
            // Of two backslashes before a line end, the second is the escaped character. Skipping
            // it keeps that line end from being taken for a continuation.
            ++i;  // an escaped character
        }
    }
    return out;
}

ModuleNames module_names(std::string_view raw_source, const std::vector<MaskedLine>& masked_lines) {
    // The matches below are views into this copy and `start` is an offset in it, so it must live
    // until the scans are done.
    const std::string joined = join_continuations(raw_source);
    const std::string_view source = joined;
    const Tables& tb = tables();
    ModuleNames m;
    for_each_match(*tb.import_re, source, [&](auto, auto grp) { add_import_names(view(grp), m.names, false); });
    for_each_match(*tb.from_import_re, source, [&](auto, auto grp) {
        std::string_view n = utf8::trim(view(grp));
        if (n.starts_with('(') && n.find(')') == std::string_view::npos) {
            // The list continues on later lines, up to the closing parenthesis.
            size_t start = static_cast<size_t>(grp.data() - source.data());
            // For "from a import (" with "b," and "c)" on later lines the group is "(", so the
            // list is read again from there up to the ")". If none follows, the lone "(" is no
            // identifier and nothing is bound.
            size_t close = source.find(')', start);
            if (close != std::string_view::npos) {
                n = source.substr(start, close - start);
                while (n.starts_with('(')) n.remove_prefix(1);
            }
        } else {
            while (!n.empty() && (n.front() == '(' || n.front() == ')')) n.remove_prefix(1);
            while (!n.empty() && (n.back() == '(' || n.back() == ')')) n.remove_suffix(1);
        }
        add_from_import_names(n, m.names, &m.star_import);
    });
    for_each_match(*tb.top_def_re, source, [&](auto, auto grp) { m.names.emplace(view(grp)); });
    for_each_match(*tb.top_class_re, source, [&](auto, auto grp) { m.names.emplace(view(grp)); });
    for_each_match(*tb.top_assign_re, source, [&](auto, auto grp) { add_assign_targets(view(grp), m.names); });

    // Statements inside module-level if/try/with/for/while blocks bind module
    // names too; bodies of functions and classes do not.
    struct Open {
        size_t indent;
        bool transparent;
    };
    // The blocks around the current line, outermost first. Indents rise strictly from bottom to
    // top, because blocks at the same or a deeper indent are popped before a new one is pushed.
    std::vector<Open> open;
    for (const auto& [masked, in_string] : masked_lines) {
        // Text inside a string has no say in the block structure, whatever its indentation.
        if (in_string) continue;
        std::string_view t = utf8::trim(masked);
        if (t.empty()) continue;
        const size_t indent = leading_space_bytes(masked);
        while (!open.empty() && open.back().indent >= indent) open.pop_back();
        // With no block open this is true, as it should be for a top-level line. A single def or
        // class anywhere on the stack makes it false for all that lies beneath.
        const bool module_scope =
            std::all_of(open.begin(), open.end(), [](const Open& o) { return o.transparent; });
        // Done before the scope test, because a "global x" inside a function makes x a name of the
        // module.
        if (t.starts_with("global ")) collect_bound_identifiers(t.substr(7), m.names);
        if (module_scope) {
            add_block_bindings(t, m.names);
            // globals() taken at module level, or an enumeration that
            // exports its members as module globals, binds names unseen.
            if (t.find("globals()") != std::string_view::npos || t.find("._convert_(") != std::string_view::npos ||
                t.find("global_enum") != std::string_view::npos)
                m.writes_globals = true;
        }
        std::string_view word = first_word(t);
        // "if x: y = 1" does not end with a colon and opens nothing, since its body is on the same
        // line.
        if (in_table(word, kCompoundKeywords) && t.ends_with(':')) {
            open.push_back({indent, in_table(word, kTransparentBlocks)});
        } else if (word == "async" || word == "def" || word == "class") {
            // A header such as "def f(a," has no colon at its end yet, but it opens a closed block
            // all the same, so the deeper lines after it do not bind module names.
            open.push_back({indent, false});
        }
    }
    return m;
}

struct FunctionRecord {
    std::string name;
    std::vector<std::string> params;
    size_t def_line = 0;
    size_t indent = 0;
    size_t body_start = 0;
    size_t body_end = 0;
};

// `end_line` is the line that holds the closing colon. `params` is the text between the outer
// parentheses, defaults and annotations included, comments left out.
struct Header {
    size_t end_line;
    std::string params;
};

// Reads a `def` header from its "(" to the ":" that ends it, across lines.
std::optional<Header> scan_header(const std::vector<std::string_view>& lines, size_t first, size_t open_paren) {
    char triple = 0, single = 0;
    bool escape = false, collecting = true;
    // `p` counts the parentheses of the parameter list, `b` the brackets after it, in a return
    // annotation. For "(a=(1, 2))" the first "(" is dropped and makes p 1, the inner pair is kept
    // and moves p to 2 and back, and the last ")" finds p below 2 and ends the collecting.
    int p = 0, b = 0;
    std::string buf;
    for (size_t ln = first; ln < lines.size(); ++ln) {
        std::string_view l = lines[ln];
        size_t k = ln == first ? open_paren : 0;
        while (k < l.size()) {
            const char c = l[k];
            if (triple) {
                if (l.substr(k, 3) == std::string(3, triple)) {
                    if (collecting) buf.append(3, triple);
                    triple = 0;
                    k += 3;
                    continue;
                }
                if (collecting) buf.push_back(c);
                ++k;
                continue;
            }
            if (single) {
                // Strings are kept with their quotes, so that parse_parameter_names can tell a
                // comma inside a default text from one between parameters.
                if (collecting) buf.push_back(c);
                if (escape) escape = false;
                else if (c == '\\') escape = true;
                else if (c == single) single = 0;
                ++k;
                continue;
            }
            if ((c == '"' || c == '\'') && l.substr(k, 3) == std::string(3, c)) {
                triple = c;
                if (collecting) buf.append(3, c);
                k += 3;
                continue;
            }
            if (c == '"' || c == '\'') {
                single = c;
                if (collecting) buf.push_back(c);
                ++k;
                continue;
            }
            // The rest of the line is a comment; a ")" or ":" in it must not end the list or the
            // header.
            if (c == '#') break;
            if (c == '\\' && k + 1 == l.size()) break;  // a line continued by a backslash
            if (collecting) {
                if (c == '(') {
                    if (p > 0) buf.push_back(c);
                    ++p;
                } else if (c == ')') {
                    if (p < 2) collecting = false;
                    else {
                        --p;
                        buf.push_back(c);
                    }
                } else {
                    buf.push_back(c);
                }
            } else if (c == '(' || c == '[' || c == '{') {
                ++b;
            } else if (c == ')' || c == ']' || c == '}') {
                if (b > 0) --b;
            } else if (c == ':' && b == 0) {
                // A colon inside the list belongs to an annotation and went into `buf`; this one
                // follows the list and stands outside brackets, so it ends the header.
                return Header{ln, std::move(buf)};
            }
            ++k;
        }
        // The line end becomes a blank, which keeps words on either side of it apart.
        if (collecting) buf.push_back(' ');
    }
    // The source ended before the header did. discover_functions then makes no record and goes on
    // with the next line.
    return std::nullopt;
}

std::vector<FunctionRecord> discover_functions(const std::vector<std::string_view>& lines,
                                               const std::vector<MaskedLine>& masked) {
    const Tables& tb = tables();
    std::vector<FunctionRecord> out;
    size_t i = 0;
    while (i < lines.size()) {
        re2::StringPiece whole, name;
        re2::StringPiece input(lines[i].data(), lines[i].size());
        re2::StringPiece groups[2];
        // A "def" inside a string (a docstring example, a code template) is text.
        if (masked[i].starts_in_string ||
            !tb.def_line_re->Match(input, 0, input.size(), RE2::ANCHOR_START, groups, 2)) {
            ++i;
            continue;
        }
        whole = groups[0];
        name = groups[1];
        const size_t indent = leading_space_bytes(lines[i]);
        // The match starts at column 0 and ends with "(", so its length less 1 is that
        // parenthesis's column. In "    def f(a):" the match is 10 bytes long and the column is 9.
        const size_t paren = whole.size() - 1;
        auto header = scan_header(lines, i, paren);
        if (!header) {
            ++i;
            continue;
        }
        const size_t h = header->end_line;
        // The body runs up to the first line of code indented no deeper than the def itself. Blank
        // lines and comments never end it, so those that trail the function belong to the range
        // too.
        size_t end = h + 1;
        while (end < lines.size()) {
            std::string_view t = utf8::trim(lines[end]);
            // Lines of a string that started inside the body belong to it, however indented.
            if (t.empty() || t.starts_with('#') || masked[end].starts_in_string ||
                leading_space_bytes(lines[end]) > indent) {
                ++end;
                continue;
            }
            break;
        }
        out.push_back({std::string(view(name)), parse_parameter_names(header->params), i, indent, h + 1, end});
        // Goes on after the header, not after the body, so that nested functions get their own
        // records. An outer function therefore always stands before its inner ones, which
        // scan_python_scope relies on.
        i = h + 1;
    }
    return out;
}

// A function inside the one being walked. Its lines, from `def_line` up to but not including
// `body_end`, are left to its own walk.
struct Nested {
    size_t def_line;
    size_t body_end;
    std::string name;
};

// Tracks the brackets of one logical statement across physical lines, so a
// statement written over several lines binds its names before its uses.
int bracket_balance(std::string_view masked) {
    // Takes masked text, where brackets inside plain strings are blank. The result is negative
    // when a line closes more than it opens: "), x)" gives -2.
    int d = 0;
    for (char c : masked) {
        if (c == '(' || c == '[' || c == '{') ++d;
        else if (c == ')' || c == ']' || c == '}') --d;
    }
    return d;
}

// The text before the first ":" outside brackets (an annotation follows it).
std::string_view before_annotation(std::string_view target) {
    // "x: Dict[str, int]" gives "x", while the colon in "a[1:2]" lies inside brackets and cuts
    // nothing.
    int d = 0;
    for (size_t k = 0; k < target.size(); ++k) {
        const char c = target[k];
        if (c == '(' || c == '[' || c == '{') ++d;
        else if ((c == ')' || c == ']' || c == '}') && d > 0) --d;
        else if (c == ':' && d == 0) return target.substr(0, k);
    }
    return target;
}

// Assignment and annotation targets. Every target of a chained assignment
// ("a = b = 0") is bound, as the interpreter binds them all.
void add_assignment_binding(std::string_view t, NameSet& names) {
    // No target stands before the "=", so there is nothing to bind.
    if (t.starts_with('=') && (t.size() == 1 || t[1] != '=')) return;
    // The loop starts at 1 so that t[k - 1] exists, and the first character's bracket is counted
    // here instead. For "(a, b) = f()" the depth is 1 at the start and 0 at the "=", so a and b
    // are bound.
    int d = (t.starts_with('(') || t.starts_with('[') || t.starts_with('{')) ? 1 : 0;
    // After one of these characters the "=" belongs to an operator such as "!=", "<=" or "+=" and
    // makes no new name. For ":=" the callers use walrus_re.
    static constexpr std::string_view kBeforeNonAssign = "!%&*+-/:<=>^|";
    size_t target_start = 0;
    bool assigned = false;
    for (size_t k = 1; k < t.size(); ++k) {
        const char c = t[k];
        if (c == '(' || c == '[' || c == '{') ++d;
        else if (c == ')' || c == ']' || c == '}') {
            if (d > 0) --d;
        } else if (c == '=' && d == 0) {
            if (k + 1 < t.size() && t[k + 1] == '=') {
                // Steps over the second "=" of a comparison, which would otherwise be looked at by
                // itself.
                ++k;
                continue;
            }
            if (kBeforeNonAssign.find(t[k - 1]) != std::string_view::npos) continue;
            // A lambda's body or a keyword argument never holds a further target.
            std::string_view target = t.substr(target_start, k - target_start);
            // In "f = lambda x=1: x" the second "=" has "lambda x" before it. Returning here
            // leaves f as the only name bound.
            if (assigned && (target.find("lambda") != std::string_view::npos)) return;
            collect_bound_identifiers(before_annotation(target), names);
            assigned = true;
            target_start = k + 1;
        }
    }
    if (assigned) return;
    // Without an assignment, "x: int" still declares x. Text that ends with a colon is a block
    // header such as "else:" and declares nothing.
    if (!t.ends_with(':')) {
        size_t colon = t.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = utf8::trim(t.substr(0, colon));
            if (is_python_identifier(name) && !is_keyword(name) && !is_builtin(name)) names.emplace(name);
        }
    }
}

// The ":" that ends a compound statement's header, outside brackets and
// lambdas; npos when there is none.
size_t header_colon(std::string_view t) {
    // Each lambda outside brackets claims one colon, so "if lambda: x: y" gives the second one.
    // The colon of ":=" is not counted at all.
    int d = 0;
    int lambdas = 0;
    for (size_t k = 0; k < t.size(); ++k) {
        const char c = t[k];
        if (c == '(' || c == '[' || c == '{') ++d;
        else if ((c == ')' || c == ']' || c == '}') && d > 0) --d;
        else if (d == 0 && t.substr(k, 6) == "lambda" && (k == 0 || !is_ascii_ident_char(t[k - 1]))) ++lambdas;
        else if (d == 0 && c == ':' && (k + 1 >= t.size() || t[k + 1] != '=')) {
            if (lambdas > 0) --lambdas;
            else return k;
        }
    }
    return std::string_view::npos;
}

// "with f() as (a, b):" binds both names.
void add_as_tuple_targets(std::string_view masked, NameSet& names) {
    // Covers the bracketed targets that as_name_re cannot take. The characters on both sides are
    // checked, so the "as" in "class" or "assert" is passed over.
    for (size_t p = masked.find("as"); p != std::string_view::npos; p = masked.find("as", p + 2)) {
        if ((p > 0 && is_ascii_ident_char(masked[p - 1])) || p + 2 >= masked.size() ||
            is_ascii_ident_char(masked[p + 2]))
            continue;
        std::string_view rest = utf8::trim_start(masked.substr(p + 2));
        if (!rest.starts_with('(') && !rest.starts_with('[')) continue;
        size_t close = rest.find_first_of(")]");
        if (close != std::string_view::npos) collect_bound_identifiers(rest.substr(1, close - 1), names);
    }
}

// The names a match-statement pattern captures: bare names, not class names
// (followed by "("), dotted values or keyword-pattern attribute names.
void add_capture_patterns(std::string_view pattern, NameSet& names) {
    // The colon is cut first and then the guard, so that names in the guard remain uses to be
    // judged. "Point(x=px) if px > lo:" leaves "Point(x=px)": Point goes because of its "(", x
    // because of its "=", and px is captured.
    size_t colon = header_colon(pattern);
    if (colon != std::string_view::npos) pattern = pattern.substr(0, colon);
    if (size_t guard = pattern.find(" if "); guard != std::string_view::npos) pattern = pattern.substr(0, guard);
    for_each_identifier(pattern, [&](size_t p, size_t q) {
        if (p > 0 && pattern[p - 1] == '.') return;
        std::string_view after = utf8::trim_start(pattern.substr(q));
        if (after.starts_with('(') || after.starts_with('.') || (after.starts_with('=') && !after.starts_with("=="))) return;
        std::string_view name = pattern.substr(p, q - p);
        if (name == "_" || is_keyword(name) || is_builtin(name)) return;
        names.emplace(name);
    });
}

// The bindings one statement text makes.
void add_statement_bindings(std::string_view masked, std::string_view t, NameSet& names) {
    const Tables& tb = tables();
    re2::StringPiece g;
    // A nested def binds just its name here; its parameters belong to the inner function, which
    // gets them from its own record.
    if (RE2::PartialMatch(masked, *tb.def_line_re, &g) || RE2::PartialMatch(masked, *tb.class_line_re, &g)) {
        names.emplace(view(g));
        return;
    }
    if (RE2::PartialMatch(masked, *tb.import_re, &g)) {
        add_import_names(view(g), names, true);
        return;
    }
    if (RE2::PartialMatch(masked, *tb.from_import_re, &g)) {
        std::string_view list = utf8::trim(view(g));
        while (!list.empty() && (list.front() == '(' || list.front() == ')')) list.remove_prefix(1);
        while (!list.empty() && (list.back() == '(' || list.back() == ')')) list.remove_suffix(1);
        add_from_import_names(list, names, nullptr);
        return;
    }
    for_each_match(*tb.for_target_re, masked, [&](auto, auto grp) { collect_bound_identifiers(view(grp), names); });
    for_each_match(*tb.as_name_re, masked, [&](auto, auto grp) { names.emplace(view(grp)); });
    add_as_tuple_targets(masked, names);
    if (t.starts_with("case ")) add_capture_patterns(t.substr(5), names);
    for_each_match(*tb.walrus_re, masked, [&](auto, auto grp) { names.emplace(view(grp)); });
    for_each_match(*tb.lambda_re, masked, [&](auto, auto grp) {
        // A lambda without parameters has no group to read.
        if (grp.data() == nullptr) return;
        for (auto& n : parse_parameter_names(view(grp))) names.insert(std::move(n));
    });
    if (t.size() >= 7 && t.starts_with("global ")) collect_bound_identifiers(t.substr(7), names);
    else if (t.size() >= 9 && t.starts_with("nonlocal ")) collect_bound_identifiers(t.substr(9), names);
    // A compound statement with its body on the same line ("if x: y = 1"):
    // the body is a statement of its own.
    if (in_table(first_word(t), kTransparentBlocks)) {
        // For "if x: y = 1" the body "y = 1" is bound by itself. The return matters: the
        // assignment step would see "if x" before the colon and bind x, hiding it if it is
        // undefined. The recursion ends because each body is shorter than its statement.
        if (size_t colon = header_colon(t); colon != std::string_view::npos) {
            std::string_view body = utf8::trim(t.substr(colon + 1));
            if (!body.empty()) add_statement_bindings(body, body, names);
            return;
        }
    }
    add_assignment_binding(t, names);
}

// On entry `local` holds the parameters, the function's own name and the names of the enclosing
// functions. It grows statement by statement, so a local binding further down does not count for a
// use above it. The caller keeps the finished set for the inner functions.
void analyse_body(const std::vector<std::string_view>& lines, const FunctionRecord& r,
                  const std::vector<Nested>& nested, NameSet& local, const NameSet& module,
                  std::vector<ScopeFinding>& out) {
    const Tables& tb = tables();
    TripleQuoteState triple;
    // Masked lines of the statement being read; a statement that continues
    // over open brackets is bound as a whole before its uses are judged.
    std::vector<std::pair<size_t, std::string>> pending;
    // Brackets still open over the pending lines.
    int depth = 0;
    // Needs at least one pending line, as it reads the first. It binds, then reports, then empties
    // `pending` and `depth` for the next statement.
    auto flush = [&] {
        std::string joined;
        for (auto& [_, m] : pending) {
            std::string_view piece = utf8::trim(m);
            if (piece.ends_with('\\')) piece.remove_suffix(1);
            if (!joined.empty()) joined.push_back(' ');
            joined += piece;
        }
        // An import statement binds names; the module paths in it are not uses.
        const std::string_view head = utf8::trim(pending.front().second);
        const bool import_statement = head.starts_with("import ") || head.starts_with("from ");
        const bool case_clause = head.starts_with("case ");  // "case _:" is the wildcard, not a name
        // In "[f(y)" followed by "for y in z]" the use comes a line before its binding. Binding
        // from the joined text first makes y known when the first line is judged.
        if (pending.size() > 1) {
            // The first line alone decides def/import forms; the whole statement its other bindings.
            add_statement_bindings(joined, utf8::trim(joined), local);
        }
        bool previous_ends_with_dot = false;
        // Uses are read line by line and not from the joined text, so that each finding keeps its
        // own line.
        for (auto& [j, masked] : pending) {
            if (pending.size() == 1) add_statement_bindings(masked, utf8::trim(masked), local);
            const bool def_line = RE2::PartialMatch(masked, *tb.def_line_re);
            std::string_view m = masked;
            const size_t first_code = m.size() - utf8::trim_start(m).size();
            const bool attribute_continues = previous_ends_with_dot;
            std::string_view end = utf8::trim_end(m);
            if (end.ends_with('\\')) end = utf8::trim_end(end.substr(0, end.size() - 1));
            previous_ends_with_dot = end.ends_with('.');
            if (import_statement) continue;
            for_each_identifier(m, [&](size_t p, size_t q) {
                std::string s(m.substr(p, q - p));
                if (is_builtin(s) || local.contains(s) || module.contains(s) || is_keyword(s)) return;
                // An attribute name; only the object before the dot is judged.
                if (p > 0 && m[p - 1] == '.') return;
                if (case_clause && s == "_") return;
                // "obj. \" then "name" on the next line of one statement.
                if (p == first_code && attribute_continues) return;
                std::string_view rest = utf8::trim_start(m.substr(q));
                // The name of a keyword argument, as in "f(key=value)", or an assignment target.
                // In "key == value" it is still a use.
                if (rest.starts_with('=') && !rest.starts_with("==")) return;
                if (def_line) return;
                // Each use gives its own finding, repeats included. `j` counts from 0, the
                // reported line from 1.
                out.push_back({s, r.name, fmt::format("Undefined symbol `{}` in function `{}`.", s, r.name),
                               fmt::format("Did you mean `self.{}` or is `{}` missing from parameters/imports?", s, s),
                               j + 1});
            });
        }
        pending.clear();
        depth = 0;
    };
    for (size_t j = r.body_start; j < r.body_end; ++j) {
        // Masked before the nested test, even for lines that are then skipped: a string that opens
        // or closes inside a nested function still has to move the state.
        std::string masked = mask_python_line(lines[j], triple);
        auto in_nested = std::find_if(nested.begin(), nested.end(),
                                      [&](const Nested& e) { return e.def_line <= j && j < e.body_end; });
        // An outer nested function stands before the ones inside it, so the search finds the
        // outermost. If g lies in f and h in g, h's def line yields g, and h is not bound in f.
        if (in_nested != nested.end()) {
            if (!pending.empty()) flush();
            if (j == in_nested->def_line) local.insert(in_nested->name);
            continue;
        }
        std::string_view t = utf8::trim(masked);
        // Blank lines count for nothing between statements, but inside an open one they are kept
        // with it.
        if (t.empty() && pending.empty()) continue;
        depth += bracket_balance(masked);
        const bool continues = utf8::trim_end(masked).ends_with('\\');
        pending.emplace_back(j, std::move(masked));
        // The test is for 0 or less, so a surplus closing bracket cannot hold a statement open;
        // flush then sets the depth back to 0.
        if (depth <= 0 && !continues) flush();
    }
    // The body may end with brackets still open; what was read so far is judged all the same.
    if (!pending.empty()) flush();
}

}  // namespace

// Looks at form only, and only at ASCII. Keywords and builtins pass, so callers that mind them
// test for them separately.
bool is_python_identifier(std::string_view s) {
    if (s.empty() || !is_ascii_ident_start(s[0])) return false;
    return std::all_of(s.begin(), s.end(), is_ascii_ident_char);
}

void push_parameter_name(std::string_view piece, std::vector<std::string>& names) {
    std::string_view t = utf8::trim(piece);
    // A lone "*" or "/" divides the kinds of parameters and names none. Otherwise "**kw" gives kw,
    // and "limit: int = 5" is cut at the colon and gives limit.
    if (t.empty() || t == "*" || t == "/") return;
    while (t.starts_with('*')) t.remove_prefix(1);
    size_t cut = t.find_first_of("=:");
    if (cut != std::string_view::npos) t = t.substr(0, cut);
    t = utf8::trim(t);
    if (is_python_identifier(t)) names.emplace_back(t);
}

// Commas inside quotes or brackets do not split, so "a, b=(1, 2), *c" gives a, b and c. Both def
// headers and lambdas come through here.
std::vector<std::string> parse_parameter_names(std::string_view text) {
    std::vector<std::string> names;
    char quote = 0;
    bool escape = false;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (escape) escape = false;
            else if (c == '\\') escape = true;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') {
            if (depth > 0) --depth;
        } else if (c == ',' && depth == 0) {
            push_parameter_name(text.substr(start, i - start), names);
            start = i + 1;
        }
    }
    // No comma follows the last parameter. An empty list ends up here too and adds nothing.
    push_parameter_name(text.substr(start), names);
    return names;
}

// Picks the names out of a target whatever its brackets and stars: "a, (b, *c)" gives a, b and c.
// "self.x" gives nothing, as self counts as a builtin and x follows a dot.
void collect_bound_identifiers(std::string_view text, NameSet& names) {
    for_each_identifier(text, [&](size_t p, size_t q) {
        if (p > 0 && text[p - 1] == '.') return;
        std::string_view s = text.substr(p, q - p);
        if (is_keyword(s) || is_builtin(s)) return;
        names.emplace(s);
    });
}

// Returns the line as code only: strings become blanks together with their prefixes and quotes, a
// comment is cut off, and the expressions in f-string fields stay. From f"{n}!" only n is left, so
// it can be judged as a use. A blanked character gives one blank however many bytes it had.
// `triple` must come from the line before and is left ready for the next.
std::string mask_python_line(std::string_view line, TripleQuoteState& triple) {
    std::string out;
    out.reserve(line.size());
    char single = 0;
    bool single_f = false, escape = false;
    int depth = 0;
    // A string literal inside a replacement field ("{d['k']}") is blanked
    // too: its content is data, not a use.
    char inner = 0;
    // Past the end this gives NUL, which is neither a prefix letter nor a quote, so looking ahead
    // needs no length tests.
    auto at = [&](size_t k) -> char { return k < line.size() ? line[k] : '\0'; };
    auto blank_char = [&](size_t& k) {
        utf8::decode(line, k);
        out.push_back(' ');
    };
    auto copy_char = [&](size_t& k) {
        size_t s = k;
        utf8::decode(line, k);
        out.append(line.substr(s, k - s));
    };
    // Inside a replacement field the expression is kept; its nested string
    // literals, its conversion ("!r") and its format spec (after a top-level
    // ":") are blanked, apart from fields nested in the format specifier.
    int brackets = 0;        // (, [ and { of the expression itself
    int spec_depth = 0;      // field depth whose format spec is being read; 0 for none
    auto field_char = [&](size_t& k) {
        const char c = line[k];
        if (inner) {
            if (c == inner) inner = 0;
            blank_char(k);
            return;
        }
        // Callers come here only at a depth of 1 or more, so a `spec_depth` of 0 never matches.
        const bool in_spec = spec_depth == depth;
        if (c == '}' && (in_spec || brackets == 0)) {
            out.push_back(' ');
            ++k;
            // In "{x:{w}}" the colon sets spec_depth to 1 and the inner "{" makes the depth 2, so
            // w is kept as an expression. The first "}" leaves spec_depth alone and returns to the
            // specifier; the second ends the field and clears it.
            if (spec_depth >= depth) spec_depth = 0;
            --depth;
            return;
        }
        if (in_spec) {
            if (c == '{') {
                ++depth;
                brackets = 0;
            }
            if (c == '{') {
                out.push_back(' ');
                ++k;
            } else {
                blank_char(k);
            }
            return;
        }
        if (c == '\'' || c == '"') {
            inner = c;
            blank_char(k);
            return;
        }
        // While a bracket is open, the colon in "{a[1:2]}" is a slice and not the start of a
        // format spec, and a "}" can close a dict instead of the field.
        if (c == '(' || c == '[' || c == '{') ++brackets;
        else if ((c == ')' || c == ']' || c == '}') && brackets > 0) --brackets;
        else if (brackets == 0 && c == '!' && k + 2 < line.size() && std::string_view("rsa").find(line[k + 1]) != std::string_view::npos &&
                 (line[k + 2] == '}' || line[k + 2] == ':')) {
            // Blanked so that the letter of "!r" is not read as a name. The check of the character
            // after it leaves "!=" alone.
            out += "  ";
            k += 2;
            return;
        } else if (brackets == 0 && c == ':') {
            spec_depth = depth;
            out.push_back(' ');
            ++k;
            return;
        }
        copy_char(k);
    };
    // Outside a field of an f-string: "{{" and "}}" are literal braces, "{" opens a field.
    auto fstring_brace = [&](size_t& k) {
        if (line.substr(k, 2) == "{{" || line.substr(k, 2) == "}}") {
            out += "  ";
            k += 2;
            depth = 0;
            return true;
        }
        if (line[k] != '{') return false;
        out.push_back(' ');
        ++k;
        depth = 1;
        inner = 0;
        brackets = 0;
        spec_depth = 0;
        return true;
    };
    if (triple.continued_quote) {
        // The line before ended with a backslash inside this string, so this one starts within it.
        // The mark is cleared here and set again at the end if the string goes on once more.
        single = triple.continued_quote;
        single_f = triple.continued_fstring;
        triple.continued_quote = 0;
    }
    size_t k = 0;
    while (k < line.size()) {
        const char c = line[k];
        if (triple.delimiter) {
            if (triple.fstring && depth > 0) {
                field_char(k);
            } else if (triple.fstring && fstring_brace(k)) {
            } else if (line.substr(k, 3) == std::string(3, triple.delimiter)) {
                out += "   ";
                k += 3;
                triple = {};
            } else {
                blank_char(k);
            }
            continue;
        }
        if (single) {
            if (escape) {
                // The character after a backslash is blanked unseen, so an escaped quote does not
                // close the string. This suits raw strings too, where such a quote does not end
                // the string either.
                blank_char(k);
                escape = false;
            } else if (c == '\\' && !(single_f && depth > 0)) {
                out.push_back(' ');
                ++k;
                escape = true;
            } else if (single_f && depth > 0) {
                if (!inner && c == single) {
                    // The string ends inside an unfinished field.
                    out.push_back(' ');
                    ++k;
                    single = 0;
                    depth = 0;
                } else {
                    field_char(k);
                }
            } else if (single_f && fstring_brace(k)) {
            } else if (c == single) {
                out.push_back(' ');
                ++k;
                single = 0;
            } else {
                blank_char(k);
            }
            continue;
        }
        // A string prefix of up to three of b, f, r, u in either case.
        size_t n = 0;
        bool f = false;
        while (n < 3) {
            char p = at(k + n);
            char lower = static_cast<char>(p | 0x20);
            if (lower != 'b' && lower != 'f' && lower != 'r' && lower != 'u') break;
            f = f || lower == 'f';
            ++n;
        }
        // The letters are a prefix only if a quote follows. For rb"x" n is 2 and q is the quote;
        // for the name buf n is 3, q is something else, and the first letter is copied as code.
        const char q = at(k + n);
        // Tested before the single quote, or three quotes would read as an empty string and the
        // start of another.
        if ((q == '"' || q == '\'') && at(k + n + 1) == q && at(k + n + 2) == q) {
            out.append(n + 3, ' ');
            k += n + 3;
            triple = {q, f};
            depth = 0;
            continue;
        }
        if (q == '"' || q == '\'') {
            out.append(n + 1, ' ');
            k += n + 1;
            single = q;
            single_f = f;
            depth = 0;
            continue;
        }
        // Reached only outside strings, so this "#" starts a comment. The masked line may thus be
        // shorter than the original.
        if (c == '#') break;
        copy_char(k);
    }
    // `escape` is still set only when a backslash was the last character of an open string. Any
    // other unclosed single-quoted string ends with its line.
    if (single && escape) {
        triple.continued_quote = single;
        triple.continued_fstring = single_f;
    }
    return out;
}

std::vector<ScopeFinding> scan_python_scope(std::string_view source) {
    const std::vector<std::string_view> lines = text::split_lines(source);
    const std::vector<MaskedLine> masked = mask_all_lines(lines);
    const ModuleNames module = module_names(source, masked);
    const std::vector<FunctionRecord> records = discover_functions(lines, masked);

    // A function whose body may still hold later ones, with all the names its walk gathered.
    struct Enclosing {
        NameSet names;
        size_t indent;
        size_t body_end;
    };
    std::vector<Enclosing> stack;
    std::vector<ScopeFinding> out;
    for (size_t ri = 0; ri < records.size(); ++ri) {
        const FunctionRecord& r = records[ri];
        while (!stack.empty() && !(stack.back().body_end > r.def_line && stack.back().indent < r.indent)) {
            stack.pop_back();
        }
        std::vector<Nested> nested;
        // Records are in source order, so the search can stop at the first def past this body.
        for (size_t k = ri + 1; k < records.size() && records[k].def_line < r.body_end; ++k) {
            if (records[k].indent > r.indent) nested.push_back({records[k].def_line, records[k].body_end, records[k].name});
        }
        NameSet local(r.params.begin(), r.params.end());
        // Lets a method or nested function name itself, as a recursive call does.
        local.insert(r.name);
        for (const auto& e : stack) local.insert(e.names.begin(), e.names.end());
        analyse_body(lines, r, nested, local, module.names, out);
        // Pushed after the walk, so an inner function also sees names its encloser binds below the
        // inner def, as it would when called later.
        stack.push_back({std::move(local), r.indent, r.body_end});
    }
    // A star import, or a module that writes its own namespace through
    // globals(), may bind any name: nothing in the file can be judged unbound.
    const bool dynamic_namespace = source.find("globals()[") != std::string_view::npos ||
                                   source.find("globals().update(") != std::string_view::npos ||
                                   source.find("globals().setdefault(") != std::string_view::npos;
    if (module.star_import || module.writes_globals || dynamic_namespace) out.clear();
    return out;
}

}  // namespace brenwick::verifier
