/*
 * Checks the lexical structure of source text without parsing it: brackets must pair up, literals
 * and comments must close, and nesting must stay within a limit. A state machine consumes the text
 * from left to right, keeps a stack of open brackets, and stops at the first failure. Template
 * interpolations and JSX expressions return to code and remember the stack length at which their
 * closing brace ends them. Text in which markup was read and that failed gets a second scan
 * without markup. The free functions at the end settle ambiguous openers from nearby bytes.
 */
#include "verifier/structure.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace brenwick::verifier {

namespace {

bool is_ident_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_letter_or_underscore(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_line_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// The nearest byte before `p` that is not line white space, looking back no
// further than `lo`; npos when there is none.
size_t previous_significant(std::string_view text, size_t p, size_t lo) {
    while (p > lo) {
        --p;
        if (!is_line_space(text[p])) return p;
    }
    return std::string_view::npos;
}

// The identifier that ends at byte `last`, not reaching before `lo`.
std::string_view identifier_ending_at(std::string_view text, size_t last, size_t lo) {
    // The byte at `last` is taken unchecked, so callers first make sure that it is an identifier
    // byte.
    size_t start = last;
    while (start > lo && is_ident_byte(text[start - 1])) --start;
    return text.substr(start, last + 1 - start);
}

constexpr size_t kMaxRegexLiteralBytes = 4096;

// After one of these words an expression begins, so a "/" opens a regex literal; after another
// word, as in `a / b`, it divides.
constexpr std::string_view kRegexKeywords[] = {"do",    "of",    "in",    "void",   "else",   "case",   "await",
                                               "yield", "throw", "typeof", "return", "delete", "instanceof"};

// Tells whether a quote on the same line, within 160 bytes of `e`, closes a string opened earlier.
// A quote after a name byte or closing bracket, or with no letter behind it, closes. One that
// starts a word, as in `, 'b>`, is taken for another lifetime and skipped, unless a quote ends
// that word too.
bool closing_quote_follows(std::string_view text, size_t e) {
    const size_t lim = std::min(text.size(), e + 160);
    size_t k = e;
    while (k < lim) {
        const char c = text[k];
        if (c == '\\') {
            k += 2;
            continue;
        }
        if (c == '\n') return false;
        if (c == '\'') {
            if (k > 0 && (is_ident_byte(text[k - 1]) || one_of(text[k - 1], ")]}"))) return true;
            if (k + 1 >= lim || !is_letter_or_underscore(text[k + 1])) return true;
            size_t j = k + 1;
            while (j < lim && is_ident_byte(text[j])) ++j;
            if (j >= lim) return false;
            if (text[j] == '\'') return true;
            k = j;
            continue;
        }
        ++k;
    }
    return false;
}

enum class State {
    Code,
    Single,
    Double,
    TripleSingle,
    TripleDouble,
    Template,
    Raw,
    Verbatim,
    Regex,
    LineComment,
    BlockComment,
    JsxTag,
    JsxText,
    JsxAttribute,
};

// Where a JSX element may begin: after an operator or opening punctuation,
// after "=>", "return" or "yield", or at the start of the text, and before a
// tag name or the ">" of a fragment.
bool jsx_element_start(std::string_view text, size_t p) {
    if (p + 1 >= text.size() || !(is_ascii_letter(text[p + 1]) || text[p + 1] == '>')) return false;
    const size_t lo = p >= 120 ? p - 120 : 0;
    const size_t b = previous_significant(text, p, lo);
    // With `lo` at 0 the text holds just white space before `p`, so an element may start;
    // otherwise the window was blank and what precedes it is unknown.
    if (b == std::string_view::npos) return lo == 0;
    const char c = text[b];
    // A ">" counts as part of "=>" and a "=" when it is no comparison. After other words, as in `a
    // < b` or `Array<T>`, the "<" is an operator or a generic.
    if (c == '>') return b > 0 && text[b - 1] == '=';
    if (c == '=') return !(b > 0 && one_of(text[b - 1], "=!<>"));
    if (one_of(c, "(,:?{}[;&|!")) return true;
    if (is_ident_byte(c)) {
        auto word = identifier_ending_at(text, b, lo);
        return word == "return" || word == "yield";
    }
    return false;
}

struct Bracket {
    char open;
    size_t offset;
};

struct Pending {
    size_t bracket_len;  // bracket-stack length before the '{' was pushed
    State resume;        // the state the closing '}' returns to
};

char matching_open(char close) { return close == ')' ? '(' : close == ']' ? '[' : '{'; }

// Serves for one run. step() hands the current byte to the handler of the current state, and the
// handler moves `pos_`, changes the state or sets `result_`, which ends the run.
class Scanner {
public:
    // Options and text are held by reference and view, so both must outlive the scanner.
    Scanner(const ValidateOptions& o, std::string_view s, bool jsx) : opt_(o), text_(s), jsx_(jsx) {
        brackets_.reserve(64);
    }

    AstValidation run() {
        const size_t n = text_.size();
        while (pos_ < n && !result_) step();
        if (result_) return *result_;
        switch (state_) {
            case State::Single:
            case State::Double:
            case State::Regex:
            case State::JsxAttribute: return fail("Unterminated string literal");
            case State::TripleSingle:
            case State::TripleDouble:
            case State::Template:
            case State::Raw:
            case State::Verbatim: return fail("Unterminated multi-line string literal");
            case State::BlockComment: return fail("Unterminated block comment");
            case State::JsxTag:
            // These two states exist only while an element is open, so `jsx_trees_` has a last
            // entry here.
            case State::JsxText: return fail(fmt::format("Unclosed JSX element opened at byte {}", jsx_trees_.back().offset));
            case State::Code:
            case State::LineComment: break;
        }
        // An interpolation or JSX expression cut off by the end of the text shows up here, since
        // its "{" is on the stack like other brackets.
        if (!brackets_.empty()) {
            const auto& top = brackets_.back();
            return fail(fmt::format("Unclosed delimiter '{}' opened at byte {}", top.open, top.offset));
        }
        AstValidation ok;
        ok.ast_nodes = nodes_;
        ok.max_depth = deepest_;
        return ok;
    }

    bool entered_jsx() const { return entered_jsx_; }

private:
    // One outermost element in code together with what it holds. `open_elements` counts start tags
    // still waiting for an end tag; tag names are not compared.
    struct JsxTree {
        size_t offset;
        uint32_t open_elements = 0;
    };

    const ValidateOptions& opt_;
    std::string_view text_;
    bool jsx_;
    bool entered_jsx_ = false;
    size_t pos_ = 0;
    State state_ = State::Code;
    std::vector<Bracket> brackets_;
    // Stack lengths from before the "{" of each open "${" was pushed; close_bracket compares
    // against the last one.
    std::vector<size_t> interpolations_;
    std::vector<Pending> jsx_expressions_;
    std::vector<JsxTree> jsx_trees_;
    bool jsx_closing_tag_ = false;
    char quote_ = 0;
    size_t raw_hashes_ = 0;
    bool regex_class_ = false;
    // `depth_` follows the size of the bracket stack while the scan succeeds, and `deepest_` is
    // its peak within the limit.
    uint32_t depth_ = 0, deepest_ = 0, nodes_ = 0;
    std::optional<AstValidation> result_;

    uint32_t mode() const { return opt_.mode; }
    char at(size_t k) const { return k < text_.size() ? text_[k] : '\0'; }

    // Builds the failure with the counts reached so far but does not stop the scan; a handler has
    // to store it in `result_` for that.
    AstValidation fail(std::string message, uint32_t status = 1) {
        AstValidation r;
        r.valid = false;
        r.status = status;
        r.message = std::move(message);
        r.ast_nodes = nodes_;
        r.max_depth = deepest_;
        return r;
    }

    // Pushes an opening bracket; false when the depth limit broke.
    bool open_bracket(char c, size_t offset) {
        brackets_.push_back({c, offset});
        ++depth_;
        // `deepest_` is not yet raised at this point, so `max_depth` is set by hand. With a limit
        // of 2, "(((" fails at the third bracket and reports a depth of 3.
        if (depth_ > opt_.max_depth) {
            auto r = fail(fmt::format("AST depth limit exceeded: depth {} > max allowed {}", depth_, opt_.max_depth), 4);
            r.max_depth = depth_;
            result_ = std::move(r);
            return false;
        }
        deepest_ = std::max(deepest_, depth_);
        ++nodes_;
        return true;
    }

    void close_bracket(char c) {
        ++nodes_;
        if (brackets_.empty()) {
            result_ = fail(fmt::format("Unexpected closing '{}' at byte {}", c, pos_));
            return;
        }
        const Bracket top = brackets_.back();
        brackets_.pop_back();
        if (top.open != matching_open(c)) {
            result_ = fail(fmt::format("Mismatched closing '{}' at byte {}, expected '{}' opened at {}", c, pos_,
                                       top.open, top.offset));
            return;
        }
        if (depth_ > 0) --depth_;
        ++pos_;
        if (c != '}') return;
        // The "{" has been popped, so the size equals the recorded length when this brace closes
        // the "${". In "f(`${ {a: 1} }`)" the "${" records 1 and raises the stack to 2. The inner
        // object goes to 3 and back to 2, which is no match; the last brace gives 1 and the
        // template goes on. Open records cannot share a length, because a push follows each
        // record.
        if (mode() == 1 && !interpolations_.empty() && interpolations_.back() == brackets_.size()) {
            interpolations_.pop_back();
            state_ = State::Template;
        } else if (!jsx_expressions_.empty() && jsx_expressions_.back().bracket_len == brackets_.size()) {
            state_ = jsx_expressions_.back().resume;
            jsx_expressions_.pop_back();
        }
    }

    void step() {
        switch (state_) {
            case State::Code: return code();
            case State::Single: return single_quoted();
            case State::Double: return double_quoted();
            case State::TripleSingle:
            case State::TripleDouble: return triple_quoted();
            case State::Template: return template_literal();
            case State::Raw: return raw_string();
            case State::Verbatim: return verbatim_string();
            case State::Regex: return regex_literal();
            case State::LineComment:
                if (text_[pos_] == '\n') state_ = State::Code;
                ++pos_;
                return;
            case State::BlockComment:
                if (text_[pos_] == '*' && at(pos_ + 1) == '/') {
                    state_ = State::Code;
                    pos_ += 2;
                } else {
                    ++pos_;
                }
                return;
            case State::JsxTag: return jsx_tag();
            case State::JsxText: return jsx_text();
            case State::JsxAttribute:
                if (text_[pos_] == quote_) state_ = State::JsxTag;
                ++pos_;
                return;
        }
    }

    void code() {
        const char c = text_[pos_];
        if (mode() != 0 && c == '/' && at(pos_ + 1) == '*') {
            state_ = State::BlockComment;
            pos_ += 2;
            return;
        }
        if (mode() != 0 && c == '/' && at(pos_ + 1) == '/') {
            state_ = State::LineComment;
            pos_ += 2;
            return;
        }
        if (mode() == 1) {
            // Regex literals, raw strings and markup come before the operator and word branches,
            // which would otherwise consume the "/", the prefix letter or the "<" and leave the
            // rest to be read as code.
            if (is_regex_literal_start(text_, pos_)) {
                ++nodes_;
                regex_class_ = false;
                state_ = State::Regex;
                ++pos_;
                return;
            }
            if (auto raw = raw_string_prefix(text_, pos_)) {
                ++nodes_;
                raw_hashes_ = raw->hashes;
                state_ = State::Raw;
                pos_ += raw->length;
                return;
            }
            if (jsx_ && c == '<' && jsx_element_start(text_, pos_)) {
                ++nodes_;
                entered_jsx_ = true;
                jsx_trees_.push_back({pos_});
                jsx_closing_tag_ = false;
                state_ = State::JsxTag;
                ++pos_;
                return;
            }
        }
        if (mode() == 3 && c == '@') {
            if (at(pos_ + 1) == '"') {
                ++nodes_;
                state_ = State::Verbatim;
                pos_ += 2;
            } else {
                ++pos_;
            }
            return;
        }
        if (mode() == 0 && c == '#') {
            state_ = State::LineComment;
            ++pos_;
            return;
        }
        // Counted byte by byte, so `a == b` makes four nodes: two names and two "=".
        if (one_of(c, "!%&*+,-/:;<=>^|")) {
            ++nodes_;
            ++pos_;
            return;
        }
        if (c == '(' || c == '[' || c == '{') {
            if (open_bracket(c, pos_)) ++pos_;
            return;
        }
        if (c == ')' || c == ']' || c == '}') return close_bracket(c);
        if (is_letter_or_underscore(c)) {
            while (pos_ < text_.size() && is_ident_byte(text_[pos_])) ++pos_;
            ++nodes_;
            return;
        }
        if (is_digit(c)) {
            while (pos_ < text_.size() && (is_ident_byte(text_[pos_]) || text_[pos_] == '.')) ++pos_;
            ++nodes_;
            return;
        }
        if (c == '"') {
            ++nodes_;
            if (mode() == 0 && at(pos_ + 1) == '"' && at(pos_ + 2) == '"') {
                state_ = State::TripleDouble;
                pos_ += 3;
            } else {
                state_ = State::Double;
                ++pos_;
            }
            return;
        }
        if (c == '\'') {
            ++nodes_;
            if (mode() == 0) {
                if (at(pos_ + 1) == '\'' && at(pos_ + 2) == '\'') {
                    state_ = State::TripleSingle;
                    pos_ += 3;
                } else {
                    state_ = State::Single;
                    ++pos_;
                }
                return;
            }
            // A lifetime stays in code. Taken for a quote, `'a` would open a string and fail at
            // the next line break.
            if (size_t len = lifetime_token_len(text_, pos_); len > 0) {
                pos_ += len;
            } else {
                state_ = State::Single;
                ++pos_;
            }
            return;
        }
        if (c == '`' && mode() != 0) {
            ++nodes_;
            state_ = State::Template;
            ++pos_;
            return;
        }
        // White space and bytes such as "." and "?" are passed over without counting as nodes.
        ++pos_;
    }

    void single_quoted() {
        const char c = text_[pos_];
        if (c == '\'') {
            state_ = State::Code;
            ++pos_;
        } else if (c == '\n') {
            result_ = fail(fmt::format("Unterminated single quote string literal at line break (byte {})", pos_));
        } else if (c == '\\') {
            pos_ += 2;
        } else {
            ++pos_;
        }
    }

    void double_quoted() {
        const char c = text_[pos_];
        if (c == '"') {
            state_ = State::Code;
            ++pos_;
        } else if (c == '\\') {
            pos_ += 2;
        } else if (c == '\n' && mode() == 0) {
            result_ = fail(fmt::format("Unterminated double quote string literal at line break (byte {})", pos_));
        } else {
            ++pos_;
        }
    }

    void triple_quoted() {
        const char q = state_ == State::TripleSingle ? '\'' : '"';
        const char c = text_[pos_];
        if (c == '\\') {
            pos_ += 2;
        } else if (c == q && at(pos_ + 1) == q && at(pos_ + 2) == q) {
            state_ = State::Code;
            pos_ += 3;
        } else {
            ++pos_;
        }
    }

    void template_literal() {
        const char c = text_[pos_];
        if (mode() == 2) {
            if (c == '`') state_ = State::Code;
            ++pos_;
            return;
        }
        if (c == '\\') {
            pos_ += 2;
        } else if (c == '$' && at(pos_ + 1) == '{') {
            // The length must be recorded before open_bracket pushes the brace, or close_bracket
            // would not recognise the matching "}". The reported offset is that of the "{", one
            // after the "$".
            interpolations_.push_back(brackets_.size());
            if (!open_bracket('{', pos_ + 1)) return;
            state_ = State::Code;
            pos_ += 2;
        } else {
            if (c == '`') state_ = State::Code;
            ++pos_;
        }
    }

    void raw_string() {
        // The bound keeps the compared hashes inside the text. With two hashes, a quote followed
        // by a single "#" is still content.
        if (text_[pos_] == '"' && pos_ + raw_hashes_ < text_.size() &&
            std::all_of(text_.begin() + pos_ + 1, text_.begin() + pos_ + 1 + raw_hashes_,
                        [](char h) { return h == '#'; })) {
            state_ = State::Code;
            pos_ += 1 + raw_hashes_;
            return;
        }
        ++pos_;
    }

    void verbatim_string() {
        if (text_[pos_] == '"') {
            if (at(pos_ + 1) == '"') {
                pos_ += 2;
                return;
            }
            state_ = State::Code;
        }
        ++pos_;
    }

    void regex_literal() {
        switch (regex_literal_step(text_, pos_, regex_class_)) {
            case RegexLiteralStep::Continue: return;
            // A literal that does not close on its line is no error: the line break has been
            // consumed and scanning goes on as code.
            case RegexLiteralStep::LineEnd: state_ = State::Code; return;
            case RegexLiteralStep::Closed:
                pos_ = after_regex_flags(text_, pos_);
                regex_class_ = false;
                state_ = State::Code;
                return;
        }
    }

    // An expression container "{...}" inside markup: code until its brace closes.
    void open_jsx_expression(State resume) {
        // Recorded before the push, as for interpolations, so that the closing brace finds the
        // same stack length.
        jsx_expressions_.push_back({brackets_.size(), resume});
        if (!open_bracket('{', pos_)) return;
        state_ = State::Code;
        ++pos_;
    }

    void end_jsx_element_markup() {
        // Back to the code the outermost element stands in, or on with the
        // text of the element that holds this one.
        if (jsx_trees_.back().open_elements == 0) {
            // In `<a><br/></a>` the count is 1 after `<a>`, stays 1 at `<br/>`, and falls to 0 at
            // `</a>`, which drops the tree. A lone `<br/>` gets here with 0 at once.
            jsx_trees_.pop_back();
            state_ = State::Code;
        } else {
            state_ = State::JsxText;
        }
    }

    void jsx_tag() {
        const char c = text_[pos_];
        if (c == '"' || c == '\'') {
            quote_ = c;
            state_ = State::JsxAttribute;
            ++pos_;
        } else if (c == '{') {
            // Attribute values in braces are read as code, so the ">" of `onClick={() => x}` does
            // not end the tag.
            open_jsx_expression(State::JsxTag);
        } else if (c == '/' && at(pos_ + 1) == '>') {
            pos_ += 2;
            end_jsx_element_markup();
        } else if (c == '>') {
            ++pos_;
            auto& tree = jsx_trees_.back();
            if (jsx_closing_tag_) {
                // The test keeps the unsigned count from wrapping below zero.
                if (tree.open_elements > 0) --tree.open_elements;
                end_jsx_element_markup();
            } else {
                ++tree.open_elements;
                state_ = State::JsxText;
            }
        } else {
            ++pos_;
        }
    }

    void jsx_text() {
        // Text between tags is prose: the apostrophe in "don't" opens no string and a ")" closes
        // nothing. Only "<" and "{" matter.
        const char c = text_[pos_];
        if (c == '<') {
            ++nodes_;
            jsx_closing_tag_ = at(pos_ + 1) == '/';
            pos_ += jsx_closing_tag_ ? 2 : 1;
            state_ = State::JsxTag;
        } else if (c == '{') {
            open_jsx_expression(State::JsxText);
        } else {
            ++pos_;
        }
    }
};

}  // namespace

AstValidation validate_ast(const ValidateOptions& options, std::string_view source) {
    Scanner with_markup(options, source, true);
    AstValidation first = with_markup.run();
    // Without markup in the first run, a second run would take the same path and give the same
    // result. When both runs fail, the first failure is reported.
    if (first.valid || !with_markup.entered_jsx()) return first;
    // A "<" read as markup may have been a type assertion or a generic arrow
    // of plain TypeScript: the text is sound when it scans without markup.
    Scanner without_markup(options, source, false);
    AstValidation second = without_markup.run();
    return second.valid ? second : first;
}

// Decides between a regex literal and a division in two steps: the significant byte before the "/"
// must allow an expression to start, and a closing "/" must follow on the same line. With nothing
// but white space in the 120 bytes before, the first step passes.
bool is_regex_literal_start(std::string_view text, size_t p) {
    const size_t n = text.size();
    if (p >= n || text[p] != '/') return false;
    if (p + 1 < n && (text[p + 1] == '*' || text[p + 1] == '/')) return false;
    const bool last = p + 1 == n;
    const size_t lo = p >= 120 ? p - 120 : 0;
    const size_t b = previous_significant(text, p, lo);
    if (b != std::string_view::npos) {
        const char c = text[b];
        // A value ends here, so the "/" divides: `f(x) / 2`, `a[0] / 2`, `10 / 2`. The next test
        // does the same for `i++ / 2`, where the doubled sign is a postfix operator.
        if (c == ')' || c == ']' || is_digit(c)) return false;
        if ((c == '+' || c == '-') && b > 0 && text[b - 1] == c) return false;
        if (is_letter_or_underscore(c)) {
            auto word = identifier_ending_at(text, b, lo);
            if (std::find(std::begin(kRegexKeywords), std::end(kRegexKeywords), word) == std::end(kRegexKeywords))
                return false;
        }
    }
    if (last) return false;
    // A literal runs at most this far: the look-ahead from every '/' stays
    // bounded, so a long line full of slashes cannot make the scan quadratic.
    const size_t end = std::min(n, p + 1 + kMaxRegexLiteralBytes);
    for (size_t k = p + 1; k < end; ++k) {
        const char c = text[k];
        if (c == '\n' || c == '\r') return false;
        if (c == '\\') {
            // An escape needs a byte after the escaped one, because the closing "/" still has to
            // come.
            if (k + 2 < n && text[k + 1] != '\n') {
                ++k;
                continue;
            }
            return false;
        }
        if (c == '[') {
            // A class runs to its ']', and may hold '/'.
            size_t j = k + 1;
            for (; j < end; ++j) {
                if (text[j] == '\n' || text[j] == '\r') return false;
                if (text[j] == '\\') {
                    if (j + 2 < n && j + 1 < end && text[j + 1] != '\n') {
                        ++j;
                        continue;
                    }
                    return false;
                }
                if (text[j] == ']') break;
            }
            if (j >= end) return false;
            // Continues behind the class: in `/[/]+/` the slash between the brackets is passed
            // over and the last one closes.
            k = j;
            continue;
        }
        if (c == '/') return k > p + 1;
    }
    return false;
}

std::optional<RawStringPrefix> raw_string_prefix(std::string_view text, size_t p) {
    if (p >= text.size()) return std::nullopt;
    // After a name byte the letter is the end of a word, as in `bar"x"`, and no prefix.
    if (p > 0 && is_ident_byte(text[p - 1])) return std::nullopt;
    size_t k = p;
    if (text[k] == 'r') {
        k += 1;
    } else if ((text[k] == 'b' || text[k] == 'c') && k + 1 < text.size() && text[k + 1] == 'r') {
        k += 2;
    } else {
        return std::nullopt;
    }
    size_t hashes = 0;
    while (k < text.size() && text[k] == '#') {
        ++hashes;
        ++k;
    }
    // Without a quote after the hashes this is no string: `r#type` stays an ordinary word.
    if (k >= text.size() || text[k] != '"') return std::nullopt;
    // The length runs through the opening quote: `br##"` gives length 5 and 2 hashes.
    return RawStringPrefix{k + 1 - p, hashes};
}

// Advances through a regex literal one byte or escape at a time. Callers set `in_class` to false
// before the first step and pass the same variable each time, since a "/" inside "[...]" does not
// close. On Closed `pos` stays on the slash, so the caller can cut the pattern there; the other
// results move it on.
RegexLiteralStep regex_literal_step(std::string_view text, size_t& pos, bool& in_class) {
    const char c = text[pos];
    if (c == '\\') {
        pos += 2;
    } else if (c == '[') {
        in_class = true;
        ++pos;
    } else if (c == ']') {
        in_class = false;
        ++pos;
    } else if (c == '\n') {
        ++pos;
        return RegexLiteralStep::LineEnd;
    } else if (c == '/' && !in_class) {
        return RegexLiteralStep::Closed;
    } else {
        ++pos;
    }
    return RegexLiteralStep::Continue;
}

size_t after_regex_flags(std::string_view text, size_t slash) {
    size_t pos = slash + 1;
    while (pos < text.size() && is_ascii_letter(text[pos])) ++pos;
    return pos;
}

bool keyword_at(std::string_view text, size_t offset, std::string_view word) {
    // The offset test comes first because `substr` throws past the end. The neighbours are checked
    // so that "for" is not found in "format".
    if (offset > text.size() || text.substr(offset).substr(0, word.size()) != word) return false;
    if (offset > 0 && is_ident_byte(text[offset - 1])) return false;
    const size_t end = offset + word.size();
    return end >= text.size() || !is_ident_byte(text[end]);
}

bool contains_word(std::string_view text, std::initializer_list<std::string_view> words) {
    size_t k = 0;
    while (k < text.size()) {
        if (!is_letter_or_underscore(text[k])) {
            ++k;
            continue;
        }
        size_t start = k;
        while (k < text.size() && is_ident_byte(text[k])) ++k;
        std::string_view w = text.substr(start, k - start);
        // Whole words are compared, so "implicit" does not count as "impl".
        if (std::find(words.begin(), words.end(), w) != words.end()) return true;
    }
    return false;
}

bool has_open_generic(std::string_view text) {
    if (text.size() < 2) return false;
    int level = 0;
    for (size_t i = 1; i < text.size(); ++i) {
        // A "<" counts when it directly follows a name or ":", so `a < b` opens nothing. "fn f<'a,
        // " ends at level 1 and is open; "Vec<u8> " returns to 0.
        if (text[i] == '<' && (is_ident_byte(text[i - 1]) || text[i - 1] == ':')) ++level;
        else if (text[i] == '>' && level > 0) --level;
    }
    return level > 0;
}

// Returns the token's length with its quote, 2 for `'a`, when the quote at `s` starts a lifetime
// or loop label, and 0 when it opens a literal. Clear cases come first: `'a'` is a literal, while
// `&'a` and `break 'outer` are tokens. The remaining cases weigh the neighbouring bytes and the
// statement so far.
size_t lifetime_token_len(std::string_view text, size_t s) {
    const size_t n = text.size();
    if (s + 1 >= n || !is_letter_or_underscore(text[s + 1])) return 0;
    size_t e = s + 1;
    while (e < n && is_ident_byte(text[e])) ++e;
    if (e < n && text[e] == '\'') return 0;
    const size_t token = e - s;

    const size_t lo = s >= 160 ? s - 160 : 0;
    const size_t pb = previous_significant(text, s, lo);
    const bool has_p = pb != std::string_view::npos;
    const char p = has_p ? text[pb] : '\0';
    std::string_view w;
    if (has_p && is_ident_byte(p)) w = identifier_ending_at(text, pb, lo);
    if (w == "break" || w == "continue" || (has_p && p == '&')) return token;

    const size_t hi = std::min(n, e + 64);
    size_t npos_ = e;
    while (npos_ < hi && is_line_space(text[npos_])) ++npos_;
    const bool has_n = npos_ < hi;
    const char nb = has_n ? text[npos_] : '\0';

    // A single colon after the word marks a label, as in `'outer: loop {`, or a bound, as in `<'a:
    // 'b>`. A "::" does not count.
    if (e < n && text[e] == ':' && !(e + 1 < n && text[e + 1] == ':')) {
        const size_t hi2 = std::min(n, e + 32);
        size_t f = e + 1;
        while (f < hi2 && is_line_space(text[f])) ++f;
        if (f < hi2 && (text[f] == '{' || keyword_at(text, f, "loop") || keyword_at(text, f, "while") ||
                        keyword_at(text, f, "for")))
            return token;
        if ((has_p && p == '<') || w == "where") return token;
    }
    if (!has_p) return 0;

    // A lifetime can also follow "+", ":", "," or "<", but the next significant byte must then fit
    // a bound or parameter list. After other bytes the quote opens a literal.
    if (p == '+' || p == ':') {
        if (!(has_n && (one_of(nb, ")+,;=>{") || keyword_at(text, npos_, "where")))) return 0;
    } else if (p == ',' || p == '<') {
        if (!(has_n && one_of(nb, "+,:>"))) return 0;
    } else {
        return 0;
    }

    // The segment is the part of the current statement before the quote, cut at the last ";" or
    // brace and at the window's edge.
    size_t from = lo;
    for (size_t k = s; k > lo;) {
        --k;
        if (text[k] == ';' || text[k] == '{' || text[k] == '}') {
            from = k + 1;
            break;
        }
    }
    const std::string_view seg = text.substr(from, s - from);
    // After a comma with neither an open generic nor a `where`, the quote is an ordinary argument,
    // as in `f(x, 'abc, d')`.
    if (p == ',' && !has_open_generic(seg) && !contains_word(seg, {"where"})) return 0;
    if (seg.find("::") != std::string_view::npos || seg.find("->") != std::string_view::npos) return token;
    if (has_open_generic(seg)) return token;
    if (contains_word(seg, {"fn", "impl", "struct", "enum", "trait", "type", "where", "dyn", "pub", "for"}))
        return token;
    // The segment gave no sign of a type, so a closing quote on the same line decides for a
    // string. In `{a: 'x, y'}` the ":" before and the "," after `'x` would fit a lifetime, but the
    // quote after y closes, and the result is 0.
    if (!has_n || closing_quote_follows(text, e)) return 0;
    if (p == '+') return one_of(nb, ")+,;>{") ? token : 0;
    if (p == ',' || p == '<') return one_of(nb, "+,:>") ? token : 0;
    // After ":" the choice is narrower than before: a following "," or ")" no longer suffices, so
    // `k: 'x,` gives 0.
    return (nb == '>' || nb == '+') ? token : 0;
}

}  // namespace brenwick::verifier
