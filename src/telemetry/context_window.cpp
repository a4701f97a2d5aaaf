/*
 * Maps a backend and model name to a context size through a ladder of name tests, with no state
 * and no lookup outside this code. The first match returns, so narrow rules must stay above the
 * broad ones that would also match. Names that match nothing get 32768.
 */
#include "telemetry/context_window.hpp"

#include <initializer_list>
#include <string>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::telemetry {
namespace {

bool contains_any(std::string_view s, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (s.find(n) != std::string_view::npos) return true;
    return false;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (s.starts_with(p)) return true;
    return false;
}

bool equals_any(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s == w) return true;
    return false;
}

}  // namespace

uint64_t context_window_for_model(std::string_view backend_in, std::string_view model_in) {
    const std::string backend = text::ascii_lower(utf8::trim(backend_in));
    const std::string m = text::ascii_lower(utf8::trim(model_in));
    const bool ollama = backend == "ollama";

    if (contains_any(m, {"narrel-33b", "narrel_33b"})) return 16'384;
    // On cloudflare the bare name passes this line and reaches the exact-name list below, which
    // gives 32768.
    if (m == "narrel" && backend != "cloudflare") return 16'384;
    // Must precede the next rule, which would give the same model 100000.
    if (ollama && contains_any(m, {"maralith"})) return 16'384;
    if (contains_any(m, {"maralith", "ostra"})) return 100'000;
    if (equals_any(m, {"core", "vantor", "narrel", "lumbra", "brenwick-core", "brenwick-vantor", "brenwick-narrel",
                       "brenwick-lumbra", "brenwick-vantor-14b", "brenwick-narrel-low", "brenwick-lumbra-low",
                       "brenwick-narrel-high", "brenwick-lumbra-high"}))
        return 32'768;
    if (contains_any(m, {"qwen2.5-coder-32b", "qwen3.8-27b"})) return 32'768;
    if (m == "brenwick-fallback" || contains_any(m, {"llama-3.1-8b"})) return 8'192;
    if (m.starts_with("gemini-") || contains_any(m, {"/gemini-"})) return 1'048'576;
    if (contains_any(m, {"claude-3", "claude-sonnet", "claude-opus", "claude-haiku"})) return 200'000;
    // Short names such as "o1" are tested only as prefixes, since they could turn up in the middle
    // of unrelated names.
    if (starts_with_any(m, {"gpt-4o", "gpt-4.1", "o1", "o3", "o4"}) ||
        contains_any(m, {"/gpt-4o", "/gpt-4.1", "llama-3.3", "llama-3.1-70b", "llama-3.1-405b"}))
        return 128'000;
    if (contains_any(m, {"deepseek"})) return 65'536;
    if (!ollama) return 32'768;
    // The ":" or "-" before 7b and 8b keeps "x:27b" from matching. Size goes before family, so
    // "brenwick:7b" on ollama gets 8192, not 16384.
    if (contains_any(m, {"0.5b", "1.5b", "3b", ":7b", "-7b", ":8b", "-8b"})) return 8'192;
    if (contains_any(m, {"brenwick", "narrel", "14b"})) return 16'384;
    return 32'768;
}

}  // namespace brenwick::telemetry
