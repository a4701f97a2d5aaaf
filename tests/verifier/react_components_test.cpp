// The structure validator on real React components: the starter templates
// that create-vite ships (installed from the npm registry by the bootstrap).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "util/fs.hpp"
#include "util/text.hpp"
#include "verifier/driver.hpp"
#include "verifier/structure.hpp"

namespace brenwick::verifier {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kTemplates = stdfs::path(BRENWICK_VERIFIER_TEST_DIR) / "npm/node_modules/create-vite";

std::vector<std::pair<stdfs::path, std::string>> components() {
    std::vector<std::pair<stdfs::path, std::string>> out;
    if (!stdfs::is_directory(kTemplates)) return out;
    for (const auto& e : stdfs::recursive_directory_iterator(kTemplates)) {
        auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".jsx" && ext != ".tsx")) continue;
        auto text = fs::read_regular_file(e.path(), 1'000'000);
        if (text) out.emplace_back(e.path(), std::move(*text));
    }
    return out;
}

TEST(ReactComponents, RealTemplatesAreSound) {
    auto files = components();
    if (files.empty()) GTEST_SKIP() << "create-vite templates not installed (run scripts/bootstrap)";
    EXPECT_GE(files.size(), 10u);
    for (const auto& [path, text] : files) {
        auto r = validate_ast({64, 1}, text);
        EXPECT_TRUE(r.valid) << path << ": " << r.message.value_or("");
        EXPECT_EQ(verify_source(text, 1, 64).status, 0u) << path;
    }
}

// The same components with everyday prose in their markup: apostrophes and
// quotes in JSX text are text, not string literals.
TEST(ReactComponents, ProseWithApostrophesAndQuotesInMarkup) {
    auto files = components();
    if (files.empty()) GTEST_SKIP() << "create-vite templates not installed (run scripts/bootstrap)";
    size_t edited = 0;
    for (auto [path, text] : files) {
        if (text.find("<h1>") == std::string::npos) continue;
        text = text::replace_all(text, "<h1>", "<h1>Don't panic, it's \"easy\" ");
        text = text::replace_all(text, "</h1>", " \u2014 we're 'done'</h1>");
        ++edited;
        auto r = validate_ast({64, 1}, text);
        EXPECT_TRUE(r.valid) << path << ": " << r.message.value_or("");
        // An expression container left open is still caught.
        auto broken = text::replace_all(text, "</h1>", "{(</h1>");
        EXPECT_FALSE(validate_ast({64, 1}, broken).valid) << path;
    }
    EXPECT_GT(edited, 0u);
}

}  // namespace
}  // namespace brenwick::verifier
