/*
 * Checks the text side of file viewing: which files are refused before display, how outlines,
 * excerpts and search summaries are cut, and how lines are numbered. Tests that need real files
 * write them into a private folder made for each test; the rest pass strings straight to the
 * renderers. Refusals come back as an optional message, empty when the file may be shown. The
 * precheck can also hand back the bytes it read, and one test holds both forms to the same
 * judgement.
 */
#include "tools/view.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "util/fs.hpp"

namespace brenwick::tools {
namespace {

namespace stdfs = std::filesystem;

// Gives each test its own root, so files and links of one test cannot affect another.
class ViewFiles : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = fs::make_private_temp_dir("view");
        ASSERT_TRUE(dir.has_value());
        root_ = *dir;
    }
    void TearDown() override { stdfs::remove_all(root_); }
    // Creates parent folders, so names like "src/a.rs" work. The stream is a temporary, closed at
    // the end of its statement, so the bytes are on disk before the path is returned.
    stdfs::path write(const std::string& name, const std::string& bytes) {
        stdfs::create_directories((root_ / name).parent_path());
        std::ofstream(root_ / name, std::ios::binary) << bytes;
        return root_ / name;
    }
    stdfs::path root_;
};

TEST_F(ViewFiles, PrecheckRefusesWhatIsNotText) {
    stdfs::create_directory(root_ / "d");
    stdfs::create_directory_symlink(root_ / "d", root_ / "dlink");
    EXPECT_EQ(precheck_view_file(root_ / "d", "d"), "error: 'd' is a directory. Use 'list_dir' to inspect directory contents.");
    EXPECT_EQ(precheck_view_file(root_ / "dlink", "dlink"),
              "error: 'dlink' is a directory. Use 'list_dir' to inspect directory contents.");
    // Only the prefix is compared, since the reason after it may differ between systems.
    EXPECT_TRUE(precheck_view_file(root_ / "none", "none").value_or("").starts_with("error reading file none: "));
    // Four signature bytes plus "rest" give the 8 bytes named in the message.
    std::string zip = std::string("PK\x03\x04", 4) + "rest";
    EXPECT_EQ(precheck_view_file(write("a.zip", zip), "a.zip"),
              "error: 'a.zip' is a binary zip archive (8 bytes) and cannot be read as UTF-8 text. Inspect its contents "
              "via run_command (e.g., `tar -tzf ...` or `unzip -l ...`).");
    EXPECT_TRUE(precheck_view_file(write("data.bin", std::string("\x1F\x8Bxx", 4)), "data.bin")
                    .value_or("")
                    .find("binary gzip/tar.gz archive") != std::string::npos);
    // Content outweighs the name: plain text called .zip may be viewed, while gzip bytes called
    // .bin are refused above. Only the empty file below is judged by its suffix.
    EXPECT_FALSE(precheck_view_file(write("notes.zip", "plain text"), "notes.zip").has_value());
    EXPECT_EQ(precheck_view_file(write("empty.zip", ""), "empty.zip"),
              "error: 'empty.zip' is a binary archive archive (0 bytes) and cannot be read as UTF-8 text. Inspect its "
              "contents via run_command (e.g., `tar -tzf ...` or `unzip -l ...`).");
    // The explicit length keeps the NUL and what follows it; a plain literal would end at "a".
    EXPECT_EQ(precheck_view_file(write("nul.txt", std::string("a\0b", 3)), "nul.txt"),
              "error: 'nul.txt' is a binary or non-UTF-8 file (3 bytes) and cannot be read with view_file.");
    // A big text file whose head ends inside a character is text; a small one is not.
    std::string big(8191, 'a');
    // The three-byte character starts at offset 8191, so the first 8192 bytes hold only its first
    // byte.
    big += "\xE2\x82\xAC" + std::string(100000, 'b');
    EXPECT_FALSE(precheck_view_file(write("big.txt", big), "big.txt").has_value());
    EXPECT_TRUE(precheck_view_file(write("half.txt", std::string(99, 'a') + "\xE2"), "half.txt").has_value());
    // A binary suffix alone does not refuse a file; together with a control byte, as in the next
    // case, it does.
    EXPECT_FALSE(precheck_view_file(write("ok.png", "printable"), "ok.png").has_value());
    EXPECT_TRUE(precheck_view_file(write("ctl.png", "print\x01"), "ctl.png").has_value());
    EXPECT_TRUE(precheck_view_file(write("bad.txt", "x\xFFy"), "bad.txt").has_value());
    // The binary-suffix rule reads the name lower-cased.
    EXPECT_TRUE(precheck_view_file(write("CTL.PNG", "print\x01"), "CTL.PNG").has_value());
}

