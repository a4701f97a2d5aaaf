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
    // Pieces not yet given back; while a thread cuts from the block, also
    // `kHold` less the pieces it has cut (it counts those on its own, and
    // hands them over when it moves on, so that cutting costs no atomic step).
    std::atomic<size_t> live;
    size_t room;  // bytes after the header
};

// Far more than a block holds pieces: no piece given back can bring the
// count of a block being cut from to zero.
constexpr size_t kHold = size_t{1} << (sizeof(size_t) * 8 - 2);

// Each piece starts with the block it was cut from.
constexpr size_t kHeader = round_up(sizeof(Block));
constexpr size_t kPrefix = round_up(sizeof(Block*));

char* storage(Block* b) { return reinterpret_cast<char*>(b) + kHeader; }

Block* make_block(size_t room, size_t live) {
    void* raw = std::malloc(kHeader + room);
    if (raw == nullptr) throw std::bad_alloc();
    Block* b = ::new (raw) Block{{live}, room};
    BRENWICK_POISON(storage(b), room);
    return b;
}

// Takes `count` from the block's count; the one that brings it to zero frees it.
void let_go(Block* b, size_t count = 1) noexcept {
    if (b->live.fetch_sub(count, std::memory_order_acq_rel) != count) return;
    BRENWICK_UNPOISON(storage(b), b->room);
    b->~Block();
    std::free(b);
}

// The block this thread cuts from, held while it does, and the pieces cut
// from it so far.
struct Cursor {
    Block* block = nullptr;
    char* next = nullptr;
    char* end = nullptr;
    size_t cut = 0;

    Cursor() = default;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor() { move_on(); }

    // Lets the block go: its count becomes the pieces not yet given back.
    void move_on() noexcept {
        if (block != nullptr) let_go(block, kHold - cut);
        block = nullptr;
        cut = 0;
    }
};

thread_local Cursor cursor;

}  // namespace

void* allocate(size_t bytes) {
    const size_t piece = kPrefix + round_up(bytes);
    Block* b = nullptr;
    char* at = nullptr;
    if (piece > kLargestPiece) {
        b = make_block(piece, 1);  // its one count is this piece's
        at = storage(b);
    } else {
        Cursor& c = cursor;
        if (static_cast<size_t>(c.end - c.next) < piece) {
            Block* fresh = make_block(kBlockBytes, kHold);
            c.move_on();
            c.block = fresh;
            c.next = storage(fresh);
            c.end = c.next + kBlockBytes;
        }
        b = c.block;
        at = c.next;
        c.next += piece;
        ++c.cut;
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
