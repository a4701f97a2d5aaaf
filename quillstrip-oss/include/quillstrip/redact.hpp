#pragma once
// Secret redaction: every text the program shows, stores or sends passes
// through redact_text first. API keys, access tokens, private-key blocks,
// bearer headers, database connection strings and secret-looking assignments
// become bracketed tags ("[GITHUB_TOKEN_REDACTED]", "[REDACTED]", ...).
//
// Promises: never fails, never throws, keeps every byte that no rule matched,
// runs in time linear in the text, and is safe to call from any thread at once
// (the rule tables are built once and then only read).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenwick::quillstrip {

// An extra rule supplied by a caller. The pattern is RE2 syntax and is compiled
// on each call; a pattern that does not compile is skipped silently. Without a
// replacement the tag "[CUSTOM_SECRET_REDACTED]" is used. Replacements may
// refer to capture groups as ${1}, ${2}, ...
struct CustomPattern {
    std::string pattern;
    std::optional<std::string> replacement;
};

struct RedactionOutcome {
    std::string text;   // the masked text
    size_t count = 0;   // replacements made
};

// Masks secrets in `text` (which may hold NUL bytes, as environment blocks and
// argument lists do). The program's own callers pass no custom patterns.
RedactionOutcome redact_text(std::string_view text, std::span<const CustomPattern> custom = {});

// Shorthand: only the masked text.
std::string redacted(std::string_view text);

// True when an unquoted assignment value has the shape of code rather than of
// a secret: a call ("load()", "loader" before "("), a member path on a common
// receiver ("self.token"), a keyword or type name ("None", "string;"), or the
// assigned name itself ("token=token"). `key` is the assigned name, `next` the
// byte after the value in the text ('\0' at the end). Shared with the stored
// text redactor so that neither turns source code into tags.
bool looks_like_code_value(std::string_view key, std::string_view value, char next);

// True for assignment names that hold no secret although they contain a
// secret word: "author", "auth_method", "token_type", "password_file", ...
// `key` is the bare name, lower-cased.
bool is_non_secret_name(std::string_view key);

}  // namespace brenwick::quillstrip
