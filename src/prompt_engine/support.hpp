#pragma once
// Small pure helpers the prompt builders need from neighbouring subsystems
// that sit above this module. Kept private to prompt_engine; the rules are the
// shared ones so results agree with the owners' copies.
#include <cstdint>
#include <optional>
#include <string_view>

namespace brenwick::prompt_support {

// Token estimate of a text: 0 when blank, else the larger of ceil(chars/4)
// and ceil(words * 1.35), at least 1.
uint64_t estimate_text_tokens(std::string_view text);

enum class SourceLanguage { TypeScript, Tsx, JavaScript, Rust, Python, Go };
// Parser language by file extension (ts/mts/cts, tsx, js/jsx/mjs/cjs, rs,
// py/pyw, go), or none.
std::optional<SourceLanguage> source_language_of_path(std::string_view path);

// Test file by name or folder (test_x, x_test.py, a.spec.ts, tests/...).
bool looks_like_test_file(std::string_view path);

// Credential and secret file names that must never be shown to a model
// (.env, *.pem, id_rsa, names holding "secret" or "credential", ...).
bool is_secret_file_name(std::string_view name);

}  // namespace brenwick::prompt_support
