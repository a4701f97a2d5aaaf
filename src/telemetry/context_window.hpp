#pragma once
// Context window sizes of model families, for when no service reports one.
#include <cstdint>
#include <string_view>

namespace brenwick::telemetry {

// The window in tokens of `model` on `backend` ("cloudflare", "openai",
// "ollama", ...); both trimmed and ASCII-lower-cased, first family rule wins.
uint64_t context_window_for_model(std::string_view backend, std::string_view model);

}  // namespace brenwick::telemetry
