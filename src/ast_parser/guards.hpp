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
#include <optional>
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
// hash lookup. Not thread-safe; nodes must outlive the tracker.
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

private:
    using Levels = std::vector<uint32_t>;  // levels of the guards of one key, innermost last
    struct Frame {
        TSNode node{};
        TSTreeCursor cursor{};
        bool cursor_open = false;
        bool at_child = false;
        std::vector<Levels*> owned;  // registrations to take back when this frame is popped
        std::optional<std::vector<TSNode>> alternatives;  // of an if, once asked
        size_t alternative_scan = 0;
        size_t alternatives_registered = 0;
        bool condition_false_registered = false;
    };
    void pass_earlier_siblings(Frame& parent, uint32_t level, TSNode child);
    void pass_earlier_alternatives(Frame& parent, uint32_t level, TSNode child);
    void add(GuardFamily family, const std::vector<std::string>& keys, uint32_t level, std::vector<Levels*>& owner);

    std::string_view source_;
    std::vector<Frame> frames_;
    std::array<std::unordered_map<std::string, Levels>, 2> registry_;
};

}  // namespace brenwick::ast
