#pragma once
// Memory for the many small nodes of a tree that is built at once and let go
// at once (a shell line's syntax tree: lists, stages, words, their pieces).
// Pieces are cut from large blocks in the order they are asked for, so that
// taking one costs a pointer bump and giving it back a count, and a tree
// lies in few cache lines of its own instead of scattered over the heap.
//
// Modes: a piece is an ordinary allocation to its owner: it may be moved,
// copied from and given back in any order, on any thread. A block goes back
// to the heap once every piece cut from it has been given back and no thread
// is still cutting from it.
//
// Ownership: each thread cuts from a block of its own; the pieces hold their
// blocks (a count in the block), not the thread.
//
// Bounds: a piece larger than `kLargestPiece` is a block of its own. The
// room of a piece given back is not used again before its whole block is
// free, so one long-lived piece may hold up to `kBlockBytes` (a tree's
// vectors that grew leave their old room in the block until the tree goes).
//
// Thread-safety: any number of threads may take and give back pieces at once.
// Under AddressSanitizer a piece given back is poisoned, as freed memory is.
#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace brenwick::util {

namespace node_blocks {
inline constexpr size_t kBlockBytes = 64 * 1024;
inline constexpr size_t kLargestPiece = 2048;
inline constexpr size_t kAlignment = alignof(void*);

void* allocate(size_t bytes);
void deallocate(void* piece, size_t bytes) noexcept;
}  // namespace node_blocks

template <class T>
struct NodeAllocator {
    using value_type = T;

    NodeAllocator() noexcept = default;
    template <class U>
    NodeAllocator(const NodeAllocator<U>& /*other*/) noexcept {}

    T* allocate(size_t n) {
        static_assert(alignof(T) <= node_blocks::kAlignment, "a node wider aligned than a pointer");
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(node_blocks::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { node_blocks::deallocate(p, n * sizeof(T)); }

    // Every allocator gives back what any other took: moves never copy.
    friend bool operator==(const NodeAllocator&, const NodeAllocator&) noexcept { return true; }
};

template <class T>
using NodeVector = std::vector<T, NodeAllocator<T>>;
// Text kept and let go with the nodes it belongs to.
using NodeString = std::basic_string<char, std::char_traits<char>, NodeAllocator<char>>;

}  // namespace brenwick::util
