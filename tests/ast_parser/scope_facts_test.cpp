// Scope facts: bindings, kills, outer modifications and function records.
#include "ast_parser/scope_facts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ast_parser/kind_table.hpp"
#include "helpers.hpp"

namespace brenwick::ast {
namespace {

using testing::parse;

struct Facts {
    testing::Parsed parsed;
    ScopeFacts facts;
    // Returns a reference into facts, so the Facts object must outlive it. An unknown name records
    // a failure and falls back to the first function, which needs a non-empty list.
    const FunctionFacts& fn(std::string_view name) const {
        for (const auto& f : facts.functions)
            if (f.name == name) return f;
        ADD_FAILURE() << "no function " << name;
        return facts.functions.front();
    }
};

Facts facts_of(SourceLanguage lang, std::string src) {
    Facts f{parse(lang, std::move(src)), {}};
    // The facts are filled in after construction because the collection reads the tree and source
    // already stored in f.
    f.facts = collect_scope_facts(lang, f.parsed.root(), f.parsed.source, true);
    return f;
}

// Only a and d reach outer collections without a declaration: b rebinds items locally first, while
// c declares it global and so changes the outer one.
TEST(ScopeFacts, PythonOuterModification) {
    auto f = facts_of(SourceLanguage::Python,
                      "def a():\n    items.pop()\n"
                      "def b():\n    items = []\n    items.pop()\n"
                      "def c():\n    global items\n    items = []\n    items.clear()\n"
                      "def d():\n    items.append(1)\n    x[0] = 1\n    y[1:] = []\n");
    // Outer modifications surface at the file root as kills of the name.
    EXPECT_TRUE(f.facts.invalidated_collections.contains("items"));
    EXPECT_TRUE(f.facts.modified_outer_names.contains("items"));
    EXPECT_TRUE(f.facts.modified_outer_names.contains("y"));
    // Storing into x[0] leaves the length as it was, unlike the slice assignment to y, which can
    // empty it from index 1 on.
    EXPECT_FALSE(f.facts.modified_outer_names.contains("x"));
}

TEST(ScopeFacts, ModifiedNamesPerFunction) {
    // Each function on its own: which outer names it may change.
    struct Case {
        const char* src;
        std::vector<std::string> modified;
    };
    const Case cases[] = {
        {"def f():\n    items.pop()\n", {"items"}},
        {"def f():\n    items = []\n    items.pop()\n", {}},
        {"def f():\n    global items\n    items = []\n", {"items"}},
        {"def f():\n    items.append(1)\n", {}},
        {"def f():\n    x[0] = 1\n", {}},
        {"def f():\n    x[1:] = []\n", {"x"}},
        {"def f():\n    del x[0]\n", {"x"}},
    };
    for (const auto& c : cases) {
        auto p = parse(SourceLanguage::Python, c.src);
        // Collecting from the function node instead of the root leaves just this function's
        // effects in the result, so the rows stay independent. An append or a plain element store
        // expects an empty list, while del x[0] shortens x and reports it.
        auto s = collect_scope_facts(SourceLanguage::Python, p.first("function_definition"), p.source, false);
        EXPECT_EQ(std::vector<std::string>(s.modified_outer_names.begin(), s.modified_outer_names.end()), c.modified)
            << c.src;
    }
}

TEST(ScopeFacts, JavaScriptArrowKillsEnclosingBinding) {
    auto f = facts_of(SourceLanguage::JavaScript,
                      "function outer() {\n  const queue = [1];\n  const take = () => queue.shift();\n"
                      "  const handler = function () {};\n  run(function () {});\n  obj[\"splice\"](0, 1);\n}\n");
    const auto& outer = f.fn("outer");
    // The binding to [1] alone would make queue non-empty, but the arrow can shift it whenever it
    // is called, so the fact is withdrawn in the function that owns the binding.
    EXPECT_FALSE(outer.nonempty_bindings.contains("queue"));
    EXPECT_TRUE(outer.invalidated_collections.contains("queue"));
    // The method is named by a string subscript here, and obj[\"splice\"] must still count as a
    // change to obj.
    EXPECT_TRUE(f.facts.modified_outer_names.contains("obj"));
    std::vector<std::string> names;
    for (const auto& fn : f.facts.functions) names.push_back(fn.name);
    EXPECT_EQ(names, (std::vector<std::string>{"take", "handler", "outer"}));  // inner ones first
    // The function passed to run has no variable to take a name from, so it is listed apart; take
    // and handler get theirs from their declarators.
    EXPECT_EQ(f.facts.anonymous_functions.size(), 1u);
}

// A nested Rust fn cannot capture locals, so the xs popped in inner is not outer's xs and that
// binding survives. A closure does capture, so popping ys kills the fact in other.
TEST(ScopeFacts, RustNestedFunctionsAndClosures) {
    auto f = facts_of(SourceLanguage::Rust,
                      "fn outer() {\n    let xs = vec![1];\n    fn inner() { xs.pop(); }\n}\n"
                      "fn other() {\n    let ys = vec![1];\n    let c = || ys.pop();\n}\n");
    EXPECT_TRUE(f.fn("outer").nonempty_bindings.contains("xs"));
    EXPECT_TRUE(f.fn("other").invalidated_collections.contains("ys"));
}

TEST(ScopeFacts, BindingSpansAndKills) {
    auto f = facts_of(SourceLanguage::Python,
                      "def f(p):\n    n = 4\n    xs = [1]\n    xs = 5\n    m = 2\n    m = g()\n    return n\n");
    const auto& fn = f.fn("f");
    ASSERT_TRUE(fn.nonzero_bindings.contains("n"));
    const auto& span = fn.nonzero_bindings.at("n").front();
    // The span starts just past the literal: \"n = 4\" begins at byte 14 and is five bytes long,
    // so bound_at is 19.
    EXPECT_EQ(span.bound_at, f.parsed.source.find("n = 4") + 5);
    // Rebinding xs from [1] to 5 ends the collection fact and starts a number fact, so the two
    // kinds are tracked separately under one name.
    EXPECT_TRUE(fn.invalidated_collections.contains("xs"));
    EXPECT_TRUE(fn.nonzero_bindings.contains("xs"));
    // The later m = g() has an unknown value, which cancels the fact from m = 2.
    EXPECT_FALSE(fn.nonzero_bindings.contains("m"));
    EXPECT_TRUE(fn.invalidated_numbers.contains("m"));
    EXPECT_TRUE(fn.invalidated_numbers.contains("p"));  // parameters never carry facts
    EXPECT_EQ(fn.line, 1u);
}

TEST(ScopeFacts, GoLoopsAndLen) {
    auto f = facts_of(SourceLanguage::Go,
                      "package p\nfunc a(m map[int]int) {\n\tfor k, v := range m {\n\t}\n}\n"
                      "func b(m map[int]int) {\n\tfor k, v = range m {\n\t}\n}\nfunc len(x int) int { return 0 }\n");
    // These come from b, whose range loop uses = and so assigns names from outside; the := in a
    // declares new ones.
    EXPECT_TRUE(f.facts.modified_outer_names.contains("k"));
    EXPECT_TRUE(f.facts.modified_outer_names.contains("v"));
    // Declaring a function called len rebinds that name at file level, so it is listed among the
    // kills.
    EXPECT_TRUE(f.facts.invalidated_numbers.contains("len"));
    auto p = parse(SourceLanguage::Go, "package p\nfunc a(m map[int]int) {\n\tfor k, v := range m {\n\t}\n}\n");
    auto s = collect_scope_facts(SourceLanguage::Go, p.first("function_declaration"), p.source, false);
    // With a on its own nothing is left, which shows that := contributed no outer name above.
    EXPECT_TRUE(s.modified_outer_names.empty());
}

TEST(ScopeFacts, TestFunctionsAreFlagged) {
    auto f = facts_of(SourceLanguage::Rust, "#[cfg(test)]\nmod tests {\n    fn helper() {}\n}\nfn real() {}\n");
    // The attribute sits on the module, so helper inherits it, while real stands outside.
    EXPECT_TRUE(f.fn("helper").is_test);
    EXPECT_FALSE(f.fn("real").is_test);
}

// The rules run on the candidates the fact walk sets aside; a lost, repeated
// or misplaced candidate, or a wrong path, would change what they judge.
TEST(ScopeFacts, SetAsideCandidatesMatchAFullWalk) {
    auto p = parse(SourceLanguage::Python,
                   "def f(a):\n    x = a[0] / len(a)\n    def g():\n        return open(a)[1]\n"
                   "    return [b % 2 for b in a]\n"
                   "y = f([1])[0]\nclass C:\n    def m(self):\n        return self.v // 3\n");
    SetAsideNodes aside;
    // The last two arguments select which nodes to set aside and where; the facts themselves are
    // not needed here.
    collect_scope_facts(SourceLanguage::Python, p.root(), p.source, true, kHazardCandidate, &aside);

    // The reference result: each candidate with a copy of its ancestors, gathered by an
    // independent walk in document order.
    std::vector<std::pair<TSNode, std::vector<TSNode>>> expected;
    PreorderWalk walk(p.root());
    walk.run([&](TSNode n, Ancestors anc) {
        if (kind_flags(SourceLanguage::Python, n) & kHazardCandidate)
            expected.emplace_back(n, std::vector<TSNode>(anc.begin(), anc.end()));
        return true;
    });
    // Guards against an empty comparison, where two empty lists would agree and prove nothing.
    ASSERT_GT(expected.size(), 8u);
    ASSERT_EQ(aside.sites.size(), expected.size());
    std::vector<TSNode> path;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(same_node(aside.entries[aside.sites[i]].node, expected[i].first)) << i;
        path.clear();
        // A site is an index into entries, and each entry links to its parent by index until
        // kNoParent. Following the links gives the innermost ancestor first, so the path is
        // reversed before it is compared with the walk's root-first order.
        for (uint32_t e = aside.entries[aside.sites[i]].parent; e != SetAsideNodes::kNoParent; e = aside.entries[e].parent)
            path.push_back(aside.entries[e].node);
        std::reverse(path.begin(), path.end());
        // Stops before the loop below could index past the shorter path.
        ASSERT_EQ(path.size(), expected[i].second.size()) << i;
        for (size_t j = 0; j < path.size(); ++j) EXPECT_TRUE(same_node(path[j], expected[i].second[j])) << i;
    }
    // Shared ancestors are kept once: no more entries than nodes on the paths.
    std::set<const void*> distinct;
    // Node ids are unique within one tree, so a candidate that is also an ancestor of another one
    // counts once. Equal sizes then mean that entries holds no duplicates.
    for (const auto& [n, anc] : expected) {
        distinct.insert(n.id);
        for (TSNode a : anc) distinct.insert(a.id);
    }
    EXPECT_EQ(aside.entries.size(), distinct.size());
}

}  // namespace
}  // namespace brenwick::ast
