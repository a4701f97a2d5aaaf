#include "util/node_blocks.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define BRENWICK_POISON(at, size) ASAN_POISON_MEMORY_REGION((at), (size))
#define BRENWICK_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION((at), (size))
#else
#define BRENWICK_POISON(at, size) ((void)(at), (void)(size))
#define BRENWICK_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

namespace brenwick::util::node_blocks {

namespace {

constexpr size_t round_up(size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

struct Block {
    // Pieces not yet given back, plus one while a thread cuts from the block.
    std::atomic<size_t> live;
    size_t room;  // bytes after the header
};

// Each piece starts with the block it was cut from.
constexpr size_t kHeader = round_up(sizeof(Block));
constexpr size_t kPrefix = round_up(sizeof(Block*));

char* storage(Block* b) { return reinterpret_cast<char*>(b) + kHeader; }

Block* make_block(size_t room) {
    void* raw = std::malloc(kHeader + room);
    if (raw == nullptr) throw std::bad_alloc();
    Block* b = ::new (raw) Block{{1}, room};
    BRENWICK_POISON(storage(b), room);
    return b;
}

void let_go(Block* b) noexcept {
    if (b->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    BRENWICK_UNPOISON(storage(b), b->room);
    b->~Block();
    std::free(b);
}

// The block this thread cuts from, held while it does.
struct Cursor {
    Block* block = nullptr;
    char* next = nullptr;
    char* end = nullptr;

    Cursor() = default;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor() {
        if (block != nullptr) let_go(block);
    }
};

thread_local Cursor cursor;

}  // namespace

void* allocate(size_t bytes) {
    const size_t piece = kPrefix + round_up(bytes);
    Block* b = nullptr;
    char* at = nullptr;
    if (piece > kLargestPiece) {
        b = make_block(piece);  // its one count is this piece's
        at = storage(b);
    } else {
        Cursor& c = cursor;
        if (static_cast<size_t>(c.end - c.next) < piece) {
            Block* fresh = make_block(kBlockBytes);  // its one count is the cursor's hold
            if (c.block != nullptr) let_go(c.block);
            c.block = fresh;
            c.next = storage(fresh);
            c.end = c.next + kBlockBytes;
        }
        b = c.block;
        at = c.next;
        c.next += piece;
        b->live.fetch_add(1, std::memory_order_relaxed);
    }
    BRENWICK_UNPOISON(at, piece);
    std::memcpy(at, &b, sizeof b);
    return at + kPrefix;
}

void deallocate(void* piece, size_t bytes) noexcept {
    if (piece == nullptr) return;
    char* at = static_cast<char*>(piece) - kPrefix;
    Block* b = nullptr;
    std::memcpy(&b, at, sizeof b);
    BRENWICK_POISON(at, kPrefix + round_up(bytes));
    let_go(b);
}

}  // namespace brenwick::util::node_blocks
