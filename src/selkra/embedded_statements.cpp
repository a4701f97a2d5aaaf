// The embedded engine's source form and statement executor.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "selkra/embedded.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::selkra {
namespace {

// Words that never start an assignment when followed by "=".
constexpr std::array<std::string_view, 28> kReservedWords = {
    "if",   "in",   "fn",    "or",    "go",    "rpt",   "for",    "ask",    "use",    "and",
    "not",  "try",  "elif",  "else",  "func",  "true",  "null",   "print",  "false",  "break",
    "catch", "agent", "while", "fungsi", "return", "assert", "sandbox", "continue",
};

// The comparison is of whole words and is case-sensitive, so neither `iffy` nor `If` counts as
// reserved. rewrite_statement relies on this to leave text such as `print = 1` as it stands.
bool is_reserved(std::string_view word) {
    for (auto w : kReservedWords)
        if (w == word) return true;
    return false;
}

// Leading white space, as written.
std::string_view indentation_of(std::string_view line) {
    // Trimming only the front makes the difference of the two sizes the byte length of the
    // indentation. A tab therefore counts as one, the same as a blank.
    return line.substr(0, line.size() - utf8::trim_start(line).size());
}

// Turns an assignment into the `name: value` form that execute_lines recognises and gives any
// other statement back as it came. `let x = 5` loses `let `, yields the identifier `x`, finds a
// single `=` and becomes `x: 5`. `total += 1` stays, because the character after the identifier is
// `+`.
std::string rewrite_statement(std::string_view indent, std::string_view stmt) {
    // The first match wins, so `let mut ` must stand before `let `. Otherwise `let mut x = 1`
    // would leave `mut x = 1`, where `mut` is not followed by `=`, and the statement would not be
    // rewritten.
    static constexpr std::array<std::string_view, 4> kDeclarations = {"let mut ", "let ", "var ", "const "};
    std::string_view rest = stmt;
    for (auto d : kDeclarations) {
        if (stmt.starts_with(d)) {
            rest = stmt.substr(d.size());
            break;
        }
    }
    rest = utf8::trim_start(rest);
    std::size_t n = 0;
    while (n < rest.size() && is_identifier_char(rest[n])) ++n;
    std::string_view ident = rest.substr(0, n);
    if (!ident.empty() && !is_reserved(ident)) {
        std::string_view after = utf8::trim_start(rest.substr(n));
        // A second `=` means a comparison: `x == 5` has to stay an expression instead of becoming
        // an assignment to x. The size test covers an `=` that is the last character.
        if (!after.empty() && after[0] == '=' && (after.size() < 2 || after[1] != '=')) {
            return fmt::format("{}{}: {}", indent, ident, utf8::trim_start(after.substr(1)));
        }
    }
    // This returns the whole statement, not `rest`, so a declaration word that led to no rewrite
    // is kept.
    return fmt::format("{}{}", indent, stmt);
}

// "if", "while", "assert", ...: the keyword followed by a blank or "(".
bool starts_with_keyword(std::string_view t, std::string_view kw) {
    // Equal sizes are ruled out first so that the character after the keyword exists. That
    // character then separates `if x` and `if(x)` from a name such as `iffy`.
    if (!t.starts_with(kw) || t.size() == kw.size()) return false;
    const char c = t[kw.size()];
    return c == ' ' || c == '(';
}

// The keyword alone, or followed by a blank or "(".
bool is_keyword_form(std::string_view t, std::string_view kw) { return t == kw || starts_with_keyword(t, kw); }

// A condition or count: trailing "{" then trailing ":" removed, trimmed.
std::string_view header_operand(std::string_view rest) {
    while (!rest.empty() && rest.back() == '{') rest.remove_suffix(1);
    while (!rest.empty() && rest.back() == ':') rest.remove_suffix(1);
    return utf8::trim(rest);
}

// `} else {` becomes `else {`, and a line of closing braces alone becomes empty. block_extent and
// run_conditional use this to tell whether a closing line also carries another branch.
std::string_view strip_leading_braces(std::string_view t) {
    while (!t.empty() && t.front() == '}') t.remove_prefix(1);
    return utf8::trim(t);
}


using ExecResult = ScriptResult<std::optional<ScriptValue>>;

}  // namespace

