#pragma once
// Comment and literal masking, and the token counters built on it, for
// checks that must not be fooled by text in comments or strings (an assertion
// that was commented out counts as removed).
//
// Pure text functions in one forward pass each; no errors, no shared state.
// Masking writes one space per masked character and keeps line feeds, so line
// numbers stay valid while byte offsets do not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenwick::kernel {

enum class CommentFamily { Rust, Python, JavaScript, Go, CStyle, Hash, NonCode, Generic };

CommentFamily comment_family_for_path(std::string_view path);
// Empty for NonCode files.
std::string strip_comments_and_strings(std::string_view text, std::string_view path);
size_t find_literal_end(std::string_view text, size_t open_index, char quote, bool multiline, bool escapes);

uint64_t count_assertions(std::string_view text);
// The assertion calls of one family's test libraries, on top of
// count_assertions: Go's t.Error/t.Errorf/t.Fatal/t.Fatalf (and testify's
// assert.X), node's assert.X(...), and in the C-like family JUnit and
// TestNG assertX(...) and Assertions.X(...) and the C and C++ libraries'
// macros (TEST_ASSERT*, EXPECT_*, ASSERT_*, REQUIRE*, CHECK*, ck_assert*,
// g_assert*).
uint64_t count_family_assertions(std::string_view text, CommentFamily family);
uint64_t count_bounded_token(std::string_view text, std::string_view token, bool dot_breaks);
uint64_t count_ignore_attributes(std::string_view text);
uint64_t count_whole_marker(std::string_view text, std::string_view marker);
uint64_t count_rust_true_assertions(std::string_view text);
uint64_t count_python_true_assertions(std::string_view text);

}  // namespace brenwick::kernel
