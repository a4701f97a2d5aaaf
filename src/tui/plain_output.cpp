/*
 * Keeps one flag in a relaxed atomic; reading or setting it orders no other memory.
 */
#include "tui/plain_output.hpp"

#include <atomic>

namespace brenwick::tui {
namespace {
std::atomic<bool> g_plain_output{false};
}

bool plain_output() { return g_plain_output.load(std::memory_order_relaxed); }
void set_plain_output(bool on) { g_plain_output.store(on, std::memory_order_relaxed); }

}  // namespace brenwick::tui