// ---- module import policy, shared with the script scan --------------------------

std::string_view use_statement_segment(std::string_view rest) {
    while (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);
    const std::string_view path = utf8::trim(rest);
    // `fs::read` is cut at its first colon and gives `fs`, the name that module_import_violation
    // compares.
    const std::size_t cut = path.find_first_of(":./");
    return cut == std::string_view::npos ? path : path.substr(0, cut);
}

// Returns the message of the refusal, or nothing when the import may go ahead. The caller chooses
// the error kind; execute_lines reports it as Refused.
std::optional<std::string> module_import_violation(std::string_view segment, bool allow_fs, bool allow_net) {
    static constexpr std::array<std::string_view, 5> kFs = {"fs", "io", "os", "file", "path"};
    static constexpr std::array<std::string_view, 5> kNet = {"net", "http", "https", "fetch", "socket"};
    if (!allow_fs)
        for (auto s : kFs)
            if (s == segment)
                return fmt::format("Security violation: filesystem module 'use {}' denied (allow_fs=false)", segment);
    if (!allow_net)
        for (auto s : kNet)
            if (s == segment)
                return fmt::format(
                    "Security violation: network module 'use {}' denied (allow_net=false or air-gapped mode)", segment);
    return std::nullopt;
}

// ---- interpreter ----------------------------------------------------------------

EmbeddedInterpreter::EmbeddedInterpreter(std::uint64_t limit, bool fs, bool net)
    : step_limit(limit == 0 ? 1 : limit), allow_fs(fs), allow_net(net), live_(std::make_shared<std::size_t>(0)) {}

// The test is `>`, so a depth equal to kMaxNestingDepth still passes and one more fails.
// execute_lines checks it on entry, before any line runs, which bounds its recursion.
Status NestingScope::check() const {
    if (interp_.nesting > kMaxNestingDepth)
        return fail(ErrorKind::InvalidData,
                    fmt::format("Selkra embedded VM nesting limit exceeded ({} levels)", kMaxNestingDepth));
    return {};
}

// The counter is raised before the test, so a limit of 3 lets three steps through and fails the
// fourth.
Status EmbeddedInterpreter::step() {
    if (++steps > step_limit)
        return fail(ErrorKind::InvalidData,
                    fmt::format("Selkra embedded VM gas limit exceeded ({} instructions)", step_limit));
    constexpr std::uint64_t kWatchEvery = 1024;
    // The watch is optional and is asked only when the step count is a multiple of 1024, which
    // keeps its cost out of most steps. A timeout or stop is therefore noticed up to 1023 steps
    // late.
    if (watch && steps % kWatchEvery == 0) {
        switch (watch->check()) {
            case RunWatch::Verdict::Continue: break;
            case RunWatch::Verdict::TimedOut:
                return fail(ErrorKind::InvalidData, fmt::format("Selkra embedded VM time limit exceeded ({}s)",
                                                                watch->limit_seconds()));
            case RunWatch::Verdict::Stopped:
                return fail(ErrorKind::Cancelled, "Selkra embedded VM run interrupted");
        }
    }
    return {};
}

// Creates a string whose bytes are charged to the shared live counter for as long as any copy of
// the pointer exists. Both limits are tested before the charge, so a refused string leaves the
// counter as it was.
ScriptResult<ScriptValue> EmbeddedInterpreter::make_string(std::string text) {
    const std::size_t size = text.size();
    if (size > kMaxValueBytes)
        return fail(ErrorKind::InvalidData,
                    fmt::format("Selkra embedded VM value limit exceeded: a string of {} bytes is above {} bytes", size,
                                kMaxValueBytes));
    if (*live_ + size > kMaxLiveBytes)
        return fail(ErrorKind::InvalidData,
                    fmt::format("Selkra embedded VM memory limit exceeded: more than {} bytes held", kMaxLiveBytes));
    *live_ += size;
    // The deleter holds its own reference to the counter, so a string that outlives the
    // interpreter can still give its bytes back.
    auto counter = live_;
    std::shared_ptr<const std::string> owned(new std::string(std::move(text)), [counter](const std::string* s) {
        *counter -= s->size();
        delete s;
    });
    return ScriptValue{ScriptString{std::move(owned)}};
}

