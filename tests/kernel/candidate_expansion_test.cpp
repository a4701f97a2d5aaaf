/*
 * Checks which repair candidates come out of a CandidateContext and a SearchNode, first at the
 * root for several domains, then for deeper nodes and finally through the search loop itself. The
 * context supplies snippet, file text, path and domain, while the node's depth and action decide
 * which stage of candidates applies. The helpers are local stubs, and patches reduces the returned
 * actions to pairs that can be compared in order.
 */
#include "kernel/candidate_expansion.hpp"

#include <gtest/gtest.h>

namespace brenwick::kernel {
namespace {

// Stand-ins for the trajectory simulation's snippet helpers, following their
// documented contracts closely enough for these cases.
SnippetHelpers helpers() {
    SnippetHelpers h;
    // Three outcomes matter to the callers. A snippet missing from the file, or an empty file,
    // gives an empty indent; one preceded only by blanks on its line gives those blanks; one with
    // other text before it gives nullopt. In the cases below, four spaces before "let r" come back
    // as the indent, while "x = " before it gives nullopt.
    h.snippet_line_indent = [](std::string_view file, std::string_view snippet) -> std::optional<std::string> {
        size_t p = file.find(snippet);
        if (file.empty() || p == std::string_view::npos) return std::string();
        // For a snippet at offset 0, p - 1 would wrap around, so both this line and the next treat
        // that case apart and take 0 as the line start. Otherwise the line begins one past the
        // nearest newline before the snippet.
        size_t s = file.rfind('\n', p == 0 ? 0 : p - 1);
        s = (s == std::string_view::npos || p == 0) ? 0 : s + 1;
        std::string_view before = file.substr(s, p - s);
        if (before.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
        return std::string(before);
    };
    h.append_inline_annotation = [](std::string_view code, std::string_view, bool c_style,
                                    std::string_view note) -> std::optional<std::string> {
        return c_style ? std::string(code) + " /* " + std::string(note) + " */"
                       : std::string(code) + "  # " + std::string(note);
    };
    return h;
}

// Creations and script speculations become fixed markers, so their contents are not compared. An
// action of another kind is dropped without a trace.
std::vector<std::pair<std::string, std::string>> patches(const std::vector<TrajectoryAction>& actions) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : actions) {
        if (auto* p = std::get_if<PatchChunk>(&a)) out.emplace_back(p->replacement, p->rationale);
        else if (std::get_if<CreateFile>(&a)) out.emplace_back("<create>", "");
        else if (std::get_if<SelkraSpeculation>(&a)) out.emplace_back("<script>", "");
    }
    return out;
}

CandidateContext context(std::string snippet, ProceduralDomain domain, uint32_t language, std::string file_text = "",
                         std::string path = "src/a.ts") {
    CandidateContext c;
    c.snippet = std::move(snippet);
    c.domain = domain;
    c.language_code = language;
    c.file_text = std::move(file_text);
    c.target_path = std::move(path);
    c.seed_id = 7;
    c.seed_hash = 0xabc;
    return c;
}

using P = std::vector<std::pair<std::string, std::string>>;

TEST(CandidateExpansion, RootRepairsByDomain) {
    const SearchNode root;
    GateChecks gate;
    struct Case {
        CandidateContext ctx;
        P want;
    };
    // The total / count cases show how the guard's form is picked. A snippet that starts its line
    // gets a guard statement with the indent repeated after it; a snippet in mid-line needs an
    // expression, which is if/else for the .rs path and a ternary for the default .ts path. In "x
    // / if x" the word after the slash is a keyword, so the guard names "denominator" instead.
    const Case cases[] = {
        {context("if i < n:", ProceduralDomain::BoundaryCondition, 0),
         {{"if i <= n:", "Deterministic BoundaryCondition Invariant expansion"},
          {"if i <= n:", "Boundary shift strict to inclusive"}}},
        {context("a >= b and c > d", ProceduralDomain::BoundaryCondition, 0, "", "src/a.py"), {{"<create>", ""}}},
        {context("let r = total / count;", ProceduralDomain::NumericalStability, 1, "fn f() {\n    let r = total / count;\n}\n",
                 "src/a.rs"),
         {{"if count == 0 { return 0; }\n    let r = total / count;", "Zero division invariant guard"}}},
        {context("let r = total / count;", ProceduralDomain::NumericalStability, 1, "x = let r = total / count;\n",
                 "src/a.rs"),
         {{"if count == 0 { 0 } else { let r = total / count; }", "Zero division invariant guard"}}},
        {context("let r = total / count;", ProceduralDomain::NumericalStability, 1, "x = let r = total / count;\n"),
         {{"(count == 0 ? 0 : let r = total / count;)", "Zero division invariant guard"}}},
        {context("y = x / if x", ProceduralDomain::NumericalStability, 1, "q = y = x / if x\n"),
         {{"(denominator == 0 ? 0 : y = x / if x)", "Zero division invariant guard"}}},
        {context("re.compile(\"(a+)+\")", ProceduralDomain::ReDosSanitization, 0),
         {{"re.compile(\"(a){1,256}\")", "Deterministic ReDosSanitization Invariant expansion"},
          {"# Invariant guard: ReDoS checked\nre.compile(\"(a+)+\")", "Deterministic ReDosSanitization contract guard"}}},
        {context("opt.unwrap()", ProceduralDomain::DefensiveGuard, 1),
         {{"opt.unwrap_or_default()", "Safe defensive null fallback"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(patches(expand_repair_candidates(c.ctx, root, helpers(), gate)), c.want)
        << c.ctx.snippet;
}

TEST(CandidateExpansion, FallbacksAndDeeperNodes) {
    GateChecks refuse_all;
    refuse_all.validate_ast = [](std::string_view, uint32_t) { return false; };
    auto ctx = context("if i < n:", ProceduralDomain::BoundaryCondition, 0);
    ctx.script = "verify()";
    // Every domain candidate refused: no shim (refusals counted), the speculation still comes.
    EXPECT_EQ(patches(expand_repair_candidates(ctx, SearchNode{}, helpers(), refuse_all)), (P{{"<script>", ""}}));
    // The two refused are the same two boundary candidates that the first root case accepts.
    EXPECT_EQ(ctx.rejected_count->load(), 2u);

    SearchNode depth1;
    depth1.depth = 1;
    depth1.action = PatchChunk{"src/a.py", "if i < n:", "if i <= n:", "r"};
    auto plain = context("if i < n:", ProceduralDomain::BoundaryCondition, 0, "x\nif i < n:\n");
    EXPECT_EQ(patches(expand_repair_candidates(plain, depth1, helpers(), GateChecks{})),
              (P{{"if i <= n:  # Contract check: invariant preserved", "Invariant contract check for BoundaryCondition"}}));
    SearchNode depth2 = depth1;
    depth2.depth = 2;
    // The seed hash 0xabc is printed padded to eight hex digits.
    EXPECT_EQ(patches(expand_repair_candidates(plain, depth2, helpers(), GateChecks{})),
              (P{{"if i <= n:  # Procedural invariant sealed: BoundaryCondition (Seed: 0x00000abc)",
                  "Deterministic invariant state seal"}}));
    // This context has a script but no file text, and at the same depth it yields the speculation
    // alone.
    EXPECT_EQ(patches(expand_repair_candidates(ctx, depth2, helpers(), GateChecks{})), (P{{"<script>", ""}}));
    SearchNode depth3 = depth1;
    depth3.depth = 3;
    // Even with a script set, depth 3 proposes nothing, which is what lets a search over these
    // candidates come to an end.
    EXPECT_TRUE(expand_repair_candidates(ctx, depth3, helpers(), GateChecks{}).empty());
    // A deletion carries no replacement text to annotate, so only the script remains to be
    // proposed.
    SearchNode not_patch;
    not_patch.depth = 1;
    not_patch.action = DeleteFile{"x"};
    EXPECT_EQ(patches(expand_repair_candidates(ctx, not_patch, helpers(), GateChecks{})), (P{{"<script>", ""}}));
}

TEST(CandidateExpansion, SearchRunsOnTheExpansion) {
    auto ctx = context("if i < n:", ProceduralDomain::BoundaryCondition, 0, "x\nif i < n:\n");
    auto search = new_repair_search("/ws");
    // The context stays the same between calls, so the node passed in is what moves the expansion
    // from one stage to the next.
    auto result = expand_repair_search(search, [&](const SearchNode& node) {
        return expand_repair_candidates(ctx, node, helpers(), GateChecks{});
    });
    ASSERT_TRUE(result.found);
    EXPECT_EQ(result.steps, 3u);  // nothing is proposed at depth 3
}

}  // namespace
}  // namespace brenwick::kernel
