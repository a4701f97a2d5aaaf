#pragma once
// The first and cheapest gate for candidate code: one forward pass over the
// bytes that checks every bracket closes in order, that nesting stays under a
// depth limit, and that no string, regular-expression literal or block
// comment is left open. No syntax tree, no grammar: a small set of source
// modes switches the literal and comment rules. JSX elements in the C-family
// mode are read as markup, so their text may hold apostrophes and quotes.
//
// Pure functions of their input; any thread. The scan allocates only its
// bracket stack and the message of a finding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::verifier {

// 0 Python, 1 C family (C, C++, Java, Rust, JavaScript, TypeScript), 2 Go,
// 3 C#; any other value follows the C-family table without its mode-1-only rules.
enum class SourceMode : uint32_t { Python = 0, CFamily = 1, Go = 2, CSharp = 3 };

enum class VerifyStatus : uint32_t {
    Passed = 0,
    StructureError = 1,
    TestTampering = 2,
    RedosHazard = 3,
    DepthLimit = 4,
    InvalidInput = 5,
};

struct ValidateOptions {
    uint32_t max_depth = 64;
    uint32_t mode = 0;  // a SourceMode value
};

struct AstValidation {
    bool valid = true;
    uint32_t status = 0;  // 0, 1 or 4
    std::optional<std::string> message;
    uint32_t ast_nodes = 0;
    uint32_t max_depth = 0;  // deepest nesting; on DepthLimit the depth that broke it
};

AstValidation validate_ast(const ValidateOptions& options, std::string_view source);

// Look-around rules shared with the pattern extractor of the ReDoS guard.
bool is_regex_literal_start(std::string_view text, size_t p);
struct RawStringPrefix {
    size_t length = 0;  // prefix, '#' marks and opening quote
    size_t hashes = 0;
};
std::optional<RawStringPrefix> raw_string_prefix(std::string_view text, size_t p);
size_t lifetime_token_len(std::string_view text, size_t s);
// One step inside a regular-expression literal. `Closed` leaves `pos` on the
// closing '/'; `after_regex_flags` then gives the position past it and the
// flags. A line feed ends the literal without closing it.
enum class RegexLiteralStep { Continue, LineEnd, Closed };
RegexLiteralStep regex_literal_step(std::string_view text, size_t& pos, bool& in_class);
size_t after_regex_flags(std::string_view text, size_t slash);
bool keyword_at(std::string_view text, size_t offset, std::string_view word);
bool contains_word(std::string_view text, std::initializer_list<std::string_view> words);
bool has_open_generic(std::string_view text);

}  // namespace brenwick::verifier
