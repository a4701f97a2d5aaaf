// Text search for definitions over a small temporary workspace.
#include "ast_parser/text_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/fs.hpp"

namespace brenwick::ast {
namespace {

namespace stdfs = std::filesystem;

class TextSearch : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = fs::make_private_temp_dir("bw-textsearch");
        ASSERT_TRUE(dir);
        root_ = *dir;
    }
    // remove_all deletes a symbolic link without following it, so the link cycle made in the last
    // test is removed like any other entry.
    void TearDown() override { stdfs::remove_all(root_); }
    void write(const std::string& rel, const std::string& text) {
        stdfs::create_directories((root_ / rel).parent_path());
        ASSERT_TRUE(fs::atomic_write(root_ / rel, text));
    }
    // With the default origin the path is the workspace root itself and the line is 0, which
    // matches no definition, so nothing is left out as the origin.
    std::vector<std::string> hits(const std::string& symbol, const std::string& origin = "", uint64_t line = 0) {
        std::vector<std::string> out;
        for (const auto& h : find_definition_by_text(root_, root_ / origin, line, symbol))
            out.push_back(h.file + ":" + std::to_string(h.line) + ":" + h.symbol);
        return out;
    }
    stdfs::path root_;
};

TEST_F(TextSearch, FindsDefinitionsButNotOriginOrComments) {
    write("src/config.rs", "// fn parse_config() here\npub fn parse_config() {}\n");
    write("tool.py", "def parse_config(x):\n    # def parse_config(y)\n    return parse_config(x)\ndef parse_config(z):\n");
    write("notes.md", "fn parse_config(\n");
    write("upper.RS", "fn parse_config(\n");
    write("node_modules/m.js", "function parse_config() {}\n");
    write("target/x.rs", "fn parse_config() {}\n");
    write(".venv/x.py", "def parse_config(): pass\n");
    auto found = hits("  parse_config ", "tool.py", 1);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"src/config.rs:2:parse_config", "tool.py:4:parse_config"}));
    EXPECT_TRUE(hits(" x ").empty());
}

// A type matches on the start of its name, and the hit reports the symbol as asked for, not the
// full ConfigLoader. A function name must match whole, so "load" does not find loader.
TEST_F(TextSearch, PrefixTemplates) {
    write("a.rs", "struct ConfigLoader;\nfn loader() {}\n");
    EXPECT_EQ(hits("Config"), (std::vector<std::string>{"a.rs:1:Config"}));
    EXPECT_TRUE(hits("load").empty());
}

TEST_F(TextSearch, CapsHitsAndFiles) {
    std::string many;
    for (int i = 0; i < 20; ++i) many += "const VALUE = 1;\r\n";
    write("a.js", many);
    auto found = hits("VALUE");
    ASSERT_EQ(found.size(), kTextSearchMaxHits);
    EXPECT_EQ(found.back(), "a.js:12:VALUE");

    // With a.js from above the tree now holds 311 eligible files, more than the cap allows.
    for (int i = 0; i < 310; ++i) write("many/f" + std::to_string(i) + ".go", "package p\n");
    std::vector<stdfs::path> files;
    collect_text_search_files(root_, files);
    EXPECT_EQ(files.size(), kTextSearchMaxFiles);
}

TEST_F(TextSearch, LinkCyclesDoNotLoop) {
    write("d/a.py", "def target(): pass\n");
    stdfs::create_directory_symlink(root_ / "d", root_ / "d" / "loop");
    // The file can also be reached as d/loop/a.py, yet it must be reported once, under its real
    // path.
    EXPECT_EQ(hits("target"), (std::vector<std::string>{"d/a.py:1:target"}));
}

}  // namespace
}  // namespace brenwick::ast
