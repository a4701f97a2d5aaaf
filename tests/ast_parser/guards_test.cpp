// Guard conditions and binding facts around an access `X[0]` (or the
// marked access) with the guard forms of the collection X.
#include "ast_parser/guards.hpp"

#include <gtest/gtest.h>

#include "ast_parser/binding_facts.hpp"
#include "ast_parser/scope_facts.hpp"
#include "helpers.hpp"

namespace brenwick::ast {
namespace {

using testing::parse;

// Whether the access node (the first `kind` whose text is `access`) is
// guarded, with the tracker walked down the access's path as the scan walks
// it. With `stop` only guards inside the innermost function count.
bool guarded(SourceLanguage lang, const std::string& src, const char* kind, std::string_view access,
             bool stop = false) {
    auto p = parse(lang, src);
    for (TSNode n : p.all(kind)) {
        // The text must match exactly, so other nodes of the same kind in the snippet are passed
        // over and the first exact match decides the result.
        if (p.text(n) != access) continue;
        auto anc = ancestors_of(p.root(), n);
        GuardTracker tracker(p.source);
        tracker.push(p.root());
        // Index of the last function-like ancestor seen, which is the innermost one since the path
        // runs from the root down. It stays 0 when the access is in no function, and then stop
        // makes no difference.
        size_t scope_level = 0;
        for (size_t i = 0; i < anc.size(); ++i) {
            // Index 0 was already pushed as the root. Pushing it again would shift the tracker's
            // levels against the indices in anc, and scope_level would then name the wrong level.
            if (i > 0) tracker.push(anc[i]);
            if (is_scope_function_kind(lang, kind_of(anc[i]))) scope_level = i;
        }
        tracker.push(n);
        // The last argument is the outermost level whose guards count: 0 admits the whole path,
        // scope_level only what lies inside the innermost function.
        return tracker.guarded(GuardFamily::Collection, "X", stop ? scope_level : 0);
    }
    // Without this failure a mistyped snippet would return false and satisfy a row that expects no
    // guard.
    ADD_FAILURE() << "no access " << access << " in " << src;
    return false;
}

TEST(Guards, Conditions) {
    struct Case {
        SourceLanguage lang;
        const char* src;
        bool guarded;
    };
    using L = SourceLanguage;
    // Rows mostly come in pairs that differ in one detail: the branch taken, && against ||, or a
    // body that returns against one that calls g(). The rows also fix which forms are recognized.
    // A Python condition len(X) == 3 is not taken as a guard, and bare len(X) is not either, while
    // JavaScript's bare X.length is. In the elif row the else branch is guarded because reaching
    // it means "not X" was false.
    const Case cases[] = {
        {L::Python, "if len(X) > 0:\n    X[0]\n", true},
        {L::Python, "if len(X) > 0:\n    pass\nelse:\n    X[0]\n", false},
        {L::Rust, "fn f() { if X.is_empty() { } else { X[0]; } }", true},
        {L::Rust, "fn f() { if X.is_empty() { X[0]; } }", false},
        {L::Python, "if not X:\n    pass\nelif len(X) == 3:\n    pass\nelse:\n    X[0]\n", true},
        {L::Rust, "fn f() { X.len() > 0 && X[0] == 1; }", true},
        {L::Rust, "fn f() { X.len() > 0 || X[0] == 1; }", false},
        {L::Rust, "fn f() { X.is_empty() || X[0] == 1; }", true},
        {L::JavaScript, "X.length ? X[0] : 0;", true},
        {L::JavaScript, "X.length === 0 ? 0 : X[0];", true},
        {L::JavaScript, "X.length === 0 ? X[0] : 0;", false},
        {L::JavaScript, "function f() { if (X.length === 0) { return; } X[0]; }", true},
        {L::JavaScript, "function f() { if (X.length === 0) { g(); } X[0]; }", false},
        {L::Python, "if X:\n    X[0]\n", true},
        {L::Python, "if len(X):\n    X[0]\n", false},
        {L::JavaScript, "if (X.length) { X[0]; }", true},
        {L::Python, "if len(X) >= 1:\n    X[0]\n", true},
        {L::Python, "if len(X) >= 0:\n    X[0]\n", false},
        {L::Python, "if 0 < len(X):\n    X[0]\n", true},
        {L::Python, "if 1 <= len(X):\n    X[0]\n", true},
        {L::Python, "if len(X) == 3:\n    X[0]\n", false},
        {L::Python, "if 0 < len(X) <= 10:\n    X[0]\n", true},
        {L::JavaScript, "if (Boolean(X)) { X[0]; }", true},
        {L::JavaScript, "if (Boolean(Y)) { X[0]; }", false},
        {L::JavaScript, "if (!(!(X.length > 0))) { X[0]; }", true},
        {L::Python, "assert X\nX[0]\n", true},
        {L::Rust, "fn f() { assert_ne!(X.len(), 0); X[0]; }", true},
        {L::Rust, "fn f() { assert_ne!(0, X.len()); X[0]; }", true},
        {L::Rust, "fn f() { assert_ne!(X.len(), 1); X[0]; }", false},
        {L::Rust, "fn f() { assert_eq!(X.len(), 1); X[0]; }", false},
        {L::Rust, "fn f() { debug_assert!(X.len() > 0); X[0]; }", true},
    };
    for (const auto& c : cases) {
        // The grammars name an index access differently; a wrong kind here would find no node and
        // end in the "no access" failure.
        const char* kind = c.lang == L::Python ? "subscript"
                           : c.lang == L::Rust ? "index_expression"
                                               : "subscript_expression";
        EXPECT_EQ(guarded(c.lang, c.src, kind, "X[0]"), c.guarded) << c.src;
    }
}

TEST(Guards, StopFlagEndsAtScope) {
    // The len(X) test encloses the def, so it lies above the function's level: it counts when the
    // whole path is searched and drops out once the search stops at the def.
    const std::string src = "if len(X) > 0:\n    def f():\n        return X[0]\n";
    EXPECT_TRUE(guarded(SourceLanguage::Python, src, "subscript", "X[0]", false));
    EXPECT_TRUE(!guarded(SourceLanguage::Python, src, "subscript", "X[0]", true));
}

TEST(BindingFacts, ParameterNamesAndLengthTargets) {
    auto p = parse(SourceLanguage::Python, "def f(a, b=c, *args, **kw):\n    pass\n");
    NameSet names;
    collect_parameter_names(p.first("function_definition"), names, p.source);
    // The name c, used only as the default value of b, is expected in the set along with the
    // parameters, and the starred ones appear without their stars.
    EXPECT_EQ(names, (NameSet{"a", "args", "b", "c", "kw"}));

    struct Case {
        SourceLanguage lang;
        const char* src;
        const char* kind;
        const char* target;  // empty: none
    };
    using L = SourceLanguage;
    // A length call has a fixed shape: one argument for len, none for .len(). Two arguments to
    // len, or one to .len(), give no target, and neither does xs?.length, whose value may be
    // undefined.
    const Case cases[] = {
        {L::Python, "len(xs)", "call", "xs"},
        {L::Python, "len(a, b)", "call", ""},
        {L::Go, "package p\nvar n = len(xs)\n", "call_expression", "xs"},
        {L::Rust, "fn f() { xs.len(); }", "call_expression", "xs"},
        {L::Rust, "fn f() { xs.len(1); }", "call_expression", ""},
        {L::JavaScript, "xs.length;", "member_expression", "xs"},
        {L::JavaScript, "xs?.length;", "member_expression", ""},
    };
    for (const auto& c : cases) {
        auto q = parse(c.lang, c.src);
        auto t = length_target(c.lang, q.first(c.kind), q.source);
        // No target is turned into an empty string, so a row with "" checks that nothing was
        // returned.
        EXPECT_EQ(t ? std::string(q.text(*t)) : std::string(), c.target) << c.src;
    }
}

}  // namespace
}  // namespace brenwick::ast
