/*
 * Applies a list of text edits as one all-or-nothing pass, and answers small string questions for
 * the tools: whether a path looks like test source, what to call a tool call in a prompt, and
 * whether a branch name is acceptable. Both edit functions hand a matching lambda to one shared
 * loop, which gives each pair the text left by the pair before it. The subject line is built from
 * the masked copy of the arguments, so it cannot show a command or query that the masking would
 * have changed.
 */
#include "tools/edit_apply.hpp"

#include "session_store/redact_secrets.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tools {
namespace {

// Pairs build on each other: with "a" to "b" and then "b" to "c", the text "a" ends as "c". Work
// happens on a local copy, so a failing pair discards the earlier ones too.
template <typename Apply>
std::optional<std::string> apply_all(std::string_view text, const std::vector<EditPair>& edits, Apply&& apply) {
    if (edits.empty()) return std::nullopt;
    std::string current(text);
    bool changed = false;
    for (const auto& pair : edits) {
        auto next = apply(current, pair);
        if (!next) return std::nullopt;
        // Must be compared before the move below overwrites the old text. One pair that alters the
        // text is enough, so pairs without effect may sit in the list.
        changed = changed || *next != current;
        current = std::move(*next);
    }
    if (!changed) return std::nullopt;
    return current;
}

}  // namespace

std::optional<std::string> apply_edits_exact(std::string_view text, const std::vector<EditPair>& edits) {
    return apply_all(text, edits, [](const std::string& t, const EditPair& p) -> std::optional<std::string> {
        auto r = apply_exact_edit(t, p.original, p.replacement);
        if (!r) return std::nullopt;
        return std::move(*r);
    });
}

std::optional<std::string> apply_edits_with_fallback(std::string_view text, const std::vector<EditPair>& edits) {
    return apply_all(text, edits, [](const std::string& t, const EditPair& p) -> std::optional<std::string> {
        auto r = apply_exact_edit(t, p.original, p.replacement);
        if (r) return std::move(*r);
        // Only a plain miss earns the tolerant retry; an ambiguous or empty
        // original would stay wrong however it is matched.
        if (r.error().kind != EditMatchError::Kind::NotFound) return std::nullopt;
        auto tolerant = apply_search_replace_edit(t, p.original, p.replacement);
        if (!tolerant) return std::nullopt;
        return std::move(*tolerant);
    });
}

bool is_test_source_path(std::string_view path) {
    std::string normalized = text::replace_all(std::string(path), "\\", "/");
    std::vector<std::string> parts = text::split(normalized, '/');
    // The last part is the file name and is left to the stem checks. Directories must match whole:
    // src/tests/a.cpp counts, latest/a.cpp does not.
    if (parts.size() >= 2)
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            std::string lower = text::ascii_lower(parts[i]);
            if (lower == "test" || lower == "tests" || lower == "spec" || lower == "specs" || lower == "__tests__")
                return true;
        }
    std::string stem = text::ascii_lower(parts.empty() ? "" : parts.back());
    // Strips Python suffixes so that widget_test.py is judged as widget_test.
    if (stem.ends_with(".py"))
        stem.resize(stem.size() - 3);
    else if (stem.ends_with(".pyi"))
        stem.resize(stem.size() - 4);
    if (stem == "conftest" || stem == "tests") return true;
    if (stem.size() < 5) return false;
    return stem.starts_with("test_") || stem.ends_with("_test") || stem.ends_with("_tests") ||
           stem.ends_with(".test") || stem.ends_with(".spec");
}

json::Json shown_arguments(const json::Json& arguments) {
    if (!arguments.is_object()) return arguments;
    // Masks a copy, so the caller's arguments stay intact. Only top-level string values are
    // rewritten.
    json::Json shown = arguments;
    // A command runs, a query and a URL leave the machine: all three are
    // shown, and a secret in them is masked wherever they are shown.
    for (const char* key : {"command", "query", "url"}) {
        auto it = shown.find(key);
        if (it != shown.end() && it->is_string()) *it = redact_secrets(it->get<std::string>());
    }
    return shown;
}

std::string tool_call_subject(std::string_view tool_name, const json::Json& arguments) {
    const json::Json shown = shown_arguments(arguments);
    if (shown.is_object()) {
        // A missing key and a non-string value both give none, which lets the next key be tried.
        auto str = [&](const char* key) -> std::optional<std::string> {
            auto it = shown.find(key);
            if (it == shown.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        // The order is the priority: with both command "ls" and path "src", the subject is "ls".
        if (auto v = str("command")) return *v;
        if (auto v = str("path")) return *v;
        if (auto v = str("file_path"); v && !v->empty()) return *v;
        if (auto v = str("action")) return "git " + *v;
        if (auto v = str("to")) return "to " + *v;
        if (auto v = str("target_file")) return *v;
        if (auto v = str("query")) return *v;
    }
    return std::string(tool_name);
}

bool is_safe_git_branch_name(std::string_view name) {
    if (name.empty() || name.size() > 120) return false;
    // Git would read a leading dash as an option, and it reserves the .lock ending for its own
    // lock files.
    if (name.starts_with("/") || name.starts_with("-") || name.ends_with("/") || name.ends_with(".lock")) return false;
    for (std::string_view bad : {"..", "@{", "//"})
        if (text::contains(name, bad)) return false;
    // There is no increment in the loop header because decode advances pos. Checking code points
    // instead of bytes keeps continuation bytes in 0x80 to 0x9F from being taken for control
    // characters.
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t cp = utf8::decode(name, pos);
        if (utf8::is_whitespace(cp) || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
        if (std::u32string_view(U"*:?[\\^~").find(cp) != std::u32string_view::npos) return false;
    }
    return true;
}

std::string unknown_string() { return "unknown"; }

}  // namespace brenwick::tools
