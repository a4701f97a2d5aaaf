#pragma once
// Small helpers shared by the dependency filter and the noise pruner.
#include <re2/re2.h>

#include <span>
#include <string>
#include <string_view>

#include "../keyword_scan.hpp"

namespace brenwick::quillstrip::detail {

// Full Unicode lower-casing (an ASCII fast path for the common case).
std::string lower_text(std::string_view text);
// The same with every backslash read as '/'.
std::string lower_with_slashes(std::string_view text);
// The Go goroutine states that mark an idle goroutine.
bool has_idle_goroutine_state(std::string_view text);
std::span<const std::string_view> idle_goroutine_states();
// A superset test for every needle of the dependency filter: a line holding
// none of them is judged by the cheap prefix tests alone.
const KeywordScan& any_needle_scan();
// `is_dependency_path` with the prefilter's answer already known.
bool is_dependency_line(std::string_view line, bool may_hold_needles);
// The segment needles of the dependency filter, in their documented order.
std::span<const std::string_view> dependency_segments();

}  // namespace brenwick::quillstrip::detail
