#pragma once
// The one size cap on every text a tool hands back to the model.
//
// Promises: the kept part is at most `limit` bytes of the text, cut at a
// character boundary (never inside a UTF-8 sequence); a cut text carries a
// notice naming how many bytes were kept of how many; an uncut text comes
// back whole without a notice. Pure and thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

namespace brenwick::tools {

std::string cap_tool_output(std::string_view text, std::uint64_t limit);

}  // namespace brenwick::tools
