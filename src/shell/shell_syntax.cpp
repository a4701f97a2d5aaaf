#include "shell/shell_syntax.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "shell/word_set.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Characters that end a word when unquoted.
constexpr ByteSet kMetaBytes(" \t\n;&|()<>");
bool is_meta(char c) { return kMetaBytes.contains(c); }

// A character of a word that the word reader only copies: no quote,
// escape, expansion, pattern character or `=` (which may open an array).
constexpr ByteSet kNotPlainBytes(" \t\n;&|()<>\\'\"$`*?[=");
bool is_plain_word_char(char c) { return !kNotPlainBytes.contains(c); }

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), w) != set.end();
}

// NAME=, NAME+= or NAME[…]= at the start of a word's text.
bool is_assignment_text(std::string_view t) {
    if (t.empty() || !is_name_start(t[0])) return false;
    size_t i = 1;
    while (i < t.size() && is_name_char(t[i])) ++i;
    if (i < t.size() && t[i] == '[') {
        size_t close = t.find(']', i);
        if (close == std::string_view::npos) return false;
        i = close + 1;
    }
    if (i < t.size() && t[i] == '+') ++i;
    return i < t.size() && t[i] == '=';
}

// Reserved words that end a list, and those that open a compound command:
// asked of the first word of every command.
const WordSet& list_enders() {
    static const WordSet words = {"then", "elif", "else", "fi", "do", "done", "esac", "}"};
    return words;
}
const WordSet& compound_openers() {
    static const WordSet words = {"{", "if", "while", "until", "for", "select", "case", "function", "[["};
    return words;
}

struct PendingHeredoc {
    std::string delimiter;
    bool strip_tabs = false;
    bool quoted = false;
};

// One reading pass over a text. A command substitution is read by a reader of
// its own over the same text (one level deeper), so that its here-documents
// and stray tokens stay inside it; the outer reader then continues after it.
class Reader {
public:
    Reader(std::string_view s, size_t depth) : s_(s), depth_(depth), parens_(&own_parens_) {}
    // A reader over the same text, one level deeper, sharing its table; it
    // lives within a call of the outer one.
    Reader(const Reader& outer, size_t depth) : s_(outer.s_), depth_(depth), parens_(outer.parens_) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    ShellScript read_script() {
        ShellScript script;
        read_top(script.list, /*stop_at_rparen=*/false);
        finish(script);
        script.simple_commands = simple_commands_;
        return script;
    }

    // Reads a substitution body starting at `from` up to its unmatched ")".
    // Returns the position of that ")" (the end of the text when it never
    // comes, with `complete_` cleared).
    size_t read_substitution(size_t from, ShellList& list) {
        p_ = from;
        read_top(list, /*stop_at_rparen=*/true);
        if (!pending_.empty()) complete_ = false;
        size_t next = 0;
        assign_bodies(list, next);
        return p_;
    }

    bool complete() const { return complete_; }
    bool truncated() const { return truncated_; }
    size_t simple_commands() const { return simple_commands_; }

    // Reads `body` as an unquoted here-document: expansions and
    // substitutions as in double quotes, quote characters literal.
    ShellWord heredoc_word(std::string_view body) {
        Reader r(body, depth_);
        ShellWord w;
        r.in_double_quotes_ = true;
        while (r.p_ < r.s_.size()) r.dq_char(w, /*heredoc=*/true);
        complete_ = complete_ && r.complete_;
        truncated_ = truncated_ || r.truncated_;
        simple_commands_ += r.simple_commands_;
        return w;
    }

private:
    std::string_view s_;
    size_t p_ = 0;
    size_t depth_;
    bool complete_ = true;
    bool truncated_ = false;
    bool in_double_quotes_ = false;  // reading inside "…" or an unquoted here-document body
    size_t simple_commands_ = 0;     // read so far, nested readers' included
    // Where each "(" of the text is closed, counting parentheses only (as the
    // test for "((" does), built once on first need and shared with the
    // readers of substitutions: deciding "((" costs no rescan of the rest.
    struct ParenTable {
        bool built = false;
        std::vector<size_t> close;  // per position; npos where none closes it
    };
    ParenTable own_parens_;  // the outermost reader's; the others point to it
    ParenTable* parens_;

    size_t closing_paren(size_t open) {
        ParenTable& t = *parens_;
        if (!t.built) {
            t.built = true;
            t.close.assign(s_.size(), std::string_view::npos);
            std::vector<size_t> stack;
            for (size_t q = 0; q < s_.size(); ++q) {
                if (s_[q] == '(') stack.push_back(q);
                if (s_[q] == ')' && !stack.empty()) {
                    t.close[stack.back()] = q;
                    stack.pop_back();
                }
            }
        }
        return open < t.close.size() ? t.close[open] : std::string_view::npos;
    }

    // Whether the "((" at `open` closes as arithmetic: the inner "(" is
    // closed by a ")" that the next ")" follows at once.
    bool closes_as_arithmetic(size_t open) {
        const size_t inner = closing_paren(open + 1);
        return inner != std::string_view::npos && inner + 1 < s_.size() && s_[inner + 1] == ')';
    }
    std::vector<PendingHeredoc> pending_;
    std::vector<ShellWord> bodies_;

    bool at_end() const { return p_ >= s_.size(); }
    char peek(size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }
    bool starts(std::string_view t) const { return p_ < s_.size() && s_.substr(p_).starts_with(t); }

    // A nesting level deeper than the limit stops the reading of the rest.
    // `closer` is the character that must follow for the construct to end:
    // when none follows at all, the shell could not read the rest either (a
    // syntax error runs nothing), so the text is only incomplete.
    bool enter(char closer = '\0') {
        if (depth_ + 1 > kMaxShellNesting) {
            too_deep(closer);
            return false;
        }
        ++depth_;
        return true;
    }
    void too_deep(char closer) {
        if (closer != '\0' && s_.find(closer, p_) == std::string_view::npos) {
            complete_ = false;
        } else {
            truncated_ = true;
        }
        p_ = s_.size();
    }
    void leave() { --depth_; }