// Charges a printed line to the same budget as live strings. No deleter is attached here, so the
// bytes stay charged after the line is stored, and a script that prints in a loop ends at the
// memory limit.
Status EmbeddedInterpreter::add_output(std::string line) {
    if (*live_ + line.size() > kMaxLiveBytes)
        return fail(ErrorKind::InvalidData,
                    fmt::format("Selkra embedded VM memory limit exceeded: more than {} bytes held", kMaxLiveBytes));
    *live_ += line.size();
    output.push_back(std::move(line));
    return {};
}

// ---- source form ------------------------------------------------------------------

std::string normalize_script_source(std::string_view input) {
    // Each physical line is cut at `;`, after `{` and around `}`, except inside strings and
    // comments, and each piece keeps the line's indentation. `if x { y = 1; z = 2 }` becomes the
    // four lines `if x {`, `y: 1`, `z: 2` and `}`. The block functions below depend on braces
    // placed this way.
    std::vector<std::string> out_lines;
    for (std::string_view physical : text::split_lines(input)) {
        // split_lines drops a carriage return before the line feed; the
        // statements are trimmed anyway, so nothing else changes.
        const std::string_view indent = indentation_of(physical);
        const std::string_view rest = physical.substr(indent.size());

        std::vector<std::string> stmts;
        // Lets a blank physical line produce one empty output line, while empty pieces later in a
        // line, as after `x;`, produce nothing.
        bool first_pending = true;  // the physical line's first statement is still to come
        std::string cur;
        auto end_statement = [&] {
            std::string_view t = utf8::trim(cur);
            if (!t.empty()) out_lines.push_back(rewrite_statement(indent, t));
            else if (first_pending) out_lines.emplace_back();
            first_pending = false;
            cur.clear();
        };
        // The state is declared per physical line, so an unclosed quote or a comment ends with its
        // line and cannot swallow the next one.
        enum class State { Outside, Double, Single, Comment } state = State::Outside;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            const char c = rest[i];
            switch (state) {
                // Comment text is copied unsplit, so a `;` or brace in it creates no statement.
                // recognition_text removes it when the line is run.
                case State::Comment: cur.push_back(c); break;
                case State::Double:
                case State::Single:
                    cur.push_back(c);
                    // The character after a backslash is copied together with it, so the escaped
                    // quote in `"a\"; b"` neither closes the string nor exposes the semicolon.
                    if (c == '\\' && i + 1 < rest.size()) {
                        cur.push_back(rest[++i]);
                    } else if (c == (state == State::Double ? '"' : '\'')) {
                        state = State::Outside;
                    }
                    break;
                case State::Outside:
                    if (c == '"' || c == '\'') {
                        cur.push_back(c);
                        state = c == '"' ? State::Double : State::Single;
                    } else if (c == '#' || (c == '/' && i + 1 < rest.size() && rest[i + 1] == '/')) {
                        cur.push_back(c);
                        state = State::Comment;
                    } else if (c == ';') {
                        end_statement();
                    } else if (c == '{') {
                        cur.push_back(c);
                        end_statement();
                    } else if (c == '}') {
                        // Text before the brace becomes a statement of its own first. The test for
                        // blank text keeps a line holding just `}` from gaining an empty line in
                        // front.
                        if (!utf8::trim(cur).empty()) end_statement();
                        cur.clear();
                        out_lines.push_back(fmt::format("{}}}", indent));
                        // Without this, the end_statement call after the loop would add an empty
                        // line behind a lone `}`.
                        first_pending = false;
                    } else {
                        cur.push_back(c);
                    }
                    break;
            }
        }
        end_statement();
    }
    std::string joined = text::join(out_lines, "\n");
    // The result ends in a line feed even for empty input; testing empty() first also keeps back()
    // from being called on an empty string.
    if (joined.empty() || joined.back() != '\n') joined.push_back('\n');
    return joined;
}

