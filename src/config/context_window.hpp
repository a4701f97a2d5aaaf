#pragma once
// Context window sizes of model families, for when no service reports one.
#include <cstdint>
#include <string_view>

namespace brenwick {

// The context window in tokens of `model` on `backend` ("cloudflare",
// "openai", "ollama", ...). Both are compared trimmed and ASCII-lower-cased;
// the first matching family rule wins. Pure.
uint64_t context_window_for_model(std::string_view backend, std::string_view model);

}  // namespace brenwick
