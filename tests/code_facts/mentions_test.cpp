#include "code_facts/mentions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenwick::code_facts {
namespace {

using Paths = std::vector<std::string>;

TEST(PathMentionsTest, CandidatesTable) {
    struct Case {
        std::string_view text;
        Paths paths;
    };
    const Case cases[] = {
        // Markdown, wrappers, line suffixes and emphasis
        {"See [the parser](src/parser.rs).", {"src/parser.rs"}},
        {"at `src/main.rs:42`, then", {"src/main.rs"}},
        {"(src/main.rs:10:3)", {"src/main.rs"}},
        {"**src/lib.rs** and *src/lib.rs*", {"src/lib.rs"}},
        {"*/src*", {}},
        {"edit \xE2\x80\x94src/a.rs\xE2\x80\x94 now", {"src/a.rs"}},
        // URLs, addresses, home paths, globs, options, questions
        {"https://example.com/src/a.rs", {}},
        {"mail me@host/a.rs", {}},
        {"~/notes.md", {}},
        {"*.rs src/*.rs what? --verbose", {}},
        {"@src/a.rs @ @notes @README.md", {"src/a.rs", "README.md"}},
        // Absolute paths
        {"/etc/hosts /usr/local/bin/tool /foo /", {}},
        {"/workspace/app/main.py", {"workspace/app/main.py"}},
        // Prose look-alikes
        {"and/or I/O input/output text/html application/json http/1.1", {}},
        {"react.js Node.js v2.3.1 1.0 github.com", {}},
        {"view_file/read_file tui/cli", {}},
        // Two and more segments
        {"src/utils foo/bar foo/src my_app/handlers FOO/BAR", {"src/utils", "foo/src", "my_app/handlers"}},
        {"foo/bar/ ./foo/bar", {"foo/bar"}},
        {"a/b/c a/b_c/d Foo/Bar/Baz Src/Lib/X", {"a/b_c/d", "Src/Lib/X"}},
        {"./tui/cli", {"tui/cli"}},  // a flag overrides the loose prose list
        {"bin/tool.exe BIN/TOOL.dll BIN/TOOL.DLL", {"bin/tool.exe", "BIN/TOOL.dll"}},
        // Bare names
        {"Makefile Dockerfile makefile README", {"Makefile", "Dockerfile"}},
        {"./scripts yes/ build/ x/", {"scripts", "build"}},
        // Distinct in order of first mention, case-sensitive
        {"./src/a.rs src/a.rs Src/A.rs", {"src/a.rs", "Src/A.rs"}},
        {"", {}},
        // Tokens end at Unicode blanks too; non-ASCII letters never make a path
        {"see\xC2\xA0src/a.rs\xE2\x80\x83" "and\xE3\x80\x80" "docs/b.md\xC2\xA0", {"src/a.rs", "docs/b.md"}},
        {"caf\xC3\xA9 src/\xC3\xA9.rs \xC3\xA9/Makefile", {}},
        // Sentence ends: a trailing full stop alone never makes a path
        {"It exists. Done.) Fine.: See src/a.rs. Then notes.txt: and Makefile.", {"src/a.rs", "notes.txt", "Makefile"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_path_mentions(c.text), c.paths) << "text: " << c.text;
    // A cache shared by many texts, each word judged once, answers the same
    // (the second round only hits the cache).
    PathMentionCache cache;
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            EXPECT_EQ(extract_path_mentions(c.text, cache), c.paths) << "text: " << c.text;
            EXPECT_EQ(mentions_a_path(c.text, cache), !c.paths.empty()) << "text: " << c.text;
        }
    }
}

TEST(PathMentionsTest, MultiLineAnswer) {
    const std::string answer =
        "I checked `src/app.py` and the tests in tests/test_app.py:12.\n"
        "The config lives in config/settings.toml; see also README.md.\n"
        "Nothing in and/or docs/specs matters. Run ./scripts/run.sh\n";
    EXPECT_EQ(extract_path_mentions(answer),
              (Paths{"src/app.py", "tests/test_app.py", "config/settings.toml", "README.md", "scripts/run.sh"}));
}

}  // namespace
}  // namespace brenwick::code_facts