    void finish(ShellScript& script) {
        if (!pending_.empty()) complete_ = false;  // a here-document with no body line
        size_t next = 0;
        assign_bodies(script.list, next);
        script.complete = complete_;
        script.truncated = truncated_;
    }

    // Here-document bodies are read at the newline after their operators;
    // they are handed out afterwards in the order the operators were written.
    void assign_bodies(ShellList& list, size_t& next) {
        for (auto& item : list.items)
            for (auto& pipeline : item.pipelines)
                for (auto& command : pipeline.commands) assign_bodies(command, next);
    }
    void assign_bodies(ShellCommand& command, size_t& next) {
        for (auto& l : command.lists) assign_bodies(l, next);
        for (auto& r : command.redirects) {
            if (r.op != "<<" && r.op != "<<-") continue;
            if (next < bodies_.size()) r.body = std::move(bodies_[next]);
            ++next;
        }
    }

    // --- blanks, comments, newlines --------------------------------------

    void skip_blanks() {
        while (!at_end()) {
            char c = peek();
            if (is_blank(c)) {
                ++p_;
            } else if (c == '\\' && peek(1) == '\n') {
                p_ += 2;  // a line continuation
            } else if (c == '#') {
                while (!at_end() && peek() != '\n') ++p_;
            } else {
                break;
            }
        }
    }

    void consume_newline() {
        ++p_;
        read_heredoc_bodies();
    }

    void skip_newlines() {
        for (;;) {
            skip_blanks();
            if (peek() != '\n' || at_end()) return;
            consume_newline();
        }
    }

    void read_heredoc_bodies() {
        for (auto& h : pending_) {
            std::string body;
            bool found = false;
            while (!at_end()) {
                size_t eol = s_.find('\n', p_);
                if (eol == std::string_view::npos) eol = s_.size();
                std::string_view line = s_.substr(p_, eol - p_);
                p_ = std::min(eol + 1, s_.size());
                std::string_view cmp = line;
                if (h.strip_tabs) {
                    while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
                }
                if (cmp == h.delimiter) {
                    found = true;
                    break;
                }
                body.append(h.strip_tabs ? cmp : line);
                body += '\n';
            }
            if (!found) complete_ = false;
            if (h.quoted) {
                ShellWord w;
                w.value = std::move(body);
                w.set_text(w.value);
                bodies_.push_back(std::move(w));
            } else {
                bodies_.push_back(heredoc_word(body));
            }
        }
        pending_.clear();
    }

    // --- lists ------------------------------------------------------------

