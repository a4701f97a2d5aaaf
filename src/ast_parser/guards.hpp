#pragma once
// Whether the code around an access already protects it: an enclosing if
// that tests the collection's length, the else branch of an emptiness test,
// the right operand of a logical and, an earlier early-exit if, an assertion.
//
// A guard protects a key: a divisor's text, or a collection's name. A key
// stands for its guard forms (the key and its length and emptiness forms),
// which conditions are compared with as whitespace-free node texts. Rather
// than searching back from each access, a walk carries the guards it has
// passed: each guard is judged once, for every key it protects, and each
// access asks in constant time (per key) whether a guard is in force.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ast_parser/source_language.hpp"

namespace brenwick::ast {

enum class GuardFamily {
    Divisor,     // key: the divisor's text; forms add x, x.is_empty(), x.length for len(x), x.len(), x.length
    Collection,  // key: a name x; forms x, len(x), x.len(), x.length, x.is_empty()
};

// The guard forms of a key.
std::vector<std::string> guard_forms(GuardFamily family, std::string_view key);

// The guards in force along a path walked from the root down. `push` steps
// from the innermost node to one of its children (the first push gives the
// root); `pop` steps back. Pushes must follow document order among the
// children of a node, as a pre-order walk does. `guarded` asks whether a
// guard found at a path level of at least `from_level` (the root is level 0)
// protects the innermost node for the key: guards of the levels above, such
// as those around the enclosing function, do not count.
//
// Cost: every child of a node on the path is looked at once while the node
// stays on the path, and every condition is judged once; a question is one
// hash lookup. In a chain a && b && c && ... each operand protects all later
// ones: the operands are judged once each and kept at the chain's top, not
// judged again for every later operand. One tree cursor follows the path,
// and a level keeps a few words, so a path thousands of levels deep stays
// small in memory. Not thread-safe; nodes must outlive the tracker.
class GuardTracker {
public:
    explicit GuardTracker(std::string_view source);
    ~GuardTracker();
    GuardTracker(const GuardTracker&) = delete;
    GuardTracker& operator=(const GuardTracker&) = delete;

    void push(TSNode node);
    void pop();
    size_t depth() const { return frames_.size(); }
    bool guarded(GuardFamily family, std::string_view key, size_t from_level) const;
    // No key longer than this (in bytes) was ever registered: a longer text
    // is never guarded, and need not be built to ask.
    size_t longest_key() const { return longest_key_; }

private:
    using Levels = std::vector<uint32_t>;  // levels of the guards of one key, ascending
    struct Registration {
        Levels* levels;
        uint32_t level;
    };
    using Registrations = std::vector<Registration>;
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Frame {
        TSNode node{};
        uint32_t undo_begin = 0;  // this level's registrations start here in `undo_`
        uint32_t if_state = kNone;  // index in `ifs_` when the node is an if whose alternatives were reached
        // For an and/or node, and a parenthesis around one, on the left side
        // of an and/or node of the same operator: the level of the topmost
        // such node, whose chain this one belongs to.
        uint32_t chain_top = kNone;
        uint32_t chain_state = kNone;  // index in `chains_` when the node is a chain's top
        bool cursor_in_children = false;  // the cursor stands on a child of the node, not on the node
        bool off_cursor = false;  // the node was not found among its parent's children
        bool chain_and = false;  // with chain_top: the chain's operator is "and" (else "or")
    };
    // What an if carries for its alternatives, kept only for ifs on the path.
    struct IfState {
        std::vector<TSNode> alternatives;
        size_t scan = 0;
        size_t registered = 0;
        bool condition_false_registered = false;
    };
    // What a chain's top keeps: every operand within `done` (the left side
    // of an and/or node of the chain, or the chain's bottom operand) is
    // registered, at the top's level.
    struct ChainState {
        TSNode done{};
        bool any_done = false;
        Registrations owned;  // taken back when the top is popped
    };
    bool pass_earlier_siblings(Frame& parent, uint32_t level, TSNode child);
    void pass_earlier_alternatives(Frame& parent, uint32_t level, TSNode child);
    // Registers, at the chain's top, every operand left of the right side of
    // the and/or node at `level` not registered yet.
    void pass_earlier_operands(uint32_t level, TSNode left, bool is_and);
    void add(GuardFamily family, const std::vector<std::string>& keys, uint32_t level, Registrations& owner);
    static void take_back(const Registration& r);

    std::string_view source_;
    TSTreeCursor cursor_{};
    bool cursor_open_ = false;
    std::vector<Frame> frames_;
    std::vector<IfState> ifs_;
    std::vector<ChainState> chains_;
    // The registrations in force but those of chains, in the order made; a
    // level takes back its own (those from its `undo_begin` on) when popped.
    Registrations undo_;
    std::array<std::unordered_map<std::string, Levels>, 2> registry_;
    size_t longest_key_ = 0;
};

}  // namespace brenwick::ast
