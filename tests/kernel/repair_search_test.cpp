/*
 * Checks a search over a tree of repair actions. A callback proposes actions for a node, each
 * proposal is appended to the node list as a scored child, and the result is the chain of actions
 * from the root to the chosen node. Scripts also pass through a verifier when one is set, which
 * raises or lowers their value. Node indexes in the checks therefore depend on the order of
 * creation.
 */
#include "kernel/repair_search.hpp"

#include <gtest/gtest.h>

namespace brenwick::kernel {
namespace {

TrajectoryAction patch(std::string why) { return PatchChunk{"a.py", "x", "y", std::move(why)}; }
TrajectoryAction script(std::string code) { return SelkraSpeculation{std::move(code), "spec"}; }

// Reduces an action to the one field the tests vary, so that paths can be compared as strings.
std::string label(const TrajectoryAction& a) {
    if (auto* p = std::get_if<PatchChunk>(&a)) return p->rationale;
    if (auto* s = std::get_if<SelkraSpeculation>(&a)) return "script:" + s->bytecode;
    return "other";
}

TEST(RepairSearch, ValuesAndVerification) {
    auto s = new_repair_search("/ws");
    s.expansion_limit = 1;  // only the root is expanded
    s.verifier = [](const std::string& code) -> std::variant<bool, std::string> {
        if (code == "good") return true;
        if (code == "bad") return false;
        return std::string("boom");
    };
    auto r = expand_repair_search(s, [](const SearchNode&) {
        return std::vector<TrajectoryAction>{patch("p"), script("bad"), script("err"), script("good"),
                                             DeleteFile{"f"}};
    });
    // The root is node 0, and its five children take indexes 1 to 5 in the order the callback
    // lists them.
    ASSERT_EQ(s.nodes.size(), 6u);
    EXPECT_DOUBLE_EQ(s.nodes[1].value, 0.85);
    // A rejected script keeps a fifth of its 0.7, that is 0.14, and so falls below even the 0.5 of
    // the file deletion.
    EXPECT_DOUBLE_EQ(s.nodes[2].value, 0.7 * 0.2);
    EXPECT_EQ(s.nodes[3].verification, 0);  // an error counts as a rejection
    EXPECT_DOUBLE_EQ(s.nodes[4].value, 1.0);
    EXPECT_DOUBLE_EQ(s.nodes[5].value, 0.5);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.steps, 1u);
    EXPECT_EQ(label(r.actions[0]), "script:good");
    EXPECT_DOUBLE_EQ(r.score, 1.0);
}

TEST(RepairSearch, DepthFirstBestFirstAndTies) {
    auto s = new_repair_search("/ws");
    std::vector<size_t> order;
    // Two children are offered at depths 0, 1 and 2 and none at depth 3, so the search ends by
    // itself.
    auto r = expand_repair_search(s, [&](const SearchNode& node) {
        std::vector<TrajectoryAction> out;
        if (node.depth < 3) {
            out.push_back(patch("d" + std::to_string(node.depth) + "a"));
            out.push_back(patch("d" + std::to_string(node.depth) + "b"));
        }
        return out;
    });
    // Equal values: the later child is taken from the stack first...
    EXPECT_EQ(s.nodes[3].parent, std::optional<size_t>(2));
    // ...and in the final choice the last node created at the greatest depth
    // wins: the subtree of the first root child is walked last.
    ASSERT_EQ(r.steps, 3u);
    // Nodes 1 and 2 are d0a and d0b. Node 2 is expanded first, and its subtree fills indexes 3 to
    // 8. Node 1 then gets 9 and 10; 10 is expanded before 9, so the last pair, 13 and 14, hangs
    // under d1a, and 14 is d2b.
    EXPECT_EQ(label(r.actions[0]), "d0a");
    EXPECT_EQ(label(r.actions[1]), "d1a");
    EXPECT_EQ(label(r.actions[2]), "d2b");

    auto blasted = new_repair_search("/ws");
    // A full blast on the root at full weight must bring the child's score to exactly zero, not
    // below it.
    blasted.nodes[0].blast = 1.0;
    blasted.blast_penalty_weight = 1.0;
    auto zero = expand_repair_search(blasted, [](const SearchNode& n) {
        return n.depth == 0 ? std::vector<TrajectoryAction>{patch("p")} : std::vector<TrajectoryAction>{};
    });
    EXPECT_DOUBLE_EQ(zero.score, 0.0);

    // The root carries no action, so a tree that never grows counts as nothing found.
    auto empty = new_repair_search("/ws");
    auto none = expand_repair_search(empty, [](const SearchNode&) { return std::vector<TrajectoryAction>{}; });
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.steps, 0u);
    EXPECT_DOUBLE_EQ(none.score, 0.0);
}

}  // namespace
}  // namespace brenwick::kernel