    // The next token when it is a plain unquoted word (a reserved word candidate).
    // Asked several times at one place (list end, `!`, `time`, compound
    // words): the last answer is kept by its position in the unchanging text.
    std::string_view peek_plain_word() const {
        if (peeked_at_ == p_) return peeked_;
        size_t q = p_;
        peeked_at_ = p_;
        peeked_ = {};
        while (q < s_.size() && !is_meta(s_[q])) {
            char c = s_[q];
            if (c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`') return peeked_;
            ++q;
        }
        peeked_ = s_.substr(p_, q - p_);
        return peeked_;
    }
    mutable size_t peeked_at_ = std::string_view::npos;
    mutable std::string_view peeked_;

    // Nothing at all was read (a stray separator): not kept as a command.
    static bool is_empty(const ShellListItem& item) {
        if (item.pipelines.size() != 1) return false;
        const auto& p = item.pipelines[0];
        if (p.commands.size() != 1 || p.negated || p.timed) return false;
        const auto& c = p.commands[0];
        return c.kind == ShellCommand::Kind::Simple && c.words.empty() && c.assignments.empty() && c.redirects.empty();
    }

    bool at_case_break() const { return starts(";;") || starts(";&"); }

    bool at_list_end(bool in_case_arm) const {
        if (at_end()) return true;
        if (peek() == ')') return true;  // closes a subshell or substitution, or is stray
        if (in_case_arm && at_case_break()) return true;
        auto w = peek_plain_word();
        return !w.empty() && list_enders().contains(w);
    }

    // Reads items until a token that ends the list; the token is left.
    void read_list(ShellList& list, bool in_case_arm = false) {
        for (;;) {
            skip_newlines();
            if (at_list_end(in_case_arm)) return;
            const size_t before = p_;
            // Made in place before what it holds (see read_substitution_at).
            ShellListItem& item = list.items.emplace_back();
            read_and_or(item);
            skip_blanks();
            if (at_case_break()) {
                if (is_empty(item)) list.items.pop_back();
                if (!in_case_arm) {  // ";;" out of place: step over it
                    complete_ = false;
                    p_ += 2;
                    if (peek() == '&') ++p_;
                    continue;
                }
                return;
            }
            char c = peek();
            if (c == ';') {
                item.end = ShellListItem::End::Semicolon;
                ++p_;
            } else if (c == '&') {
                item.end = ShellListItem::End::Background;
                ++p_;
            } else if (c == '\n' && !at_end()) {
                item.end = ShellListItem::End::Newline;
                consume_newline();
            }
            const bool ended = item.end != ShellListItem::End::None;
            if (is_empty(item)) list.items.pop_back();
            if (!ended && p_ == before && !at_list_end(in_case_arm)) {
                // Nothing could be read here: step over one character so that
                // what follows is still read.
                complete_ = false;
                ++p_;
            }
        }
    }

    // The outermost list of a script or substitution: stray closing words
    // and parentheses are stepped over so that the commands after them are
    // still read.
    void read_top(ShellList& list, bool stop_at_rparen) {
        for (;;) {
            ShellList part;
            read_list(list.items.empty() ? list : part);
            for (auto& item : part.items) list.items.push_back(std::move(item));
            skip_blanks();
            if (at_end()) {
                if (stop_at_rparen) complete_ = false;
                return;
            }
            if (peek() == ')') {
                if (stop_at_rparen) return;
                complete_ = false;
                ++p_;
                continue;
            }
            complete_ = false;  // a reserved word out of place
            p_ += std::max<size_t>(1, peek_plain_word().size());
        }
    }

    // Pipelines and commands are read where they are kept, not moved there.
    void read_and_or(ShellListItem& item) {
        read_pipeline(item.pipelines.emplace_back());
        for (;;) {
            skip_blanks();
            ShellPipeline::Joiner j;
            if (starts("&&")) {
                j = ShellPipeline::Joiner::And;
            } else if (starts("||")) {
                j = ShellPipeline::Joiner::Or;
            } else {
                return;
            }
            p_ += 2;
            skip_newlines();
            ShellPipeline& next = item.pipelines.emplace_back();
            next.joiner = j;
            read_pipeline(next);
        }
    }

    void read_pipeline(ShellPipeline& pipeline) {
        for (;;) {
            skip_blanks();
            auto w = peek_plain_word();
            if (w == "!") {
                pipeline.negated = !pipeline.negated;
                ++p_;
            } else if (w == "time" && pipeline.commands.empty()) {
                pipeline.timed = true;
                p_ += 4;
                skip_blanks();
                if (peek_plain_word() == "-p") {
                    p_ += 2;
                    skip_blanks();
                }
                if (peek_plain_word() == "--") p_ += 2;  // bash takes "--" after the options too
            } else {
                break;
            }
        }
        for (;;) {
            read_command(pipeline.commands.emplace_back());
            skip_blanks();
            if (peek() != '|' || peek(1) == '|') return;
            bool with_stderr = peek(1) == '&';
            p_ += with_stderr ? 2 : 1;
            pipeline.stderr_piped.push_back(with_stderr);
            skip_newlines();
        }
    }

    // --- commands ---------------------------------------------------------

    // Expects the plain word `w` next; on a mismatch the construct is left
    // open (the reading goes on where it stands).
    bool expect_word(std::string_view w) {
        skip_newlines();
        if (peek_plain_word() == w) {
            p_ += w.size();
            return true;
        }
        complete_ = false;
        return false;
    }

    void read_command(ShellCommand& c) {
        skip_blanks();
        if (peek_plain_word() == "coproc") {
            read_coproc(c);
            return;
        }
        if (peek() == '(') {
            if (std::string arith; peek(1) == '(' && read_arith(arith)) {
                c.compound_to_fill().arith = std::move(arith);
                c.kind = ShellCommand::Kind::Arith;
            } else {
                ++p_;
                c.kind = ShellCommand::Kind::Subshell;
                if (!enter(')')) return;
                c.lists.emplace_back();
                read_list(c.lists.back());
                leave();
                skip_newlines();
                if (peek() == ')') ++p_;
                else complete_ = false;
            }
            read_trailing_redirects(c);
            return;
        }
        auto w = peek_plain_word();
        if (!w.empty() && compound_openers().contains(w)) {
            p_ += w.size();
            if (!enter()) return;
            if (w == "{") {
                c.kind = ShellCommand::Kind::Group;
                c.lists.emplace_back();
                read_list(c.lists.back());
                expect_word("}");
            } else if (w == "if") {
                read_if(c);
            } else if (w == "while" || w == "until") {
                c.kind = w == "while" ? ShellCommand::Kind::While : ShellCommand::Kind::Until;
                c.lists.emplace_back();
                read_list(c.lists.back());
                if (expect_word("do")) read_do_body(c);
            } else if (w == "for" || w == "select") {
                read_for(c);
                c.compound_to_fill().select = w == "select";
            } else if (w == "case") {
                read_case(c);
            } else if (w == "function") {
                read_function_keyword(c);
            } else {
                read_conditional(c);
            }
            leave();
            read_trailing_redirects(c);
            return;
        }
        read_simple(c);
        if (!c.words.empty()) ++simple_commands_;  // assignments alone run nothing
    }

    void read_do_body(ShellCommand& c) {
        c.lists.emplace_back();
        read_list(c.lists.back());
        expect_word("done");
    }

    void read_if(ShellCommand& c) {
        c.kind = ShellCommand::Kind::If;
        for (;;) {
            c.lists.emplace_back();
            read_list(c.lists.back());  // the condition
            if (!expect_word("then")) return;
            c.lists.emplace_back();
            read_list(c.lists.back());
            skip_newlines();
            auto w = peek_plain_word();
            if (w == "elif") {
                p_ += 4;
                continue;
            }
            if (w == "else") {
                p_ += 4;
                c.lists.emplace_back();
                read_list(c.lists.back());
            }
            expect_word("fi");
            return;
        }
    }

    void read_for(ShellCommand& c) {
        c.kind = ShellCommand::Kind::For;
        skip_blanks();
        if (starts("((")) {
            c.kind = ShellCommand::Kind::ArithFor;
            if (!read_arith(c.compound_to_fill().arith)) return;
        } else {
            ShellWord name = read_word();
            c.compound_to_fill().name = name.value;
            skip_newlines();
            if (peek_plain_word() == "in") {
                p_ += 2;
                c.compound_to_fill().has_in = true;
                for (;;) {
                    skip_blanks();
                    if (at_end() || peek() == ';' || peek() == '\n' || is_meta(peek())) break;
                    c.words.push_back(read_word());
                }
            }
        }
        skip_blanks();
        if (peek() == ';') ++p_;
        skip_newlines();
        if (peek_plain_word() == "{") {  // bash's for … { …; }
            ++p_;
            c.lists.emplace_back();
            read_list(c.lists.back());
            expect_word("}");
            return;
        }
        if (expect_word("do")) read_do_body(c);
    }

    void read_case(ShellCommand& c) {
        c.kind = ShellCommand::Kind::Case;
        skip_blanks();
        c.compound_to_fill().subject = read_word();
        if (!expect_word("in")) return;
        for (;;) {
            skip_newlines();
            if (at_end()) {
                complete_ = false;
                return;
            }
            if (peek_plain_word() == "esac") {
                p_ += 4;
                return;
            }
            ShellCommand::Arm arm;
            if (peek() == '(') ++p_;
            for (;;) {
                skip_blanks();
                if (at_end()) break;
                if (peek() == ')') {
                    ++p_;
                    break;
                }
                if (peek() == '|') {
                    ++p_;
                    continue;
                }
                if (is_meta(peek())) {  // not a pattern: leave the case open
                    complete_ = false;
                    return;
                }
                arm.patterns.push_back(read_word());
            }
            c.lists.emplace_back();
            read_list(c.lists.back(), /*in_case_arm=*/true);
            skip_blanks();
            if (starts(";;&")) {
                arm.terminator = ";;&";
            } else if (starts(";;")) {
                arm.terminator = ";;";
            } else if (starts(";&")) {
                arm.terminator = ";&";
            }
            p_ += arm.terminator.size();
            auto& arms = c.compound_to_fill().arms;
            arms.push_back(std::move(arm));
            if (arms.back().terminator.empty()) {
                expect_word("esac");
                return;
            }
        }
    }

    void read_function_body(ShellCommand& c) {
        skip_newlines();
        ShellCommand body;
        read_command(body);
        add_single_command_list(c, std::move(body));
    }

    // A list of one command as the compound's own list (a function body, a
    // subshell read from "((" that is no arithmetic).
    static void add_single_command_list(ShellCommand& c, ShellCommand&& only) {
        ShellPipeline pipeline;
        pipeline.commands.push_back(std::move(only));
        ShellListItem item;
        item.pipelines.push_back(std::move(pipeline));
        c.lists.emplace_back();
        c.lists.back().items.push_back(std::move(item));
    }

    void read_function_keyword(ShellCommand& c) {
        c.kind = ShellCommand::Kind::Function;
        skip_blanks();
        c.compound_to_fill().name = read_word().value;
        skip_blanks();
        if (peek() == '(') {
            size_t save = p_;
            ++p_;
            skip_blanks();
            if (peek() == ')') ++p_;
            else p_ = save;
        }
        read_function_body(c);
    }

    void read_conditional(ShellCommand& c) {
        c.kind = ShellCommand::Kind::Conditional;
        ShellWord open;
        open.value = "[[";
        open.set_text(open.value);
        c.words.push_back(std::move(open));
        for (;;) {
            skip_newlines();
            if (at_end()) {
                complete_ = false;
                return;
            }
            if (peek_plain_word() == "]]") {
                p_ += 2;
                ShellWord close;
                close.value = "]]";
                close.set_text(close.value);
                c.words.push_back(std::move(close));
                return;
            }
            if (is_meta(peek())) {  // operators inside [[ ]] are words
                size_t n = 1;
                if ((starts("&&") || starts("||")) || ((peek() == '<' || peek() == '>') && peek(1) == peek())) n = 2;
                ShellWord op;
                op.value = s_.substr(p_, n);
                op.set_text(op.value);
                p_ += n;
                c.words.push_back(std::move(op));
                continue;
            }
            c.words.push_back(read_word());
        }
    }

    // coproc [NAME] command: the command runs in a subshell of its own. A
    // NAME is only taken before a compound command, as bash takes it.
    void read_coproc(ShellCommand& c) {
        p_ += 6;
        skip_blanks();
        const std::string_view name = peek_plain_word();
        if (!name.empty() && is_name_start(name[0]) &&
            std::all_of(name.begin(), name.end(), [](char ch) { return is_name_char(ch); })) {
            const size_t save = p_;
            p_ += name.size();
            skip_blanks();
            const std::string_view next = peek_plain_word();
            const bool compound = peek() == '(' || is_one_of(next, {"{", "if", "while", "until", "for", "select", "case", "[["});
            if (!compound) p_ = save;
        }
        c.kind = ShellCommand::Kind::Subshell;
        c.coprocess = true;
        if (!enter()) return;
        ShellCommand inner;
        read_command(inner);
        leave();
        add_single_command_list(c, std::move(inner));
    }

    // "((": the text up to the matching "))". False (position unchanged)
    // when the parentheses close otherwise: then it is two subshells.
    bool read_arith(std::string& out) {
        if (!closes_as_arithmetic(p_)) return false;
        const size_t q = closing_paren(p_ + 1);
        out = std::string(s_.substr(p_ + 2, q - p_ - 2));
        p_ = q + 2;
        return true;
    }

    // Redirections after a compound command.
    void read_trailing_redirects(ShellCommand& c) {
        for (;;) {
            skip_blanks();
            if (!at_redirect()) return;
            c.redirects.push_back(read_redirect());
        }
    }

    // Where a redirection operator begins: after an optional descriptor or
    // {name}, one of < > &> (but not a process substitution).
    size_t redirect_op_at(size_t q) const {
        size_t d = q;
        while (d < s_.size() && is_digit(s_[d])) ++d;
        // {name}>file: the name read up to its '}', not a search for a '}'
        // through the rest of the line (a line of `{ ` would cost its square).
        if (d == q && d + 1 < s_.size() && s_[d] == '{' && is_name_start(s_[d + 1])) {
            size_t k = d + 1;
            while (k < s_.size() && is_name_char(s_[k])) ++k;
            if (k < s_.size() && s_[k] == '}') d = k + 1;
        }
        if (d >= s_.size()) return std::string_view::npos;
        char c = s_[d];
        if ((c == '<' || c == '>') && !(d == q && d + 1 < s_.size() && s_[d + 1] == '(')) return d;
        if (c == '&' && d == q && d + 1 < s_.size() && s_[d + 1] == '>') return d;
        return std::string_view::npos;
    }

    bool at_redirect() const { return redirect_op_at(p_) != std::string_view::npos; }

    // Whether a word of the same command follows the blanks at the reading
    // position (a process substitution is one).
    bool word_follows() const {
        size_t at = p_;
        while (at < s_.size() && is_blank(s_[at])) ++at;
        if (at >= s_.size()) return false;
        const char ch = s_[at];
        if ((ch == '<' || ch == '>') && at + 1 < s_.size() && s_[at + 1] == '(') return true;
        return !is_meta(ch) && redirect_op_at(at) == std::string_view::npos;
    }

    ShellRedirect read_redirect() {
        ShellRedirect r;
        size_t op_at = redirect_op_at(p_);
        r.fd = std::string(s_.substr(p_, op_at - p_));
        p_ = op_at;
        static constexpr std::array<std::string_view, 12> kOps = {"&>>", "<<<", "<<-", "&>", "<<", "<>", "<&",
                                                                  ">>",  ">|",  ">&",  "<",  ">"};
        for (auto op : kOps) {
            if (starts(op)) {
                r.op = std::string(op);
                break;
            }
        }
        p_ += r.op.size();
        skip_blanks();
        if (at_end() || is_meta(peek())) {
            complete_ = false;
        } else {
            r.target = read_word();
        }
        if (r.op == "<<" || r.op == "<<-") pending_.push_back({std::string(r.target.value), r.op == "<<-", r.target.quoted});
        return r;
    }

    void read_simple(ShellCommand& c) {
        c.kind = ShellCommand::Kind::Simple;
        for (;;) {
            skip_blanks();
            if (at_end()) return;
            char ch = peek();
            if (at_redirect()) {
                c.redirects.push_back(read_redirect());
                continue;
            }
            bool procsub = (ch == '<' || ch == '>') && peek(1) == '(';
            if (is_meta(ch) && !procsub) return;
            const bool first = c.words.empty() && c.assignments.empty();
            if (c.words.empty()) {
                // The first word may be an assignment: read aside.
                ShellWord w = read_word();
                if (is_assignment_text(w.text())) {
                    c.assignments.push_back(std::move(w));
                    continue;
                }
                // Room for two when a word follows: growing from one would
                // leave the first room unused in the tree's block.
                if (word_follows()) c.words.reserve(2);
                c.words.push_back(std::move(w));
            } else {
                read_word_into(c.words.emplace_back());
            }
            if (first && !c.words.back().quoted && !c.words.back().expands && c.redirects.empty()) {
                // name ( ) body: a function definition
                size_t save = p_;
                skip_blanks();
                if (peek() == '(') {
                    ++p_;
                    skip_blanks();
                    if (peek() == ')') {
                        ++p_;
                        c.kind = ShellCommand::Kind::Function;
                        c.compound_to_fill().name = c.words.back().value;
                        c.words.clear();
                        if (!enter()) return;
                        read_function_body(c);
                        leave();
                        return;
                    }
                }
                p_ = save;
            }
        }
    }

    // --- words --------------------------------------------------------------

    ShellWord read_word() {
        ShellWord w;
        read_word_into(w);
        return w;
    }

    // Reads a word into `w`, a new word where it will stay: a word holds
    // its substitutions' trees, which a move would copy the heads of.
    void read_word_into(ShellWord& w) {
        const size_t start = p_;
        if (peek() == '~') w.tilde = true;
        while (!at_end()) {
            char c = peek();
            if ((c == '<' || c == '>') && peek(1) == '(' && p_ == start) {
                read_substitution_at(w, p_ + 2, p_);
                continue;
            }
            // An extended pattern (@(a|b), +(x), !(y), *(z), ?(w)) is one word
            // once extglob is on; read that way, a pattern is never missed.
            if (c == '(' && p_ > start && !w.parts.empty() && w.parts.back().kind == ShellWordPart::Kind::Literal &&
                !w.parts.back().quoted && is_one_of(std::string_view(&s_[p_ - 1], 1), {"@", "!", "+", "*", "?"})) {
                const size_t close = matching_paren(p_);
                const size_t before = w.value.size();
                w.value.append(s_.substr(p_, close - p_));
                mark(w, before, ShellWordPart::Kind::Literal, false);
                w.glob = true;
                p_ = close;
                continue;
            }
            if (is_meta(c)) break;
            if (c == '\\') {
                if (peek(1) == '\n') {
                    p_ += 2;
                    continue;
                }
                w.quoted = true;
                const size_t before = w.value.size();
                if (p_ + 1 < s_.size()) {
                    w.value += s_[p_ + 1];
                    p_ += 2;
                } else {
                    w.value += c;  // a backslash at the very end stands for itself
                    ++p_;
                }
                mark(w, before, ShellWordPart::Kind::Literal, true);
                continue;
            }
            if (c == '\'') {
                w.quoted = true;
                size_t close = s_.find('\'', p_ + 1);
                if (close == std::string_view::npos) {
                    complete_ = false;
                    close = s_.size();
                }
                const size_t before = w.value.size();
                w.value.append(s_.substr(p_ + 1, close - p_ - 1));
                mark(w, before, ShellWordPart::Kind::Literal, true);
                p_ = std::min(close + 1, s_.size());
                continue;
            }
            if (c == '"') {
                ++p_;
                double_quoted(w);
                continue;
            }
            if (c == '$') {
                dollar(w, /*in_dq=*/false);
                continue;
            }
            if (c == '`') {
                backtick(w, /*in_dq=*/false);
                continue;
            }
            if (c == '*' || c == '?' || c == '[') w.glob = true;
            if (c == '=' && peek(1) == '(' && is_assignment_text(w.value + "=")) {
                // a=( … ): an array assignment keeps its parentheses in the word
                size_t close = matching_paren(p_ + 1);
                w.value += '=';
                mark(w, w.value.size() - 1, ShellWordPart::Kind::Literal, false);
                const size_t before = w.value.size();
                w.value.append(s_.substr(p_ + 1, close - p_ - 1));
                // Its elements are words of their own: their substitutions run.
                if (close > p_ + 2) {
                    ShellScript inner = Reader(s_.substr(p_ + 2, close - p_ - 3), depth_ + 1).read_script();
                    if (inner.truncated) truncated_ = true;
                    simple_commands_ += inner.simple_commands;
                    for (auto& item : inner.list.items)
                        for (auto& pl : item.pipelines)
                            for (auto& cmd : pl.commands) {
                                for (auto& a : cmd.assignments) take_substitutions(w, a);
                                for (auto& e : cmd.words) take_substitutions(w, e);
                            }
                    if (!w.substitution_lists.empty()) w.expands = true;
                }
                ShellWordPart array;
                array.kind = ShellWordPart::Kind::Array;
                array.text = w.value.substr(before);
                w.parts.push_back(std::move(array));
                p_ = close;
                continue;
            }
            // A run of characters that stand for themselves is taken at once.
            size_t end = p_ + 1;
            while (end < s_.size() && is_plain_word_char(s_[end])) ++end;
            const size_t before = w.value.size();
            w.value.append(s_.substr(p_, end - p_));
            mark(w, before, ShellWordPart::Kind::Literal, false);
            p_ = end;
        }
        append_text(w, start);
        static_assert(kMaxShellNesting + 1 <= UINT16_MAX, "a word's nesting count holds the deepest nesting read");
        w.nesting = static_cast<uint16_t>(substitution_nesting(w));
    }

    static size_t substitution_nesting(const ShellWord& w) {
        size_t deepest = 0;
        for (const auto& part : w.parts) {
            if (part.kind != ShellWordPart::Kind::Substitution || part.substitution >= w.substitution_lists.size())
                continue;
            const ShellList& inner = w.substitution_lists[part.substitution];
            if (inner.items.empty()) continue;
            size_t below = 0;
            if (const ShellCommand* one = single_command(inner)) {
                if (one->kind == ShellCommand::Kind::Simple && one->words.size() == 1 && !one->words[0].expands)
                    continue;
                for (const auto& word : one->words) below = std::max<size_t>(below, word.nesting);
            }
            deepest = std::max(deepest, below + 1);
        }
        return deepest;
    }

    // The text of a word is its source slice without line continuations.
    void append_text(ShellWord& w, size_t start) {
        // Line continuations are removed from the text too.
        std::string_view src = s_.substr(start, p_ - start);
        if (src.find('\\') == std::string_view::npos) {
            w.set_text(src);
            return;
        }
        std::string t;
        t.reserve(src.size());
        for (size_t i = 0; i < src.size(); ++i) {
            if (src[i] == '\\' && i + 1 < src.size() && src[i + 1] == '\n') {
                ++i;
                continue;
            }
            if (src[i] == '\\' && i + 1 < src.size()) {
                t += src[i];
                t += src[++i];
                continue;
            }
            t += src[i];
        }
        w.set_text(t);
    }

    // After "(" at `open`: the position after the matching ")" (quotes
    // respected), or the end of the text.
    size_t matching_paren(size_t open) {
        int depth = 0;
        bool sq = false, dq = false;
        for (size_t q = open; q < s_.size(); ++q) {
            char c = s_[q];
            if (c == '\\' && !sq) {
                ++q;
            } else if (c == '\'' && !dq) {
                sq = !sq;
            } else if (c == '"' && !sq) {
                dq = !dq;
            } else if (!sq && !dq) {
                if (c == '(') ++depth;
                if (c == ')' && --depth == 0) return q + 1;
            }
        }
        complete_ = false;
        return s_.size();
    }

    // One character (or escape, expansion, substitution) inside double
    // quotes or an unquoted here-document body.
    // The rest of a "…" span whose opening quote is behind the reading
    // position, up to and past its closing quote.
    void double_quoted(ShellWord& w) {
        w.quoted = true;
        const bool outer = in_double_quotes_;
        in_double_quotes_ = true;
        const size_t parts = w.parts.size();
        while (!at_end() && peek() != '"') dq_char(w, /*heredoc=*/false);
        // "" is a word of its own (an empty field), as '' is.
        if (w.parts.size() == parts) mark(w, w.value.size(), ShellWordPart::Kind::Literal, true);
        in_double_quotes_ = outer;
        if (at_end()) complete_ = false;
        else ++p_;
    }

    void dq_char(ShellWord& w, bool heredoc) {
        char c = peek();
        if (c == '\\') {
            char n = peek(1);
            if (n == '\n') {
                p_ += 2;
                return;
            }
            if (n == '$' || n == '`' || n == '\\' || (n == '"' && !heredoc)) {
                w.value += n;
                mark(w, w.value.size() - 1, ShellWordPart::Kind::Literal, true);
                p_ += 2;
                return;
            }
            w.value += c;
            mark(w, w.value.size() - 1, ShellWordPart::Kind::Literal, true);
            ++p_;
            return;
        }
        if (c == '$') {
            dollar(w, /*in_dq=*/true);
            return;
        }
        if (c == '`') {
            backtick(w, /*in_dq=*/true);
            return;
        }
        w.value += c;
        mark(w, w.value.size() - 1, ShellWordPart::Kind::Literal, true);
        ++p_;
    }

    // Appends value[before…] to the word's parts as one piece of `kind`.
    static void mark(ShellWord& w, size_t before, ShellWordPart::Kind kind, bool quoted, size_t substitution = 0) {
        if (before > w.value.size()) return;
        std::string_view piece = std::string_view(w.value).substr(before);
        if (kind == ShellWordPart::Kind::Literal && !w.parts.empty() && w.parts.back().kind == kind &&
            w.parts.back().quoted == quoted) {
            w.parts.back().text.append(piece);
            return;
        }
        ShellWordPart part;
        part.kind = kind;
        // A substitution is found by its index in `substitution_lists`; its text is in the value.
        if (kind != ShellWordPart::Kind::Substitution && kind != ShellWordPart::Kind::Process)
            part.text = std::string(piece);
        part.quoted = quoted;
        part.substitution = substitution;
        w.parts.push_back(std::move(part));
    }

    // A "$" at the reading position.
    void dollar(ShellWord& w, bool in_dq) {
        const size_t start = p_;
        char n = peek(1);
        if (!in_dq && n == '\'') {
            p_ += 2;
            w.quoted = true;
            const size_t before = w.value.size();
            ansi_c(w);
            // bash ends the string's value at a NUL it decodes.
            if (size_t nul = w.value.find('\0', before); nul != std::string::npos) w.value.resize(nul);
            mark(w, before, ShellWordPart::Kind::Literal, true);
            return;
        }
        if (!in_dq && n == '"') {  // $"…": a translated string, read as "…"
            p_ += 2;
            double_quoted(w);
            return;
        }
        ShellWordPart::Kind kind = ShellWordPart::Kind::Parameter;
        if (n == '(' && peek(2) == '(' && closes_as_arithmetic(p_ + 1)) {
            kind = ShellWordPart::Kind::Arithmetic;
            arithmetic(w);
        } else if (n == '(') {
            read_substitution_at(w, p_ + 2, p_);
            return;
        } else if (n == '{') {
            braced_parameter(w);
        } else if (is_name_start(n)) {
            p_ += 2;
            while (!at_end() && is_name_char(peek())) ++p_;
            w.expands = true;
        } else if (is_digit(n) || is_one_of(std::string_view(&n, 1), {"@", "*", "#", "?", "-", "$", "!"})) {
            p_ += 2;
            w.expands = true;
        } else {
            ++p_;  // a lone "$" is itself
            kind = ShellWordPart::Kind::Literal;
        }
        const size_t before = w.value.size();
        w.value.append(s_.substr(start, p_ - start));
        mark(w, before, kind, in_dq || kind == ShellWordPart::Kind::Literal);
    }

    // $( … ), <( … ), >( … ): `from` is the first byte of the body, `opener`
    // the position of "$", "<" or ">".
    void read_substitution_at(ShellWord& w, size_t from, size_t opener) {
        w.expands = true;
        if (depth_ + 1 > kMaxShellNesting) {
            w.value.append(s_.substr(opener));
            // Not read: a part that stands for it, without a copy of the rest.
            ShellWordPart unread;
            unread.kind = ShellWordPart::Kind::Substitution;
            unread.quoted = in_double_quotes_;
            unread.substitution = std::string::npos;
            w.parts.push_back(std::move(unread));
            p_ = from;
            too_deep(')');
            return;
        }
        Reader inner(*this, depth_ + 1);
        // Made before what it holds, so that the walk, which meets it first,
        // finds what follows it in memory after it.
        ShellList& list = w.substitution_lists.emplace_back();
        size_t close = inner.read_substitution(from, list);
        if (!inner.complete()) complete_ = false;
        if (inner.truncated()) truncated_ = true;
        simple_commands_ += inner.simple_commands();
        p_ = std::min(close + 1, s_.size());
        const size_t before = w.value.size();
        w.value.append(s_.substr(opener, p_ - opener));
        mark(w, before, s_[opener] == '$' ? ShellWordPart::Kind::Substitution : ShellWordPart::Kind::Process,
             in_double_quotes_, w.substitution_lists.size() - 1);
    }

    static void take_substitutions(ShellWord& to, ShellWord& from) {
        for (auto& l : from.substitution_lists) to.substitution_lists.push_back(std::move(l));
    }

    // $(( … )): arithmetic; command substitutions inside it still run.
    // A $( … ) or ` … ` met inside an arithmetic or braced expansion: read
    // whole so that its commands are seen and its parentheses and braces do
    // not count for the enclosing construct. False when none starts here.
    bool nested_substitution(ShellWord& w, bool in_double_quotes) {
        ShellWord inner;
        if (peek() == '$' && peek(1) == '(' && peek(2) != '(') {
            read_substitution_at(inner, p_ + 2, p_);
        } else if (peek() == '`') {
            backtick(inner, in_double_quotes);
        } else {
            return false;
        }
        take_substitutions(w, inner);
        return true;
    }

    void arithmetic(ShellWord& w) {
        w.expands = true;
        p_ += 3;
        int depth = 0;
        while (!at_end()) {
            char c = peek();
            if (nested_substitution(w, false)) continue;
            if (c == '(') ++depth;
            if (c == ')') {
                if (depth == 0 && peek(1) == ')') {
                    p_ += 2;
                    return;
                }
                --depth;
            }
            ++p_;
        }
        complete_ = false;
    }

    // ${ … }: nested expansions, quotes and substitutions inside are read so
    // that the closing brace is the right one and inner substitutions are seen.
    void braced_parameter(ShellWord& w) {
        w.expands = true;
        p_ += 2;
        int depth = 1;
        bool dq = false;
        while (!at_end()) {
            char c = peek();
            if (c == '\\') {
                p_ = std::min(p_ + 2, s_.size());
                continue;
            }
            if (c == '\'' && !dq) {
                size_t close = s_.find('\'', p_ + 1);
                p_ = close == std::string_view::npos ? s_.size() : close + 1;
                continue;
            }
            if (c == '"') {
                dq = !dq;
                ++p_;
                continue;
            }
            if (nested_substitution(w, dq)) continue;
            if (c == '$' && peek(1) == '{') {
                ++depth;
                p_ += 2;
                continue;
            }
            if (c == '}' && !dq && --depth == 0) {
                ++p_;
                return;
            }
            ++p_;
        }
        complete_ = false;
    }

    // ` … `: a backslash keeps its meaning only before ` \ $ (and " inside
    // double quotes); the body is the text the shell then reads.
    void backtick(ShellWord& w, bool in_dq) {
        w.expands = true;
        const size_t start = p_;
        ++p_;
        std::string body;
        bool closed = false;
        while (!at_end()) {
            char c = peek();
            if (c == '`') {
                ++p_;
                closed = true;
                break;
            }
            if (c == '\\' && p_ + 1 < s_.size()) {
                char n = s_[p_ + 1];
                if (n == '`' || n == '\\' || n == '$' || (in_dq && n == '"')) {
                    body += n;
                } else {
                    body += c;
                    body += n;
                }
                p_ += 2;
                continue;
            }
            body += c;
            ++p_;
        }
        if (!closed) complete_ = false;
        if (depth_ + 1 > kMaxShellNesting) {
            truncated_ = true;
            w.substitution_lists.emplace_back();
        } else {
            ShellScript inner = Reader(body, depth_ + 1).read_script();
            if (!inner.complete) complete_ = false;
            if (inner.truncated) truncated_ = true;
            simple_commands_ += inner.simple_commands;
            w.substitution_lists.push_back(std::move(inner.list));
        }
        const size_t before = w.value.size();
        w.value.append(s_.substr(start, p_ - start));
        mark(w, before, ShellWordPart::Kind::Substitution, in_dq, w.substitution_lists.size() - 1);
    }

    // $' … ': the escapes of ANSI-C quoting.
    void ansi_c(ShellWord& w) {
        while (!at_end()) {
            char c = peek();
            if (c == '\'') {
                ++p_;
                return;
            }
            if (c != '\\' || p_ + 1 >= s_.size()) {
                w.value += c;
                ++p_;
                continue;
            }
            char n = s_[p_ + 1];
            p_ += 2;
            switch (n) {
                case 'a': w.value += '\a'; break;
                case 'b': w.value += '\b'; break;
                case 'e':
                case 'E': w.value += '\x1b'; break;
                case 'f': w.value += '\f'; break;
                case 'n': w.value += '\n'; break;
                case 'r': w.value += '\r'; break;
                case 't': w.value += '\t'; break;
                case 'v': w.value += '\v'; break;
                case 'c':
                    if (!at_end()) {
                        w.value += static_cast<char>(peek() & 0x1f);
                        ++p_;
                    }
                    break;
                case 'x': {
                    unsigned v = 0;
                    int k = 0;
                    for (; k < 2 && !at_end() && std::isxdigit(static_cast<unsigned char>(peek())); ++k, ++p_)
                        v = v * 16 + static_cast<unsigned>(hex_digit(peek()));
                    if (k == 0) {
                        w.value += "\\x";
                    } else {
                        w.value += static_cast<char>(v);
                    }
                    break;
                }
                case 'u':
                case 'U': {
                    unsigned v = 0;
                    int k = 0;
                    const int max = n == 'u' ? 4 : 8;
                    for (; k < max && !at_end() && std::isxdigit(static_cast<unsigned char>(peek())); ++k, ++p_)
                        v = v * 16 + static_cast<unsigned>(hex_digit(peek()));
                    if (k == 0) {
                        w.value += '\\';
                        w.value += n;
                    } else {
                        std::string encoded;
                        utf8::append(encoded, static_cast<char32_t>(v));
                        w.value += encoded;
                    }
                    break;
                }
                default:
                    if (n >= '0' && n <= '7') {
                        unsigned v = static_cast<unsigned>(n - '0');
                        for (int k = 1; k < 3 && !at_end() && peek() >= '0' && peek() <= '7'; ++k, ++p_)
                            v = v * 8 + static_cast<unsigned>(peek() - '0');
                        w.value += static_cast<char>(v & 0xff);
                    } else if (n == '\\' || n == '\'' || n == '"' || n == '?') {
                        w.value += n;
                    } else {
                        w.value += '\\';
                        w.value += n;
                    }
            }
        }
        complete_ = false;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - 'A' + 10;
    }
};

}  // namespace

ShellScript parse_shell(std::string_view text) { return Reader(text, 0).read_script(); }

namespace {
thread_local uint64_t lists_let_go = 0;
}  // namespace

ShellList::~ShellList() { ++lists_let_go; }

const ShellCompoundParts& ShellCommand::compound() const {
    static const ShellCompoundParts none;
    return compound_.empty() ? none : compound_.front();
}

ShellCompoundParts& ShellCommand::compound_to_fill() {
    if (compound_.empty()) compound_.emplace_back();
    return compound_.front();
}

uint64_t shell_lists_let_go() { return lists_let_go; }

const ShellCommand* single_command(const ShellList& list) {
    if (list.items.size() != 1 || list.items[0].pipelines.size() != 1 ||
        list.items[0].pipelines[0].commands.size() != 1)
        return nullptr;
    return &list.items[0].pipelines[0].commands[0];
}

}  // namespace brenwick::security
