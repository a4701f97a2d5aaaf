/*
 * Pins down the string rules for paths and shell commands: normalising and joining path text,
 * classifying extensions and names, and pulling paths out of search hits or words out of command
 * lines. The cases work on text alone, with no files behind them. Many rows fix what must stay
 * untouched, such as inner ".." pieces or letter case, because a path compared as a string has to
 * come out in one predictable form.
 */
#include "code_facts/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brenwick::code_facts {
namespace {

TEST(PathTextTest, NormalizePathText) {
    struct Case {
        std::string_view in, out;
    };
    // Outer blanks are trimmed before wrappers are removed and not again afterwards, so "( src )"
    // keeps its inner spaces. Only the ends are tidied: "a//b/../c" passes through whole. Input
    // that is not empty can still normalise to an empty string, as "/" does, while "./" gives ".".
    const Case cases[] = {
        {"  `./src/main.rs`  ", "src/main.rs"},
        {"././a", "a"},
        {".\\src\\x.rs", "src/x.rs"},
        {"src//", "src"},
        {"./", "."},
        {".", "."},
        {"/", ""},
        {".//", ""},
        {"( src )", " src "},
        {"Src/Main.RS", "Src/Main.RS"},
        {"a//b/../c", "a//b/../c"},
        {"/abs/x", "/abs/x"},
        {"\xE2\x80\x83<src/a.rs>\xC2\xA0", "src/a.rs"},  // Unicode blanks trimmed first
        {"src/caf\xC3\xA9.rs\xC2\xA0", "src/caf\xC3\xA9.rs"},
        {"\xC3\xA9t\xC3\xA9/a.rs", "\xC3\xA9t\xC3\xA9/a.rs"},
        {"src/a.rs\t", "src/a.rs"},
        {"\x1Fsrc/a.rs", "\x1Fsrc/a.rs"},
        {"src\\a.rs", "src/a.rs"},
        {"src/`a`.rs", "src/`a`.rs"},
        {"(a", "a"},
        {"a.", "a."},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_path_text(c.in), c.out) << "input: " << c.in;
        // The form that views its input where it can answers alike, and
        // views the input itself exactly when normalising changes nothing.
        std::string storage;
        // The result may point into storage, so storage has to live as long as viewed is used.
        const std::string_view viewed = normalize_path_text(c.in, storage);
        EXPECT_EQ(viewed, c.out) << "input: " << c.in;
        // A shortened view that still began at the input's first byte would fail here: for "src//"
        // the result "src" must not share the input's address. Callers can thus take equal
        // addresses to mean unchanged text.
        if (viewed.data() == c.in.data()) {
            EXPECT_EQ(c.in, c.out) << "input: " << c.in;
        }
    }
    std::string storage;
    const std::string_view normal = "src/main.rs";
    // Comparing addresses rather than text shows that input already in normal form is not copied.
    EXPECT_EQ(normalize_path_text(normal, storage).data(), normal.data());
}

TEST(PathTextTest, DirectoryFormsAndParents) {
    // Unlike normalize_path_text, which turns "/" into an empty string, the directory form never
    // yields an empty result for these inputs and falls back to ".".
    for (std::string_view in : {"", "  ", ".", "./", "/", "``"}) EXPECT_EQ(normalize_dir_arg(in), ".") << in;
    EXPECT_EQ(normalize_dir_arg(" ./src/ "), "src");
    std::vector<std::string> dirs{"", "./a/", "b"};
    EXPECT_EQ(normalize_relative_paths(dirs), (std::vector<std::string>{".", "a", "b"}));

    struct Case {
        std::string_view in, out;
    };
    // The text is cut at its last slash without normalising first, so "a/" gives "a". With no
    // slash, or with nothing before it, the answer is ".".
    for (const Case& c : {Case{"a/b/c", "a/b"}, Case{"a/", "a"}, Case{"x", "."}, Case{"/x", "."}, Case{"/etc", "."}})
        EXPECT_EQ(parent_dir_or_dot(c.in), c.out) << c.in;
}

