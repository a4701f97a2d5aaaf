/*
 * Answers small questions about texts and file names for the prompt builders: roughly how many
 * tokens a text costs, which source language a path has, and whether a name marks a test or
 * something to withhold. The functions are independent and keep no state. The file checks go by
 * the name alone, without opening the file, and ignore ASCII case.
 */
#include "prompt_engine/support.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::prompt_support {

uint64_t estimate_text_tokens(std::string_view text) {
    std::string_view t = utf8::trim(text);
    if (t.empty()) return 0;
    uint64_t chars = utf8::char_count(t);
    uint64_t words = text::split_whitespace(t).size();
    // Adding 3 before dividing by 4 rounds up. Ten one-letter words with single spaces are 19
    // characters: 5 by characters and 14 by words, so 14 is returned.
    uint64_t by_chars = (chars + 3) / 4;
    // ceil(words * 1.35) in integers: ceil(words * 135 / 100).
    uint64_t by_words = (words * 135 + 99) / 100;
    return std::max<uint64_t>({by_chars, by_words, 1});
}

std::optional<SourceLanguage> source_language_of_path(std::string_view path) {
    size_t slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Looking only at the last path part keeps a dot in a folder from counting: `v1.2/Makefile`
    // has no extension.
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string ext = text::ascii_lower(name.substr(dot + 1));
    if (ext == "ts" || ext == "mts" || ext == "cts") return SourceLanguage::TypeScript;
    if (ext == "tsx") return SourceLanguage::Tsx;
    if (ext == "js" || ext == "jsx" || ext == "mjs" || ext == "cjs") return SourceLanguage::JavaScript;
    if (ext == "rs") return SourceLanguage::Rust;
    if (ext == "py" || ext == "pyw") return SourceLanguage::Python;
    if (ext == "go") return SourceLanguage::Go;
    return std::nullopt;
}

bool looks_like_test_file(std::string_view path) {
    std::string p = text::ascii_lower(path);
    // With one kind of separator, `src\Tests\a.py` also matches `/tests/` below.
    std::replace(p.begin(), p.end(), '\\', '/');
    size_t slash = p.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
    if (name.starts_with("test_") || name.ends_with("_test.py") || name.ends_with("_test.rs") ||
        name.ends_with("_test.go"))
        return true;
    if (name.find(".test.") != std::string_view::npos || name.find(".spec.") != std::string_view::npos) return true;
    return p.find("/tests/") != std::string::npos || p.find("/__tests__/") != std::string::npos;
}

// Expects a bare file name: with folders in front, the prefix tests would look at the first folder
// instead.
bool is_secret_file_name(std::string_view name) {
    std::string n = text::ascii_lower(name);
    if (n.starts_with('.')) return true;  // dotfiles: .env, .npmrc, .netrc, .git-credentials ...
    for (std::string_view ext : {".pem", ".key", ".p12", ".pfx", ".env", ".jks", ".keystore"})
        if (n.size() >= ext.size() && n.ends_with(ext)) return true;
    // A prefix match, so `id_rsa.pub` and `id_rsa.bak` count too.
    for (std::string_view key : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"})
        if (n.starts_with(key)) return true;
    return n.find("secret") != std::string::npos || n.find("credential") != std::string::npos;
}

}  // namespace brenwick::prompt_support