// Returns a view of the line up to the first `#` or `//` outside quotes. In `print "a#b" # note`
// the first `#` is passed over and the second one cuts.
std::string_view strip_line_comment(std::string_view line) {
    bool in_single = false, in_double = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_single || in_double) {
            if (c == '\\') {
                // Skips the escaped character. A backslash at the very end moves the index past
                // the size, which the loop condition handles.
                ++i;
            } else if (c == '\'' && in_single) {
                in_single = false;
            } else if (c == '"' && in_double) {
                in_double = false;
            }
            continue;
        }
        if (c == '\'') in_single = true;
        else if (c == '"') in_double = true;
        else if (c == '#' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/')) return line.substr(0, i);
    }
    return line;
}

// The inner trim drops the indentation and the outer one the blanks left before a removed comment,
// so `  } // end` compares equal to `}`. The result is a view and must not outlive the line.
std::string_view recognition_text(std::string_view line) { return utf8::trim(strip_line_comment(utf8::trim(line))); }

Lines split_script_lines(std::string_view normalized) {
    Lines out;
    for (auto l : text::split_lines(normalized)) out.emplace_back(l);
    return out;
}

std::size_t find_block_close(const Lines& lines, std::size_t count, std::size_t index) {
    if (index >= count) return count;
    std::string_view t = recognition_text(lines[index]);
    if (t == "}") return index;
    std::size_t depth = t.ends_with('{') ? 1 : 0;
    for (std::size_t i = index + 1; i < count; ++i) {
        std::string_view s = recognition_text(lines[i]);
        if (s.empty()) continue;
        if (s.starts_with('}')) {
            // At depth 1 this brace closes the block asked for. Depth 0 occurs when the opening
            // line had no `{`, and then the first unmatched closer is taken.
            if (depth <= 1) return i;
            --depth;
        }
        // Tested after the decrement, so an inner `} else {` lowers and raises the depth and
        // leaves it unchanged.
        if (s.ends_with('{')) ++depth;
    }
    return count;
}

BlockExtent block_extent(const Lines& lines, std::size_t count, std::size_t header) {
    auto braced = [&](std::size_t opening) {
        BlockExtent e;
        const std::size_t c = find_block_close(lines, count, opening);
        e.body_start = std::min(opening + 1, count);
        e.body_end = std::max(e.body_start, c);
        // A closing line with nothing after its braces is stepped over. One that carries more
        // text, such as `} else {`, becomes `next` itself so that run_conditional can read the
        // branch on it.
        if (c >= count) e.next = count;
        else e.next = strip_leading_braces(recognition_text(lines[c])).empty() ? c + 1 : c;
        return e;
    };
    const std::string_view h = header < count ? recognition_text(lines[header]) : std::string_view{};
    if (h.ends_with('{')) return braced(header);
    if (header + 1 < count && recognition_text(lines[header + 1]) == "{") return braced(header + 1);
    if (h.ends_with(':')) {
        const std::size_t indent = indentation_of(lines[header]).size();
        // Blank and comment-only lines never end an indented block, whatever their indentation. A
        // line with content ends it when it is indented no deeper than the header.
        auto ends_block = [&](std::size_t i) {
            return !recognition_text(lines[i]).empty() && indentation_of(lines[i]).size() <= indent;
        };
        BlockExtent e;
        e.body_start = std::min(header + 1, count);
        if (header + 1 < count && ends_block(header + 1)) {
            e.body_end = e.next = header + 1;
            return e;
        }
        // Line header + 1 was tested just above, so the scan starts one further. That may lie
        // beyond `count` when the header is the last line, hence the clamping below.
        std::size_t i = header + 2;
        while (i < count && !ends_block(i)) ++i;
        e.body_end = e.next = std::max(std::min(i, count), e.body_start);
        return e;
    }
    BlockExtent e;
    e.body_start = std::min(header + 1, count);
    e.body_end = std::min(header + 2, count);
    e.next = e.body_end;
    return e;
}

