#include "util/node_blocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brenwick::util {
namespace {

struct Node {
    std::string text;
    NodeVector<Node> children;
};

// A tree deep and wide enough to span many blocks, with pieces larger than
// a block's share among them.
Node build(int depth, int width) {
    Node n;
    n.text = std::string(static_cast<size_t>(depth) * 40, 'x');
    if (depth > 0) {
        for (int i = 0; i < width; ++i) n.children.push_back(build(depth - 1, width));
    }
    return n;
}

size_t count(const Node& n) {
    size_t k = 1;
    for (const auto& c : n.children) k += count(c);
    return k;
}

// Pieces are ordinary allocations: a tree built on one thread may be moved,
// copied, grown and let go on others, in any order, while those threads
// build trees of their own (the sanitizers watch every byte).
TEST(NodeBlocks, TreesMoveAndDieAcrossThreads) {
    std::vector<Node> built(4);
    {
        std::vector<std::thread> makers;
        for (size_t t = 0; t < built.size(); ++t)
            makers.emplace_back([&built, t] { built[t] = build(5, 5); });
        for (auto& m : makers) m.join();
    }
    const size_t expected = count(built[0]);
    EXPECT_EQ(expected, 3906u);

    std::vector<std::thread> users;
    std::vector<size_t> seen(built.size());
    for (size_t t = 0; t < built.size(); ++t) {
        users.emplace_back([&, t] {
            Node mine = std::move(built[t]);
            Node copy = mine;  // a copy is cut on this thread
            copy.children.emplace_back();
            mine = Node();  // the original goes here, half its blocks held by the copy's pieces
            Node again = build(3, 6);
            seen[t] = count(copy) + count(again);
        });
    }
    for (auto& u : users) u.join();
    for (size_t s : seen) EXPECT_EQ(s, expected + 1 + 259);
}

// A piece past the largest shared size is a block of its own; vectors of
// any size round-trip their contents.
TEST(NodeBlocks, LargeAndOddSizedPieces) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{255}, node_blocks::kLargestPiece,
                     node_blocks::kBlockBytes + 7}) {
        SCOPED_TRACE(n);
        NodeVector<char> v(n, 'a');
        v.push_back('b');
        EXPECT_EQ(v.size(), n + 1);
        EXPECT_EQ(v.back(), 'b');
        if (n > 0) {
            EXPECT_EQ(v.front(), 'a');
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
// A piece given back reads as freed memory does, though its block lives on.
TEST(NodeBlocksDeathTest, UseAfterGiveBackIsCaught) {
    const auto read_given_back = [] {
        NodeVector<int> keep(3, 1);  // holds the block
        const int* gone = nullptr;
        {
            NodeVector<int> v(3, 4);
            gone = v.data();
        }
        keep.push_back(*gone);
    };
    EXPECT_DEATH(read_given_back(), "use-after-poison");
}
#endif

}  // namespace
}  // namespace brenwick::util