TEST(PathTextTest, JoinRelativePath) {
    struct Case {
        std::string_view base, rel;
        // nullopt covers both climbing above the base's root and ending with no pieces left, as
        // with "src" joined to "..".
        std::optional<std::string> out;
    };
    // Each ".." in rel removes one piece from the end of the base, and backslashes separate pieces
    // too: "a/b" with "..\..\c" loses b, then a, and leaves "c". A ".." already in the base is a
    // piece like any other.
    const Case cases[] = {
        {"src/a", "../b.rs", "src/b.rs"},
        {".", "../x", std::nullopt},
        {"src", "..", std::nullopt},
        {"src", "./", "src"},
        {"src", "/lib/x.php", "src/lib/x.php"},  // a leading slash stays relative to the base
        {"a/b", "..\\..\\c", "c"},
        {"./", "x/./y", "x/y"},
        {"a/../b", "..", "a/.."},  // base pieces are not resolved
        {".", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(join_relative_path(c.base, c.rel), c.out) << c.base << " + " << c.rel;
}

TEST(PathTextTest, ExtensionPredicates) {
    struct Case {
        std::string_view path;
        // The three answers are independent, and none implies another: ".py" is only source,
        // "x.hxx" only symbol, and "docs/README.MD" only known.
        bool known, source, symbol;
    };
    // Extensions match in either case and come from the last path segment, so "dir.rs/file" has
    // none.
    const Case cases[] = {
        {"Makefile", false, false, false},
        {"docs/README.MD", true, false, false},
        {".py", false, true, false},
        {".bashrc", false, false, false},
        {"archive.tar.gz", false, false, false},
        {"src/a.rs", true, true, true},
        {"name.", false, false, false},
        {"x.hxx", false, false, true},
        {"Cargo.toml", true, true, false},
        {"dir.rs/file", false, false, false},
        {"a.JAVA", true, true, true},
        {"x.kts", false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_known_file_extension(c.path), c.known) << c.path;
        EXPECT_EQ(is_source_code_path(c.path), c.source) << c.path;
        EXPECT_EQ(is_symbol_source_path(c.path), c.symbol) << c.path;
    }
}

TEST(PathTextTest, VocabularyTables) {
    // The word tables match case exactly, so callers must pass names in the spelling the table
    // uses.
    EXPECT_TRUE(is_tracked_tool_name("view_file"));
    EXPECT_TRUE(is_tracked_tool_name("lookup_crystal_memory"));
    EXPECT_FALSE(is_tracked_tool_name("View_File"));
    EXPECT_TRUE(is_file_extension_word("sqlite"));
    EXPECT_FALSE(is_file_extension_word("SQLITE"));
    EXPECT_TRUE(is_common_top_dir("local-overlays"));
    EXPECT_FALSE(is_common_top_dir("Src"));
    EXPECT_TRUE(reports_missing_path("ls: cannot access 'x': no such file or directory"));
    EXPECT_FALSE(reports_missing_path("No such file"));  // callers lower-case first
    EXPECT_FALSE(reports_missing_path("all good"));
}

TEST(PathTextTest, ParseSearchHitLine) {
    using Hit = std::optional<std::pair<std::string_view, std::string_view>>;
    struct Case {
        std::string_view line;
        // The path, then the text after the line number. The number itself is not returned.
        Hit out;
    };
    // The split falls at the first colon followed by digits that end at a colon, a space or the
    // end of the line. In "src/main.rs:12:5: text" that is the 12, so the column stays in the text
    // as "5: text". The colon in "C:/x/y.rs:7: foo" is passed over because a slash follows it. An
    // empty path gives nullopt.
    const Case cases[] = {
        {"src/main.rs:12:5: text", Hit{{"src/main.rs", "5: text"}}},
        {"C:/x/y.rs:7: foo", Hit{{"C:/x/y.rs", "foo"}}},
        {"a.rs:3", Hit{{"a.rs", ""}}},
        {"foo bar:1: x", std::nullopt},
        {":12: x", std::nullopt},
        {"a.rs:x:3 y", Hit{{"a.rs:x", "y"}}},  // the scan goes on past a ":" without digits
        {"note: a.rs:3 y", std::nullopt},  // the text before the first passing ":" holds a space
        {"a.rs:12x", std::nullopt},
        {"  a.rs :9 hi", Hit{{"a.rs", "hi"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_search_hit_line(c.line), c.out) << c.line;
}

TEST(PathTextTest, CommandWordsAndInspection) {
    // Only assignments before the command are skipped: FOO=1 goes, while --opt=v comes after cat
    // and stays.
    EXPECT_EQ(split_command_words("  FOO=1 cat --opt=v  x\ty "),
              (std::vector<std::string_view>{"cat", "--opt=v", "x", "y"}));
    EXPECT_TRUE(split_command_words(" \t ").empty());

    struct Case {
        std::string_view cmd;
        bool inspects;
    };
    // One inspecting segment is enough, so "cat a.txt && rm a.txt" counts. The command is judged
    // by its base name as a whole word, which admits "/usr/bin/cat" and rejects "catalog". For git
    // the next word decides, so "git -C repo log" does not count.
    const Case cases[] = {
        {"VAR=1 cat x", true},
        {"git -C repo log", false},
        {"echo hi | grep h", true},
        {"cat a.txt && rm a.txt", true},
        {"/usr/bin/cat x", true},
        {"git status", true},
        {"git commit -m x", false},
        {"rm -rf build; make", false},
        {"echo x\nls", true},
        {"catalog x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_inspection_segment(c.cmd), c.inspects) << c.cmd;
}

}  // namespace
}  // namespace brenwick::code_facts
