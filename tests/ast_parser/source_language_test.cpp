// Languages from paths, the per-thread parser and node texts.
#include "ast_parser/source_language.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "helpers.hpp"

namespace brenwick::ast {
namespace {

TEST(SourceLanguage, DetectFromPath) {
    using L = SourceLanguage;
    // The extension is matched without regard to case and taken after the last dot, so
    // archive.tar.gz is judged by gz. A name that is nothing but an extension, such as .rs, has no
    // language, and neither does one ending in a dot or a slash.
    const std::pair<const char*, std::optional<L>> cases[] = {
        {"src/Main.RS", L::Rust},   {"app.MJS", L::JavaScript}, {"view.jsx", L::JavaScript},
        {"types.mts", L::TypeScript}, {"tool.pyw", L::Python},  {"a.cts", L::TypeScript},
        {"ui/App.tsx", L::Tsx},     {"main.go", L::Go},         {"win\\path\\x.py", L::Python},
        {"stub.pyi", std::nullopt}, {"archive.tar.gz", std::nullopt}, {"Makefile", std::nullopt},
        {".rs", std::nullopt},      {"name.", std::nullopt},    {"..", std::nullopt},
        {"a/..", std::nullopt},     {"", std::nullopt},         {"dir/", std::nullopt},
        {"x.r\xFF", std::nullopt},
    };
    for (const auto& [path, lang] : cases) EXPECT_EQ(detect_source_language(path), lang) << path;
    EXPECT_EQ(language_display_name(L::Tsx), "TypeScript");
}

// Both trees are read only after the second parse, so the first must survive the same thread's
// parser switching language.
TEST(SourceLanguage, ConsecutiveParsesInDifferentLanguages) {
    auto rust = testing::parse(SourceLanguage::Rust, "fn main() {}\n");
    auto py = testing::parse(SourceLanguage::Python, "def main():\n    pass\n");
    EXPECT_EQ(kind_of(rust.root()), "source_file");
    EXPECT_FALSE(ts_node_has_error(rust.root()));
    EXPECT_EQ(kind_of(py.root()), "module");
    EXPECT_FALSE(ts_node_has_error(py.root()));
    // Other threads have parsers of their own.
    bool ok = false;
    std::thread t([&] { ok = testing::parse(SourceLanguage::Go, "package p\n").root().id != nullptr; });
    // The join must come before ok is read, since the other thread writes it.
    t.join();
    EXPECT_TRUE(ok);
}

TEST(SourceLanguage, NodeText) {
    auto p = testing::parse(SourceLanguage::Python, "x = 'h\xC3\xA9llo'\n");
    TSNode s = p.first("string");
    EXPECT_EQ(node_text(s, p.source), "'h\xC3\xA9llo'");
    // A range that cuts a multi-byte character gives the empty text.
    std::string cut = p.source.substr(0, ts_node_start_byte(s) + 3);
    // The string starts at byte 4, so the cut keeps 7 bytes and ends on \\xC3, the first half of
    // the two-byte character.
    EXPECT_EQ(node_text(s, cut), "");
    std::string bad = p.source;
    bad[ts_node_start_byte(s) + 2] = '\xC3';
    bad[ts_node_start_byte(s) + 3] = '(';
    // Here the length is right but \\xC3 is followed by a parenthesis, which is invalid UTF-8, so
    // the whole text is dropped rather than shortened.
    EXPECT_EQ(node_text(s, bad), "");
}

}  // namespace
}  // namespace brenwick::ast
