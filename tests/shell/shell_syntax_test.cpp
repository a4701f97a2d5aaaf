// The shell reader: the tree it builds for lists, pipelines, compound
// commands and words, checked against how bash reads the same lines.
#include "shell/shell_syntax.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"

#include <random>
#include <string>
#include <vector>

namespace brenwick::security {
namespace {

std::string render(const ShellList& list);

std::string render_words(const ShellNodes<ShellWord>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w.value;
    }
    return out;
}

// A compact picture of a command: [words] for a simple command (assignments
// first, redirections after "/"), and a named form for each compound.
std::string render(const ShellCommand& c) {
    using K = ShellCommand::Kind;
    std::string lists;
    for (const auto& l : c.lists) {
        if (!lists.empty()) lists += " | ";
        lists += render(l);
    }
    std::string out;
    switch (c.kind) {
        case K::Simple: {
            std::string inner = render_words(c.assignments);
            if (!c.assignments.empty() && !c.words.empty()) inner += ' ';
            inner += render_words(c.words);
            for (const auto& r : c.redirects) inner += " /" + r.fd + r.op + " " + std::string(r.target.value);
            out = "[" + inner + "]";
            break;
        }
        case K::Subshell: out = "sub(" + lists + ")"; break;
        case K::Group: out = "group(" + lists + ")"; break;
        case K::If: out = "if(" + lists + ")"; break;
        case K::While: out = "while(" + lists + ")"; break;
        case K::Until: out = "until(" + lists + ")"; break;
        case K::For: out = "for " + c.compound().name + (c.compound().has_in ? " in " + render_words(c.words) : "") + "(" + lists + ")"; break;
        case K::ArithFor: out = "arithfor(" + lists + ")"; break;
        case K::Case: {
            out = "case " + std::string(c.compound().subject.value) + "(";
            for (size_t i = 0; i < c.compound().arms.size(); ++i) {
                if (i) out += " ";
                out += render_words(c.compound().arms[i].patterns) + ": " + (i < c.lists.size() ? render(c.lists[i]) : "") +
                       c.compound().arms[i].terminator;
            }
            out += ")";
            break;
        }
        case K::Function: out = "fn " + c.compound().name + "(" + lists + ")"; break;
        case K::Arith: out = "arith(" + c.compound().arith + ")"; break;
        case K::Conditional: out = "cond(" + render_words(c.words) + ")"; break;
    }
    if (c.kind != K::Simple) {
        for (const auto& r : c.redirects) out += " /" + r.fd + r.op + " " + std::string(r.target.value);
    }
    return out;
}

std::string render(const ShellList& list) {
    std::string out;
    for (const auto& item : list.items) {
        if (!out.empty()) out += " ; ";
        for (const auto& p : item.pipelines) {
            if (p.joiner == ShellPipeline::Joiner::And) out += " && ";
            if (p.joiner == ShellPipeline::Joiner::Or) out += " || ";
            if (p.negated) out += "! ";
            for (size_t i = 0; i < p.commands.size(); ++i) {
                if (i) out += p.stderr_piped[i - 1] ? " |& " : " | ";
                out += render(p.commands[i]);
            }
        }
        if (item.end == ShellListItem::End::Background) out += " &";
    }
    return out;
}

TEST(ShellSyntax, StructureTable) {
    const std::pair<std::string, std::string> cases[] = {
        // Lists, and-or chains and pipelines.
        {"true\nrm -rf ~", "[true] ; [rm -rf ~]"},
        {"a; b & c", "[a] ; [b] & ; [c]"},
        {"a && b || c", "[a] && [b] || [c]"},
        {"a | b |& c", "[a] | [b] |& [c]"},
        {"! a | b; ! ! c", "! [a] | [b] ; [c]"},
        {"a &&\n  b |\n c", "[a] && [b] | [c]"},
        {"a \\\n  b", "[a b]"},
        {"echo hi # rm -rf ~\nls", "[echo hi] ; [ls]"},
        {"echo a#b", "[echo a#b]"},
        {"time -p make", "[make]"},
        {"time -p -- rm -rf ~", "[rm -rf ~]"},
        // A coprocess runs in a subshell; its NAME is only taken before a compound command.
        {"coproc rm -rf ~; wait", "sub([rm -rf ~]) ; [wait]"},
        {"coproc X { rm -rf ~; }", "sub(group([rm -rf ~]))"},
        {"coproc X rm -rf ~", "sub([X rm -rf ~])"},
        // "$((" that does not close as arithmetic is a substitution holding a subshell.
        {"echo $((true) ; rm -rf ~)", "[echo $((true) ; rm -rf ~)]"},
        // Compound commands, reserved words only in command position.
        {"{ cd; rm -rf .ssh; }", "group([cd] ; [rm -rf .ssh])"},
        {"(cd /; ls) && pwd", "sub([cd /] ; [ls]) && [pwd]"},
        {"if true; then cd; elif x; then y; else z; fi; rm -rf .ssh",
         "if([true] | [cd] | [x] | [y] | [z]) ; [rm -rf .ssh]"},
        {"while a; do b; done", "while([a] | [b])"},
        {"until a\ndo\n b\ndone", "until([a] | [b])"},
        {"for d in ~ /tmp; do cd $d; rm -rf .ssh; done", "for d in ~ /tmp([cd $d] ; [rm -rf .ssh])"},
        {"for f; do echo $f; done", "for f([echo $f])"},
        {"for ((i=0; i<3; i++)); do echo; done", "arithfor([echo])"},
        {"case $x in a|b) cd;; (c) ls;& *) pwd;;& esac", "case $x(a b: [cd];; c: [ls];& *: [pwd];;&)"},
        {"case x in y) z\nesac", "case x(y: [z])"},
        {"f() { cd; }; f; rm -rf .ssh", "fn f(group([cd])) ; [f] ; [rm -rf .ssh]"},
        {"function g { ls; }", "fn g(group([ls]))"},
        {"function h() (pwd)", "fn h(sub([pwd]))"},
        {"echo if then fi; echo {", "[echo if then fi] ; [echo {]"},
        {"(( x > 1 )) && [[ -d a && b < c ]]", "arith( x > 1 ) && cond([[ -d a && b < c ]])"},
        {"{ ls; } > out 2>&1", "group([ls]) /> out /2>& 1"},
        // Assignments and redirections are kept apart from the words.
        {"A=1 B=\"x y\" env", "[A=1 B=x y env]"},
        {"arr=(a b) x=$(rm -rf ~) cmd", "[arr=(a b) x=$(rm -rf ~) cmd]"},
        {"echo A=1", "[echo A=1]"},
        {"cmd >f 2>>g <h &>/dev/null {fd}>x 3<&0", "[cmd /> f /2>> g /< h /&> /dev/null /{fd}> x /3<& 0]"},
        {"diff <(ls a) >(cat)", "[diff <(ls a) >(cat)]"},
        // Unterminated and stray pieces: what can be read is read.
        {"echo 'open; rm -rf ~", "[echo open; rm -rf ~]"},
        {"fi; rm -rf ~", "[rm -rf ~]"},
        {") rm -rf ~", "[rm -rf ~]"},
        {"{ rm -rf ~", "group([rm -rf ~])"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(render(parse_shell(input).list), expected);
    }
}

TEST(ShellSyntax, CompletenessFlags) {
    EXPECT_TRUE(parse_shell("a; b && c | d").complete);
    for (const char* open : {"echo 'x", "echo \"x", "echo $(x", "echo `x", "{ x", "if a; then b", "( x", "fi",
                             "cat <<EOF\nno end", "case x in"}) {
        SCOPED_TRACE(open);
        auto s = parse_shell(open);
        EXPECT_FALSE(s.complete);
        EXPECT_FALSE(s.truncated);
    }
    // Nesting beyond the limit stops the reading and says so.
    std::string deep;
    for (size_t i = 0; i < kMaxShellNesting + 5; ++i) deep += "( ";
    deep += "rm -rf ~ )";
    auto s = parse_shell(deep);
    EXPECT_TRUE(s.truncated);
    std::string deep_subst;
    for (size_t i = 0; i < kMaxShellNesting + 5; ++i) deep_subst += "$(";
    EXPECT_TRUE(parse_shell(deep_subst + "x)").truncated);
    // With no ")" left anywhere nothing past the limit could ever close: the
    // shell would stop at a syntax error, so the text is only incomplete.
    auto unclosed = parse_shell(deep_subst);
    EXPECT_FALSE(unclosed.truncated);
    EXPECT_FALSE(unclosed.complete);
    // Deep but within the limit is read whole.
    std::string ok;
    for (size_t i = 0; i + 1 < kMaxShellNesting; ++i) ok = "( " + ok + " )";
    ok.insert(ok.size() / 2, "x");
    auto o = parse_shell(ok);
    EXPECT_TRUE(o.complete);
    EXPECT_FALSE(o.truncated);
}

struct WordCase {
    std::string input;  // a command line whose second word is checked
    std::string value;
    bool expands, quoted, glob, tilde;
    std::vector<std::string> substitutions;  // each one's reading, rendered
};

std::vector<std::string> rendered_substitutions(const ShellWord& w) {
    std::vector<std::string> out;
    for (const auto& l : w.substitution_lists) out.push_back(render(l));
    return out;
}

TEST(ShellSyntax, WordTable) {
    const WordCase cases[] = {
        {"x r\\m", "rm", false, true, false, false, {}},
        {"x 'a b'\"c\"d", "a bcd", false, true, false, false, {}},
        {"x \"a\\\"b\\$c\\x\"", "a\"b$c\\x", false, true, false, false, {}},
        {"x $'a\\tb\\x41\\101\\'\\u00e9'", "a\tbAA'\u00e9", false, true, false, false, {}},
        {"x ~/.ssh", "~/.ssh", false, false, false, true, {}},
        {"x \"~\"", "~", false, true, false, false, {}},
        {"x $HOME/a", "$HOME/a", true, false, false, false, {}},
        {"x \"${HOME%/}\"", "${HOME%/}", true, true, false, false, {}},
        {"x '$HOME'", "$HOME", false, true, false, false, {}},
        {"x $(echo ~)", "$(echo ~)", true, false, false, false, {"[echo ~]"}},
        {"x \"$(a \"b)\" c)\"", "$(a \"b)\" c)", true, true, false, false, {"[a b) c]"}},
        {"x `echo \\`pwd\\``", "`echo \\`pwd\\``", true, false, false, false, {"[echo `pwd`]"}},
        {"x $((1 + $(f)))", "$((1 + $(f)))", true, false, false, false, {"[f]"}},
        {"x ${a:-$(g)}", "${a:-$(g)}", true, false, false, false, {"[g]"}},
        {"x $(case a in b) c;; esac)", "$(case a in b) c;; esac)", true, false, false, false,
         {"case a(b: [c];;)"}},
        {"x *.o", "*.o", false, false, true, false, {}},
        {"x '*'", "*", false, true, false, false, {}},
        {"x a$", "a$", false, false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto s = parse_shell(c.input);
        ASSERT_EQ(s.list.items.size(), 1u);
        const auto& words = s.list.items[0].pipelines[0].commands[0].words;
        ASSERT_EQ(words.size(), 2u);
        const ShellWord& w = words[1];
        EXPECT_EQ(std::string_view(w.value), c.value);
        EXPECT_EQ(w.expands, c.expands);
        EXPECT_EQ(w.quoted, c.quoted);
        EXPECT_EQ(w.glob, c.glob);
        EXPECT_EQ(w.tilde, c.tilde);
        EXPECT_EQ(rendered_substitutions(w), c.substitutions);
        EXPECT_EQ(w.text(), c.input.substr(2));
        if (!c.expands && !c.glob && !c.tilde) {
            // bash itself agrees on the value of a word it can know.
            platform::SpawnOptions o;
            o.argv = {"/bin/bash", "-c", "printf '<%s>' " + std::string(w.text())};
            // The reader takes $'…' as UTF-8, as bash does in a UTF-8 locale, whatever this one is.
            o.env = {{"LC_ALL", "C.UTF-8"}, {"LANG", std::nullopt}};
            o.std_out = platform::Stdio::pipe();
            o.std_err = platform::Stdio::pipe();
            auto run = platform::run_capture(std::move(o));
            ASSERT_TRUE(run.has_value());
            EXPECT_EQ(run->stdout_text, "<" + c.value + ">");
        }
    }
}

// Any text reads without fault (the sanitizers watch) and within the
// nesting bound, however its quotes and constructs are cut.
TEST(ShellSyntax, ArbitraryTextReads) {
    const std::vector<std::string> pieces = {
        "(",  ")",  "{",  "}",    ";",  "&",    "|",    "<",    ">",    "$",  "`",  "'",  "\"", "\\", "\n",
        " ",  "a",  "rm", "-rf",  "~",  "cd",   "if",   "then", "fi",   "do", "done", "for", "in", "case", "esac",
        ";;", "$(", "${", "<<",   "EOF", "=",   "#",    "*",    "!",    "[[", "]]", "((", "))", "f()", "$'",
        "\\\n", "function", "..", "/"};
    std::mt19937 rng(48);
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        const size_t length = rng() % 40;
        for (size_t k = 0; k < length; ++k) s += pieces[rng() % pieces.size()];
        SCOPED_TRACE(s);
        auto script = parse_shell(s);
        EXPECT_FALSE(script.truncated);
    }
    for (const char* edge : {"echo ${\\", "x $'\\", "x $'\\x", "`\\", "cat <<", "a=(", "$((", "case x in (a"}) {
        SCOPED_TRACE(edge);
        parse_shell(edge);
    }
}

// The pieces of a word that expansion treats alike, and the substitutions
// of words that only hold them inside (arrays, non-arithmetic "$((").
TEST(ShellSyntax, WordPartsAndHiddenSubstitutions) {
    auto first = [](const std::string& line) { return parse_shell(line).list.items[0].pipelines[0].commands[0]; };
    const ShellCommand c = first("echo a\\*\"$x ${y:-/}\"~$(id)'q' $'a\\0b'");
    ASSERT_EQ(c.words.size(), 3u);
    std::vector<std::pair<ShellWordPart::Kind, bool>> kinds;
    for (const auto& p : c.words[1].parts) kinds.emplace_back(p.kind, p.quoted);
    using K = ShellWordPart::Kind;
    EXPECT_EQ(kinds, (std::vector<std::pair<K, bool>>{{K::Literal, false}, {K::Literal, true}, {K::Parameter, true},
                                                        {K::Literal, true}, {K::Parameter, true},
                                                        {K::Literal, false}, {K::Substitution, false},
                                                        {K::Literal, true}}));
    EXPECT_EQ(c.words[2].value, "a");  // bash ends $'…' at its NUL

    EXPECT_EQ(rendered_substitutions(first("a=( $(rm -rf ~) )").assignments[0]),
              std::vector<std::string>{"[rm -rf ~]"});
    EXPECT_EQ(rendered_substitutions(first("declare -a a=($(rm -rf ~))").words[2]),
              std::vector<std::string>{"[rm -rf ~]"});
    const ShellWord sub = first("echo $((rm -rf ~) )").words[1];
    ASSERT_EQ(sub.substitution_lists.size(), 1u);
    EXPECT_EQ(render(sub.substitution_lists[0]), "sub([rm -rf ~])");
    EXPECT_TRUE(first("echo $((1 + (2)))").words[1].substitution_lists.empty());
}

// How deeply command substitutions nest in a word's own substitution parts,
// which the expander reads to stop looking for printed text early.
TEST(ShellSyntax, SubstitutionNesting) {
    const std::pair<const char*, size_t> cases[] = {
        {"x plain", 0},
        {"x $(a b)", 1},
        {"x $(a $(b c))", 2},
        {"x \"$(a \"$(b $(c d))\")\"", 3},
        {"x `a \\`b c\\``", 2},
        {"x $(a $(pwd))", 1},  // a substitution of one plain word does not count
        {"x $(pwd)", 0},
        {"x $()", 0},
        {"x $(a; $(b c))", 1},  // inside a list of two commands nothing is followed
        {"x $(a $(b c) $(d $(e f)))", 3},
        {"x ${a:-$(b c)}", 0},  // inside a parameter part
        {"x $((1 + $(b c)))", 0},
        {"x <(a $(b c))", 0},
    };
    for (const auto& [line, nesting] : cases) {
        SCOPED_TRACE(line);
        const auto s = parse_shell(line);
        ASSERT_EQ(s.list.items.size(), 1u);
        EXPECT_EQ(s.list.items[0].pipelines[0].commands[0].words.at(1).nesting, nesting);
    }
}

TEST(ShellSyntax, HereDocuments) {
    auto s = parse_shell("cat <<EOF; rm -rf build\nrm -rf ~ $(whoami)\nEOF\ncat <<'Q' <<-R\n$(no)\nQ\n\t$(yes)\n\tR\nls");
    EXPECT_EQ(render(s.list), "[cat /<< EOF] ; [rm -rf build] ; [cat /<< Q /<<- R] ; [ls]");
    const auto& first = s.list.items[0].pipelines[0].commands[0].redirects[0].body;
    EXPECT_EQ(first.value, "rm -rf ~ $(whoami)\n");
    EXPECT_EQ(rendered_substitutions(first), std::vector<std::string>{"[whoami]"});
    const auto& redirects = s.list.items[2].pipelines[0].commands[0].redirects;
    EXPECT_EQ(redirects[0].body.value, "$(no)\n");
    EXPECT_TRUE(redirects[0].body.substitution_lists.empty());  // a quoted delimiter: nothing expands
    EXPECT_EQ(redirects[1].body.value, "$(yes)\n");
    EXPECT_EQ(rendered_substitutions(redirects[1].body), std::vector<std::string>{"[yes]"});
    EXPECT_TRUE(s.complete);
}

}  // namespace
}  // namespace brenwick::security