// ---- statements --------------------------------------------------------------------

namespace {

// Runs the first branch whose condition is truthy and walks the rest of the chain only to find
// where it ends. A filled result means a `return` ran inside a branch; next_out is then left
// unset, since the caller returns at once.
ExecResult run_conditional(EmbeddedInterpreter& interp, const Lines& lines, std::size_t count, std::size_t at,
                           std::string_view cond_text, std::size_t& next_out) {
    BW_ASSIGN_OR_RETURN(ScriptValue cond, evaluate_expression(interp, cond_text));
    BlockExtent ext = block_extent(lines, count, at);
    bool taken = false;
    if (is_truthy(cond)) {
        taken = true;
        BW_ASSIGN_OR_RETURN(auto ret, execute_lines(interp, lines, count, ext.body_start, ext.body_end));
        if (ret) return ret;
    }
    std::size_t n = ext.next;
    for (;;) {
        // Blank lines are skipped with a separate index. If no further branch follows them, `n`
        // still names the line just after the last block.
        std::size_t probe = n;
        while (probe < count && recognition_text(lines[probe]).empty()) ++probe;
        if (probe >= count) break;
        std::string_view t = strip_leading_braces(recognition_text(lines[probe]));
        std::string_view rest;
        if (starts_with_keyword(t, "elif")) rest = t.substr(4);
        else if (starts_with_keyword(t, "else if")) rest = t.substr(7);
        if (starts_with_keyword(t, "elif") || starts_with_keyword(t, "else if")) {
            BlockExtent e = block_extent(lines, count, probe);
            n = e.next;
            // Once a branch has run, later conditions are not even evaluated, so their side
            // effects and errors do not occur. Their extents are still needed to move `n` forward.
            if (!taken) {
                BW_ASSIGN_OR_RETURN(ScriptValue c, evaluate_expression(interp, header_operand(rest)));
                if (is_truthy(c)) {
                    taken = true;
                    BW_ASSIGN_OR_RETURN(auto ret, execute_lines(interp, lines, count, e.body_start, e.body_end));
                    if (ret) return ret;
                }
            }
            continue;
        }
        if (t.starts_with("else")) {
            std::string_view after = utf8::trim(t.substr(4));
            // Only a bare `else`, with an optional brace or colon, counts. A statement such as
            // `elsewhere()` leaves `where()` here and ends the chain, so it runs as ordinary code.
            if (after.empty() || after == "{" || after == ":") {
                BlockExtent e = block_extent(lines, count, probe);
                n = e.next;
                if (!taken) {
                    BW_ASSIGN_OR_RETURN(auto ret, execute_lines(interp, lines, count, e.body_start, e.body_end));
                    if (ret) return ret;
                }
            }
        }
        break;
    }
    next_out = n;
    return std::optional<ScriptValue>{};
}

// Evaluates the arguments from left to right and joins their rendered values with one blank. With
// no arguments, as in `print` or `print()`, an empty line is output.
ExecResult run_print(EmbeddedInterpreter& interp, std::string_view rest) {
    rest = utf8::trim(rest);
    // The first and last characters alone do not prove one enclosing pair: stripping `(a) + (b)`
    // would leave `a) + (b`.
    if (rest.starts_with('(') && rest.ends_with(')') && is_fully_parenthesized(rest))
        rest = rest.substr(1, rest.size() - 2);
    std::string line;
    bool first = true;
    if (!utf8::trim(rest).empty()) {
        for (std::string_view arg : split_call_arguments(rest)) {
            if (utf8::trim(arg).empty()) continue;
            BW_ASSIGN_OR_RETURN(ScriptValue v, evaluate_expression(interp, arg));
            if (!first) line.push_back(' ');
            line += render_value(v);
            first = false;
            // Tested after each argument, so the line is refused as soon as it passes the limit
            // instead of after all arguments are joined.
            if (line.size() > kMaxValueBytes)
                return fail(ErrorKind::InvalidData,
                            fmt::format("Selkra embedded VM value limit exceeded: a printed line above {} bytes",
                                        kMaxValueBytes));
        }
    }
    BW_TRY(interp.add_output(std::move(line)));
    return std::optional<ScriptValue>{};
}

// Stores a function under its name without running its body. `add(a, b) {` is reduced to `add(a,
// b)`, giving the name `add` and the parameters `a` and `b`. A signature without parentheses
// becomes the name as a whole, with no parameters.
void define_function(EmbeddedInterpreter& interp, const Lines& lines, std::string_view signature,
                     const BlockExtent& ext) {
    signature = header_operand(signature);
    std::string_view name = signature;
    std::vector<std::string> params;
    const std::size_t open = signature.find('(');
    if (open != std::string_view::npos && signature.ends_with(')')) {
        name = utf8::trim(signature.substr(0, open));
        // The signature ends in `)` and `open` is at a `(`, so the size is at least open + 2 and
        // the subtraction cannot wrap. For `f()` it gives 0.
        std::string_view inner = utf8::trim(signature.substr(open + 1, signature.size() - open - 2));
        for (const auto& piece : text::split(inner, ',')) {
            std::string_view p = utf8::trim(piece);
            if (!p.empty()) params.emplace_back(p);
        }
    }
    // A nameless definition is dropped without an error; the caller still skips its body.
    if (name.empty()) return;
    ScriptFunction fn;
    fn.params = std::move(params);
    // The body lines are copied, so the function does not depend on `lines` staying alive.
    // block_extent keeps both offsets in order and within `count`.
    fn.body.assign(lines.begin() + static_cast<std::ptrdiff_t>(ext.body_start),
                   lines.begin() + static_cast<std::ptrdiff_t>(ext.body_end));
    // A later definition of the same name replaces the earlier one.
    interp.functions.insert_or_assign(std::string(name), std::move(fn));
}

}  // namespace