TEST(BinaryExtension, LowerCasedFileNameEndsWithABinarySuffix) {
    // The suffix must end the name and include its dot: "png" alone, "lib.so.1" and a path ending
    // in a slash do not match. Compressed archives such as .tar.gz are not in this set.
    const std::pair<const char*, bool> cases[] = {
        {"a.exe", true},       {"dir/Shot.PNG", true}, {"x.sqlite3", true}, {"lib.a", true},
        {"a.tar.gz", false},   {"lib.so.1", false},    {"notes.txt", false}, {"png", false},
        {"dir.png/", false},   {"", false},
    };
    for (const auto& [path, binary] : cases) EXPECT_EQ(is_binary_file_extension(path), binary) << path;
}

// The single-read check judges every file exactly as the head-only one, and
// hands back the bytes only of a file it let through whole.
TEST_F(ViewFiles, SingleReadCheckMatchesThePrecheck) {
    stdfs::create_directory(root_ / "d");
    stdfs::create_directory_symlink(root_ / "d", root_ / "dlink");
    std::string head_cut(8191, 'a');
    head_cut += "\xE2\x82\xAC" + std::string(20000, 'b');
    const std::pair<std::string, std::string> files[] = {
        {"a.zip", std::string("PK\x03\x04", 4) + "rest"},
        {"notes.zip", "plain text"},
        {"empty.zip", ""},
        {"nul.txt", std::string("a\0b", 3)},
        {"half.txt", std::string(99, 'a') + "\xE2"},
        {"ctl.png", "print\x01"},
        {"bad.txt", "x\xFFy"},
        {"text.txt", "one\ntwo\n"},
        {"head_cut.txt", head_cut},
        {"late_bad.txt", std::string(9000, 'a') + "\xFF"},
    };
    for (const auto& [name, bytes] : files) write(name, bytes);
    // The two directory entries and the missing file have no bytes to expect; the written files
    // carry theirs for comparison.
    std::vector<std::pair<std::string, std::optional<std::string>>> cases{{"d", {}}, {"dlink", {}}, {"none", {}}};
    for (const auto& [name, bytes] : files) cases.emplace_back(name, bytes);
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const auto expected = precheck_view_file(root_ / name, name);
        // The old content is put there on purpose: a refusal must clear it, or a caller could show
        // bytes of another file.
        ViewFileRead read{.cap = 1u << 20, .content = "left over"};
        EXPECT_EQ(precheck_view_file(root_ / name, name, &read), expected);
        EXPECT_EQ(read.content, expected ? std::nullopt : bytes);
    }
    // Above the read cap the caller reads for itself.
    ViewFileRead big;
    // The file has 9001 bytes, more than this cap, and its bad byte sits at offset 9000. It is let
    // through, but no content comes back.
    big.cap = 8192;
    EXPECT_FALSE(precheck_view_file(root_ / "late_bad.txt", "late_bad.txt", &big).has_value());
    EXPECT_FALSE(big.content.has_value());
}

