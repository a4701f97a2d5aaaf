// Import resolution on small real project layouts: every module the file
// imports from its own project resolves to a candidate that exists on disk,
// while packages, path aliases and other modules yield nothing. The resolver
// itself only reads the text it is given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "code_facts/code_facts.hpp"
#include "util/text.hpp"

namespace brenwick::code_facts {
namespace {

namespace fs = std::filesystem;

const fs::path kLayouts = fs::path(BRENWICK_SOURCE_DIR) / "tests/code_facts/fixtures/layouts";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The text as a file view shows it: a line-number gutter before each line.
std::string as_view(const std::string& text) {
    std::string out;
    int n = 0;
    for (auto line : text::split_lines(text)) {
        const std::string number = std::to_string(++n);
        out += std::string(4 - std::min<std::size_t>(4, number.size()), ' ') + number + " \xE2\x94\x82 " +
               std::string(line) + "\n";
    }
    return out;
}

struct Layout {
    std::string_view project;
    std::string_view file;  // workspace-relative
    bool viewed;            // shown through a gutter
    std::map<std::string, std::string> resolves;  // key -> the existing file it must list
    std::vector<std::string> absent_keys;
};

const Layout kLayoutCases[] = {
    {"js", "src/app/main.ts", false,
     {{"button", "src/app/components/Button.tsx"},
      {"api", "src/lib/client.ts"},
      {"client", "src/lib/client.ts"},
      {"store", "src/store/index.ts"}},
     {"react", "date", "util", "main"}},
    {"python", "app/api/views.py", true,
     {{"models", "app/models.py"},
      {"serializers", "app/api/serializers.py"},
      {"core", "app/core/__init__.py"},
      {"db", "app/core/db.py"}},
     {"os", "requests", "fake_module", "session"}},
    {"go", "cmd/server/main.go", true,
     {{"auth", "internal/auth/auth.go"}, {"store", "pkg/store/store.go"}, {"st", "pkg/store/store.go"}},
     {"fmt", "uuid"}},
    {"jvm", "src/main/java/com/acme/billing/Invoice.java", false,
     {{"money", "src/main/java/com/acme/core/Money.java"}},
     {"list", "stringutils"}},
    {"jvm", "src/main/kotlin/com/acme/app/App.kt", false,
     {{"format", "src/main/kotlin/com/acme/app/util/Format.kt"},
      {"fmt", "src/main/kotlin/com/acme/app/util/Format.kt"}},
     {"flow"}},
    {"rust", "src/lib.rs", true,
     {{"parser", "src/parser.rs"}, {"net", "src/net/mod.rs"}},
     {"disabled", "serde"}},
    {"c", "src/main.c", false, {{"log", "src/util/log.h"}}, {"stdio"}},
};

TEST(ProjectLayoutTest, OwnImportsResolveToExistingFiles) {
    for (const auto& layout : kLayoutCases) {
        SCOPED_TRACE(std::string(layout.project) + "/" + std::string(layout.file));
        const fs::path root = kLayouts / layout.project;
        std::string text = read_file(root / layout.file);
        ASSERT_FALSE(text.empty());
        if (layout.viewed) text = as_view(text);

        std::map<std::string, std::vector<std::string>> facts;
        for (auto& f : extract_code_facts(layout.file, text)) facts[f.module] = f.paths;

        for (const auto& [key, file] : layout.resolves) {
            ASSERT_TRUE(facts.contains(key)) << "missing key " << key;
            const auto& paths = facts[key];
            EXPECT_NE(std::find(paths.begin(), paths.end(), file), paths.end()) << key << " does not list " << file;
            EXPECT_TRUE(fs::is_regular_file(root / file)) << "fixture lacks " << file;
        }
        for (const auto& key : layout.absent_keys) EXPECT_FALSE(facts.contains(key)) << "unexpected key " << key;
    }
}

TEST(ProjectLayoutTest, ResolutionDependsOnTheTextAlone) {
    // The same file and text give the same facts whether the working directory
    // holds the project or nothing at all.
    const fs::path previous = fs::current_path();
    const fs::path empty = fs::temp_directory_path() / ("code_facts_empty_" + std::to_string(::getpid()));
    fs::create_directories(empty);
    for (const auto& layout : kLayoutCases) {
        const fs::path root = kLayouts / layout.project;
        const std::string text = read_file(root / layout.file);
        fs::current_path(root);
        const auto inside = extract_code_facts(layout.file, text);
        fs::current_path(empty);
        const auto outside = extract_code_facts(layout.file, text);
        EXPECT_EQ(inside, outside) << layout.file;
        EXPECT_FALSE(inside.empty()) << layout.file;
    }
    fs::current_path(previous);
    fs::remove_all(empty);
}

}  // namespace
}  // namespace brenwick::code_facts
