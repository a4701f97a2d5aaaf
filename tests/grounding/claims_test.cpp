/*
 * These tests cover the part of grounding that works on text: deciding what kind of claim a
 * sentence makes, cutting an answer into clauses, and finding module names in a clause. Most are
 * tables of an input and its expected answer, and a failing row prints its text. English and
 * Indonesian phrases are mixed because the predicates recognize both. A tracker is needed only
 * where a path has to be known to the evidence, and one test compares memoized answers with those
 * computed without a memo.
 */
#include "grounding/claims.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "grounding/clauses.hpp"
#include "grounding/module_claims.hpp"

namespace brenwick::grounding {
namespace {

// One row of a phrase table. The struct is shared by several tables, so `yes` is the answer
// expected from whichever predicate the loop after the table calls.
struct Expect {
    const char* text;
    bool yes;
};

TEST(ClaimPhrases, ExistenceAbsenceAndEmptiness) {
    // A negation outweighs the phrase it contains, as in "is not empty", "non-empty" and "bukan
    // direktori kosong". "kosongkan" only begins with the word for empty, and the "apakah" row
    // asks a question, so neither claims anything.
    const Expect emptiness[] = {
        {"the folder is not empty", false}, {"the folder is empty", true}, {"src/tmp is an empty directory", true},
        {"direktori ini kosong", true}, {"bukan direktori kosong", false}, {"kosongkan", false},
        {"the dir is non-empty", false}, {"apakah folder ini ada atau kosong", false},
    };
    for (const auto& e : emptiness) EXPECT_EQ(claims_emptiness(e.text), e.yes) << e.text;
    // Two rows contain a word for missing but deny that anything is: "tidak ada yang hilang" and
    // "nothing is missing". An underscore continues a word, so "nonexistent_flag" is an identifier
    // and no claim, while the full stop after "non-existent" does no harm.
    const Expect absence[] = {
        {"tidak ada yang hilang", false}, {"file config tidak ada", true}, {"no such file or directory", true},
        {"the nonexistent path", true},   {"nonexistent_flag", false},     {"non-existent.", true},
        {"nothing is missing", false},    {"src/a.rs is missing", true},   {"no changes were needed", false},
    };
    for (const auto& e : absence) EXPECT_EQ(claims_absence(e.text), e.yes) << e.text;
    // Statements of presence count here as well as statements of absence. "adalah" contains "ada"
    // and "presentation" contains "present", so these rows fail if matching ever falls back to
    // plain substrings.
    const Expect status[] = {
        {"the module exists", true}, {"adalah", false}, {"presentation layer", false}, {"ada di src", true},
        {"tidak pernah ada", false}, {"not implemented yet", true}, {"belum diimplementasikan", true},
        {"it is present", true},     {"the parser works well", false},
    };
    for (const auto& e : status) EXPECT_EQ(is_status_claim(e.text), e.yes) << e.text;
}

TEST(ClaimPhrases, WordAndPhraseHelpers) {
    EXPECT_FALSE(contains_whole_word("a_kosong", "kosong"));
    EXPECT_TRUE(contains_whole_word("(kosong)", "kosong"));
    // The search must go on after a rejected hit. The hits at offsets 0 and 6 touch other letters,
    // and only the one at offset 13 stands alone.
    EXPECT_TRUE(contains_whole_word("kosongkosong kosong", "kosong"));
    EXPECT_FALSE(contains_whole_word("\xC3\xA9kosong", "kosong"));  // a Unicode letter is a word character
    EXPECT_FALSE(contains_ascii_whole_word("nonexistent_x", "nonexistent"));
    EXPECT_TRUE(contains_ascii_whole_word("\xC3\xA9nonexistent", "nonexistent"));  // only ASCII counts here
    // The phrase becomes one blank; the blank after it stays.
    EXPECT_EQ(blank_out_failed_read_phrases("failed to read src/a.rs"), "  src/a.rs");
    // Three blanks remain: the one before the phrase, the one that replaces it and the one after
    // it. Were "not empty" blanked first, "is" would be left behind and the longer phrase could no
    // longer match.
    EXPECT_EQ(blank_out_phrases("the folder is not empty now", {"is not empty", "not empty"}), "the folder   now");

    std::vector<std::string> list{"Foo"};
    // An empty string is ignored, an exact duplicate is dropped, and a name that differs only in
    // case is kept as a separate entry.
    push_unique(list, "");
    push_unique(list, "Foo");
    push_unique(list, "foo");
    EXPECT_EQ(list, (std::vector<std::string>{"Foo", "foo"}));
}

TEST(ClaimPhrases, CodeBehaviourAndAssessment) {
    // Sentences about the assistant's own tool use must not pass for statements about the code.
    // "list_files/view_file" names two tools and is ignored, but "list_files/cat" counts because
    // `cat` is not one of them. The same holds after "fungsi": list_files is skipped, parse_config
    // is not. "focused" contains "used" and must not match inside the word.
    const Expect behaviour[] = {
        {"the agent uses list_files to see the tree", false},
        {"the loader uses a cache", true},
        {"uses `view_file` to read", false},
        {"uses list_files/view_file", false},
        {"uses list_files/cat", true},
        {"it uses tools", false},
        {"it uses the tool", true},
        {"menggunakan alat find_files", false},
        {"using  list_files", false},
        {"fungsi list_files mengembalikan daftar", false},
        {"fungsi parse_config membaca file", true},
        {"the parser struct holds state", true},
        {"i focused on the tree", false},
    };
    for (const auto& e : behaviour) EXPECT_EQ(claims_code_behaviour(e.text), e.yes) << e.text;
    // The row about the parser struct appears in both tables with the answer yes, so the two
    // predicates overlap and a single sentence can satisfy both.
    const Expect assessment[] = {
        {"the handler lacks validation", true}, {"it doesn't validate input", true},
        {"the build failed to compile", true}, {"the parser struct holds state", true},
        {"the tests pass", false},
    };
    for (const auto& e : assessment) EXPECT_EQ(claims_code_assessment(e.text), e.yes) << e.text;
}

// The memo keeps copies of the texts it was asked about: answers given while
// it lives must not change once its key storage has grown past one block, nor
// for a text longer than a block, nor when a text is asked again later.
TEST(ClaimPhrases, MemoAnswersAsTheFunctions) {
    std::vector<std::string> texts = {std::string(20'000, 'x') + " is empty", "the loader uses a cache",
                                      "uses `view_file` to read", "src/a.rs is missing", "the tests pass",
                                      "could not read src/a.rs", "src/b is not empty"};
    // Two different endings alternate over numbered names, so neighbouring texts have different
    // answers: module_0 is not implemented, module_1 lacks validation. A lookup that returned the
    // entry of another text would then be noticed.
    for (int i = 0; i < 2'000; ++i) {
        texts.push_back("module_" + std::to_string(i) + (i % 3 == 0 ? " is not implemented" : " lacks validation"));
    }
    using Answers = std::array<bool, 6>;
    auto answers = [](const std::string& text) {
        return Answers{claims_emptiness(text),       claims_absence(text),          is_status_claim(text),
                       claims_code_behaviour(text),  claims_code_assessment(text), has_failed_read_phrase(text)};
    };
    std::vector<Answers> plain;
    // These reference answers have to be collected before the memo is constructed, since it
    // becomes the active one on construction and would otherwise take part in its own comparison.
    for (const std::string& text : texts) plain.push_back(answers(text));
    ClaimMemo memo;
    ASSERT_EQ(ClaimMemo::active(), &memo);
    // The first round fills the memo while its storage grows, and the second asks for every text
    // again once all of them are stored.
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(answers(texts[i]), plain[i]) << texts[i].substr(0, 40);
    }
}

// A cut needs a claim of its own on both sides. "src/a.rs is empty and src/b.rs does not exist"
// becomes two clauses, but "src/a.rs, src/b.rs and src/c.rs do not exist" stays whole, because the
// paths share one predicate and would lose it if separated.
TEST(ClaimClauses, AnswersAreCutIntoSeparateClaims) {
    using C = std::vector<std::string>;
    // A parenthesis holding a claim is lifted out and placed before the sentence around it, while
    // "(in docs)" claims nothing and stays. A bold label is split off at its colon, but a path
    // before a colon keeps its predicate. The full stop disappears at a cut between sentences and
    // remains at the end of the answer.
    const std::pair<const char*, C> cases[] = {
        {"src/a.rs exists, but src/b.rs is empty", {"src/a.rs exists", "src/b.rs is empty"}},
        {"The file src/a.rs does not exist. The directory src/b is empty.",
         {"The file src/a.rs does not exist", "The directory src/b is empty."}},
        {"src/a.rs, src/b.rs and src/c.rs do not exist", {"src/a.rs, src/b.rs and src/c.rs do not exist"}},
        {"src/a.rs is empty and src/b.rs does not exist", {"src/a.rs is empty", "src/b.rs does not exist"}},
        {"I checked the tree (src/x.rs does not exist) and found nothing",
         {"src/x.rs does not exist", "I checked the tree", "found nothing"}},
        {"see the notes (in docs)", {"see the notes (in docs)"}},
        {"**Status:** src/a.rs does not exist", {"**Status", "src/a.rs does not exist"}},
        {"src/a.rs: does not exist", {"src/a.rs: does not exist"}},
        {"Although src/a.rs exists, src/b.rs is empty", {"Although src/a.rs exists", "src/b.rs is empty"}},
        {"While src/a is empty, it handles requests", {"While src/a is empty", "it handles requests"}},
        {"a\r\nb", {"a", "b"}},
        {"", {}},
        {"src/a exists,,", {"src/a exists"}},
    };
    for (const auto& [answer, clauses] : cases) EXPECT_EQ(extract_claim_clauses(answer), clauses) << answer;
    // Leading blanks are skipped, and "it" has to be a whole word, so "items" is not taken for a
    // pronoun.
    EXPECT_TRUE(starts_with_deictic_subject("  it handles x"));
    EXPECT_FALSE(starts_with_deictic_subject("items are here"));
}

TEST(ClaimClauses, PathsNamedAsThePlaceOfSomethingElse) {
    ToolCallTracker t;
    t.known_paths.insert("src/config");
    t.known_paths.insert("src");
    // The two calls differ only in the last argument, which must be true for the wording "in
    // src/config" alone to make the path a location.
    EXPECT_TRUE(path_named_as_location("src/config", "the config lives in src/config", {"src/config"}, t, true));
    EXPECT_FALSE(path_named_as_location("src/config", "the config lives in src/config", {"src/config"}, t, false));
    // "begin" ends in "in", so the last row checks that the preposition is matched as a word.
    const Expect single[] = {
        {"inside folder src", true}, {"di subdirektori src", true}, {"within src", true}, {"begin src", false},
    };
    for (const auto& e : single) EXPECT_EQ(path_named_as_location("src", e.text, {"src"}, t, true), e.yes) << e.text;
    // Another path below `src` in the same clause makes it a location even with the flag off.
    EXPECT_TRUE(path_named_as_location("src", "src has src/main.rs", {"src", "src/main.rs"}, t, false));
}

TEST(ModuleClaims, TokensRecordPunctuationAndEmphasis) {
    // The known names are in lower case and token text is lowered to match, which is why `Parser`
    // is found as "parser".
    const NameSet names{"parser", "detector"};
    auto tok = [&](const char* w) { return parse_symbol_token(w, names); };
    auto p = tok("`Parser`,");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text, "parser");
    EXPECT_TRUE(p->ends_with_comma && p->is_code_identifier && p->is_emphasized);
    auto l = tok("**lexer**:");
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->ends_with_colon && l->is_emphasized && !l->is_code_identifier);
    auto a = tok("(ast).");
    ASSERT_TRUE(a);
    // Brackets and a final full stop are stripped without setting a flag, unlike the comma and the
    // colon above.
    EXPECT_EQ(*a, (ClaimToken{"ast", std::nullopt, false, false, false, false, false}));
    EXPECT_FALSE(tok("parse()")->has_path_syntax);
    // Only the closing bracket is trimmed here. The opening one is left inside the text and makes
    // the token count as path syntax, whereas the empty pair of "parse()" disappears completely.
    EXPECT_EQ(tok("foo(bar)")->text, "foo(bar");
    EXPECT_TRUE(tok("foo(bar)")->has_path_syntax);
    // The module is taken from the last part of a two-part path. A `std` prefix, a third part or
    // an empty first part leaves it unset, even where the last part is a known name.
    EXPECT_EQ(tok("crate::Parser")->path_module, "parser");
    EXPECT_FALSE(tok("std::parser")->path_module);
    EXPECT_FALSE(tok("a::b::c")->path_module);
    EXPECT_FALSE(tok("::parser")->path_module);
    EXPECT_EQ(tok("grounding.Detector")->path_module, "detector");
    // Tokens made of nothing but markup or dots are dropped. A lone comma is kept because it
    // carries the separator between listed names, and "&" is kept with its own text.
    for (const char* none : {"**", "...", "`"}) EXPECT_FALSE(tok(none)) << none;
    EXPECT_TRUE(tok(",")->ends_with_comma);
    EXPECT_EQ(tok("&")->text, "&");
}

