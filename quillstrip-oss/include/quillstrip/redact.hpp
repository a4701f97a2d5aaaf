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

// One "name = value" match of an assignment rule, as both redactors see it.
struct Assignment {
    std::string_view name_part;  // the name with quotes and separator: `"auth": `, `token = `
    std::string_view value;      // the value without its quotes
    bool quoted = false;         // the value stood in quotes
    char next = '\0';            // the byte after the match ('\0' at the end)
};

// The keep-or-redact decision shared by both redactors: true when the value
// is not a secret although its name says it might be. Spared are names that
// hold no secret ("author", "token_type"), scheme words ("Bearer", "Basic"),
// plain URLs, working folders, and code-shaped values: calls, member paths,
// identifiers on the right of a spaced "=" or after a quoted key, keywords
// and types, counts, colours, version or object-id numbers and format
// strings. Real secret formats never reach this test; their own rules run
// first.
bool spare_assignment(const Assignment& a);

// True for assignment names that hold no secret although they contain a
// secret word: "author", "__author__", "auth_method", "token_type",
// "password_file", ... `key` is the bare name, lower-cased.
bool is_non_secret_name(std::string_view key);

// True for an assignment name whose value the generic rule would mask: it
// holds one of the secret words (any case) and is not a spared name. `key` is
// the bare name.
bool is_secret_name(std::string_view key);

// True when a URL's `user:password@` holds no credential: a variable or
// template field in either part, a mask, the field's own name as the
// password, a placeholder word, or a documentation host.
bool spare_url_credential(std::string_view user, std::string_view password, std::string_view host);

}  // namespace brenwick::quillstrip
