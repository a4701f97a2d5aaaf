#pragma once
// Small helpers shared by the dependency filter and the noise pruner.
#include <span>
#include <string>
#include <string_view>

namespace brenwick::quillstrip::detail {

// Full Unicode lower-casing (an ASCII fast path for the common case).
std::string lower_text(std::string_view text);
// The same with every backslash read as '/'.
std::string lower_with_slashes(std::string_view text);
// The Go goroutine states that mark an idle goroutine.
bool has_idle_goroutine_state(std::string_view text);
// The segment needles of the dependency filter, in their documented order.
std::span<const std::string_view> dependency_segments();

}  // namespace brenwick::quillstrip::detail
