#pragma once
// Masking of secrets in any text before it is stored: session files, crystal
// rows, verified-fix records, error signatures, the prompt history.
// Stored text carries the tags "[API_KEY_REDACTED]", "[TOKEN_REDACTED]",
// "Bearer [TOKEN_REDACTED]", "[JWT_REDACTED]" and "[PRIVATE_KEY_REDACTED]".
// Never fails, never changes its input, safe on any thread; code that merely
// names a secret (`tokenizer = load()`, `password: string`) is left alone.
#include <string>
#include <string_view>

namespace brenwick {

std::string redact_secrets(std::string_view text);

}  // namespace brenwick