TEST(ModuleClaims, NamesAreFoundOnlyWhereTheClauseTalksAboutModules) {
    const NameSet names{"parser", "lexer", "ast", "lib", "token_store"};
    using V = std::vector<std::string>;
    // A known name alone is not enough, as "parser handles tokens" yields nothing. It needs a sign
    // that a module is meant: the word module nearby, backticks, a bold list item, a crate path or
    // an underscore in the name. A comma carries the sign on, so `lexer` is found after a quoted
    // `parser`. `lib` is not reported although it is in the set.
    const std::pair<const char*, V> cases[] = {
        {"modul parser, lexer dan ast sudah ada", {"parser", "lexer", "ast"}},
        {"The parser and lexer modules are empty", {"parser", "lexer"}},
        {"parser handles tokens", {}},
        {"- **parser**: handles tokens", {"parser"}},
        {"1. **parser** handles tokens", {"parser"}},
        {"`parser` is missing", {"parser"}},
        {"`lib` is empty", {}},
        {"the token_store keeps state", {"token_store"}},
        {"see crate::lexer for details", {"lexer"}},
        {"`parser`, lexer and more", {"parser", "lexer"}},
        {"- 2.", {}},
    };
    for (const auto& [clause, want] : cases) EXPECT_EQ(extract_module_claims(clause, names, {}), want) << clause;
    // Names in the third argument are left out of the result, an empty set of known names finds
    // nothing, and a module named twice is reported once.
    EXPECT_EQ(extract_module_claims("`parser` is missing", names, {"parser"}), V{});
    EXPECT_EQ(extract_module_claims("modul parser", {}, {}), V{});
    EXPECT_EQ(extract_module_claims("module parser and module parser", names, {}), V{"parser"});
}

}  // namespace
}  // namespace brenwick::grounding