// Runs the lines from `start` up to `end`, calling itself for nested blocks. An empty optional
// means the range ran to its end; a filled one carries the value of a `return`, and each enclosing
// call must pass it up at once. `count` bounds the search for block ends, `end` bounds what is
// run.
ExecResult execute_lines(EmbeddedInterpreter& interp, const Lines& lines, std::size_t count, std::size_t start,
                         std::size_t end) {
    NestingScope nest(interp);
    BW_TRY(nest.check());
    count = std::min(count, lines.size());
    end = std::min(end, count);
    std::size_t i = start;
    while (i < end) {
        // Each line visited costs a step, blank lines and comments included, so a loop body with
        // at least one line uses up the budget.
        BW_TRY(interp.step());
        const std::string_view t = recognition_text(lines[i]);
        // The default is the following line. Statements that own a block overwrite it, so that
        // their body is not run a second time as plain lines.
        std::size_t next = i + 1;

        if (t.empty()) {
            // nothing
        } else if (t == "{") {
            const std::size_t c = find_block_close(lines, count, i);
            BW_ASSIGN_OR_RETURN(auto ret, execute_lines(interp, lines, count, i + 1, c));
            if (ret) return ret;
            next = std::min(c + 1, count);
        } else if (starts_with_keyword(t, "if")) {
            BW_ASSIGN_OR_RETURN(auto ret, run_conditional(interp, lines, count, i, header_operand(t.substr(2)), next));
            if (ret) return ret;
        } else if (t.starts_with("rpt ")) {
            // The count is evaluated once, before the first round, so changing its variables in
            // the body does not alter the number of rounds. Zero or a negative count runs nothing.
            BW_ASSIGN_OR_RETURN(ScriptValue n, evaluate_expression(interp, header_operand(t.substr(4))));
            if (!std::holds_alternative<std::int64_t>(n))
                return fail(ErrorKind::InvalidData, "rpt count must be integer, got " + render_value(n));
            const BlockExtent ext = block_extent(lines, count, i);
            // An empty body costs no steps, so repeating it could spin for
            // as long as the count says without ever meeting the budget; it
            // does nothing, so it is not repeated at all.
            const std::int64_t rounds = ext.body_start < ext.body_end ? std::get<std::int64_t>(n) : 0;
            for (std::int64_t k = 0; k < rounds; ++k) {
                BW_ASSIGN_OR_RETURN(auto ret, execute_lines(interp, lines, count, ext.body_start, ext.body_end));
                if (ret) return ret;
            }
            next = ext.next;
        } else if (starts_with_keyword(t, "while")) {
            const std::string_view cond = header_operand(t.substr(5));
            const BlockExtent ext = block_extent(lines, count, i);
            for (;;) {
                // Evaluated again before each round, so the body can end the loop by changing a
                // variable.
                BW_ASSIGN_OR_RETURN(ScriptValue c, evaluate_expression(interp, cond));
                if (!is_truthy(c)) break;
                BW_ASSIGN_OR_RETURN(auto ret, execute_lines(interp, lines, count, ext.body_start, ext.body_end));
                if (ret) return ret;
            }
            next = ext.next;
        } else if (t.starts_with("func ") || t.starts_with("fungsi ") || t.starts_with("fn ")) {
            // Cutting at the first blank serves all three keywords despite their different
            // lengths.
            const std::size_t kw = t.find(' ');
            const BlockExtent ext = block_extent(lines, count, i);
            define_function(interp, lines, t.substr(kw + 1), ext);
            next = ext.next;
        } else if (t.starts_with("use ")) {
            const std::string_view segment = use_statement_segment(t.substr(4));
            if (auto v = module_import_violation(segment, interp.allow_fs, interp.allow_net))
                return fail(ErrorKind::Refused, std::move(*v));
        } else if (starts_with_keyword(t, "assert")) {
            const std::string_view expr = utf8::trim(t.substr(6));
            BW_ASSIGN_OR_RETURN(ScriptValue v, evaluate_expression(interp, expr));
            if (!is_truthy(v)) return fail(ErrorKind::InvalidData, fmt::format("Selkra assertion failed: {}", expr));
        } else if (is_keyword_form(t, "return") || is_keyword_form(t, "kembali")) {
            const std::string_view expr = utf8::trim(t.substr(t.starts_with("return") ? 6 : 7));
            // A bare return must yield a null value, not an empty optional, which would mean that
            // no return happened and let the callers carry on.
            if (expr.empty()) return std::optional<ScriptValue>{ScriptNull{}};
            BW_ASSIGN_OR_RETURN(ScriptValue v, evaluate_expression(interp, expr));
            return std::optional<ScriptValue>{std::move(v)};
        } else if (is_keyword_form(t, "print")) {
            BW_TRY(run_print(interp, t.substr(5)));
        } else if (const std::size_t colon = t.find(':');
                   colon != std::string_view::npos && is_identifier(utf8::trim(t.substr(0, colon)))) {
            // The value is computed before the variable is stored, so `x: x + 1` reads the old x.
            // In `f("a:b")` the text before the colon is no identifier, so the line is run as an
            // expression instead.
            BW_ASSIGN_OR_RETURN(ScriptValue v, evaluate_expression(interp, t.substr(colon + 1)));
            interp.variables.insert_or_assign(std::string(utf8::trim(t.substr(0, colon))), std::move(v));
        } else {
            // The value is discarded; only a failure matters here.
            BW_TRY(evaluate_expression(interp, t));
        }
        i = next;
    }
    return std::optional<ScriptValue>{};
}

}  // namespace brenwick::selkra
