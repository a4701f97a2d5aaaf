/*
 * Applies the options typed after a command's first word to a settings object. One left-to-right
 * pass matches each word, and options that take a value move the index past the words they use, so
 * a value is not read again as an option. A later word overrides an earlier one.
 */
#include "util/text.hpp"
#include "session/fix_options.hpp"

#include <charconv>
#include <optional>
#include <utility>

#include "util/utf8.hpp"

namespace brenwick::session {

namespace {

// "+"? digits, fitting in 64 bits; 0 counts as 1 round.
std::optional<std::uint64_t> iterations(std::string_view word) {
    // std::from_chars rejects a leading plus, so one is dropped first: "+5" gives 5, and a lone
    // "+" gives nothing.
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars stops at the first non-digit without an error, so the end check is what rejects
    // "3x".
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value == 0 ? 1 : value;
}

}  // namespace

void apply_fix_line_options(std::string_view line, Cli& s) {
    std::vector<std::string> words = text::split_quoted_words(line, false);
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        const bool has_next = i + 1 < words.size();
        if (w == "-q" || w == "--quiet") {
            s.quiet = true;
        } else if (w == "--json") {
            s.json = true;
        } else if (w == "--dry-run") {
            s.dry_run = true;
        } else if (w == "--no-symbolic") {
            s.no_symbolic = true;
        } else if (w == "--auto-rollback") {
            s.auto_rollback = true;
        } else if (w.starts_with("--test-cmd=")) {
            std::string_view value = utf8::trim(std::string_view(w).substr(11));
            if (!value.empty()) s.test_cmd = std::string(value);
        } else if (w == "--test-cmd" && has_next) {
            std::string joined;
            // Takes words up to the next dash: `--test-cmd npm test -q` stores "npm test" and
            // leaves -q to the outer loop.
            while (i + 1 < words.size() && !words[i + 1].starts_with('-')) {
                if (!joined.empty()) joined += ' ';
                joined += words[++i];
            }
            if (!utf8::trim(joined).empty()) s.test_cmd = joined;
        } else if ((w == "--max-iterations" || w == "-n") && has_next) {
            if (auto n = iterations(words[++i])) s.max_iterations = *n;
        } else if (w.starts_with("--max-iterations=")) {
            if (auto n = iterations(std::string_view(w).substr(17))) s.max_iterations = *n;
        } else if (!w.starts_with('-')) {
            if (auto n = iterations(w)) s.max_iterations = *n;
        }
    }
}

}  // namespace brenwick::session