TEST(Outline, ListsDeclarationsWithTheirRanges) {
    std::string src =
        "use x;\n"
        "fn main() {\n"
        "    a();\n"
        "}\n"
        "// fn not_this()\n"
        "class A:\n"
        "    def run(self):\n"
        "        pass\n"
        "\n"
        "x = 1\n"
        "            fn deep() { x(); }\n"
        "pub type X = Y;\n";
    // The range of main ends at its closing brace, while A and run end where the indentation does,
    // before the blank line. The commented fn and the assignment are not symbols. The trailing
    // brace or colon is cut, and the 12 spaces before deep shrink to 8.
    EXPECT_EQ(render_file_outline(src, "m.rs"),
              "Symbol Outline for 'm.rs' (12 lines, 5 symbols):\n"
              "L   2-L4    \u2502 fn main()\n"
              "L   6-L8    \u2502 class A\n"
              "L   7-L8    \u2502     def run(self)\n"
              "L  11-L11   \u2502         fn deep() { x(); }\n"
              "L  12-L12   \u2502 pub type X = Y;\n"
              "[Tip: Call `view_file` with `start_line` and `end_line` from the outline above to inspect a specific "
              "function or type.]");
    EXPECT_EQ(render_file_outline("", "e"), "File 'e' is empty (0 lines).");
    // Without symbols the outline falls back to the numbered lines themselves.
    EXPECT_EQ(render_file_outline("x = 1\n", "n.py"),
              "Symbol Outline for 'n.py' (1 lines \u2014 no top-level code symbols detected; showing lines 1-1):\n"
              "   1 \u2502 x = 1");
}

TEST(Outline, CapsAtOneHundredFiftySymbols) {
    std::string src;
    for (int i = 0; i < 200; ++i) src += "fn f" + std::to_string(i) + "();\n";
    std::string out = render_file_outline(src, "f.rs");
    EXPECT_TRUE(out.starts_with("Symbol Outline for 'f.rs' (200 lines, 150 symbols):"));
    EXPECT_NE(out.find("\n  [...Vestrel Outline Capped at 150 symbols."), std::string::npos);
    // Numbering starts at f0, so the 150 listed symbols end with f149 and f150 is the first left
    // out.
    EXPECT_EQ(out.find("f150()"), std::string::npos);
}

TEST(ExcerptAroundTarget, AnchorsOnTheFirstNonBlankLine) {
    std::string file;
    for (int i = 1; i <= 40; ++i) file += "line" + std::to_string(i) + "\n";
    std::string out = excerpt_around_target(file, "\n\n  line20\nmore");
    EXPECT_TRUE(out.starts_with("  14 | line14\n")) << out;
    EXPECT_TRUE(out.ends_with("  33 | line33"));
    std::string missing = excerpt_around_target(file, "nowhere");
    EXPECT_TRUE(missing.starts_with("   1 | line1\n"));
    EXPECT_TRUE(missing.ends_with("  14 | line14"));
    EXPECT_EQ(excerpt_around_target("", "x"), "(empty file)");
}

TEST_F(ViewFiles, SearchSynthesisShowsEachFileOnce) {
    std::string a;
    for (int i = 1; i <= 30; ++i) a += (i == 8 ? "fn outer() {" : i == 25 ? "}" : "  body" + std::to_string(i)) + std::string("\n");
    write("src/a.rs", a);
    write("src/b.rs", "x\ny\nz\nw\nv\n");
    std::string out = synthesize_search_context({"src/a.rs:10:x", "src/a.rs:20:y", "src/b.rs:5:z", "nolinenumber"},
                                                "find it", root_);
    EXPECT_TRUE(out.starts_with("[Sub-Agent Multi-File Context Synthesis for 'find it']:\n"
                                "\u2022 src/a.rs (L8-L25 `fn outer() {`):\n     6 \u2502   body6\n"))
        << out;
    EXPECT_NE(out.find("\u2022 src/b.rs (around L5):\n     1 \u2502 x"), std::string::npos) << out;
    EXPECT_EQ(out.find("L20"), std::string::npos);
}

TEST(LineNumbers, FormatsAndAnnotations) {
    std::vector<std::string_view> x{"x"};
    EXPECT_EQ(number_lines_ascii(x, 9), std::vector<std::string>{"  10 | x"});
    EXPECT_EQ(number_lines_indented(x, 99998), std::vector<std::string>{"  99999 \u2502 x"});
    EXPECT_EQ(number_line_range(x, 0, 2), std::vector<std::string>{"   3 \u2502 x"});
    // The split is at the first " (", and all that follows is kept as it stands, closing bracket
    // included.
    EXPECT_EQ(split_entry_annotation("a.txt (12 bytes) (x)"), (std::pair<std::string, std::string>{"a.txt", "12 bytes) (x)"}));
    EXPECT_FALSE(split_entry_annotation("a.txt").has_value());
}

}  // namespace
}  // namespace brenwick::tools
