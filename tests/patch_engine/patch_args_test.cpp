/*
 * Checks how edit requests, given as a JSON array or as a unified diff, become pairs of original
 * and replacement text, and that such pairs work when handed to apply_search_replace_edit. A
 * separate table checks how a module name is picked out of error output.
 */
#include "patch_engine/patch_args.hpp"

#include <gtest/gtest.h>

namespace brenwick {
namespace {

TEST(PatchArgs, EditsArray) {
    auto pairs = collect_edit_pairs(json::Json::parse(
        R"([{"original": "a", "replacement": "b"}, "text", 3, {"original": 1}, {"replacement": "r"}])"));
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0], (EditPair{"a", "b"}));
    // A string, a number and a non-string original each yield an empty pair, so later pairs keep
    // their array positions and the bad entry fails only when applied.
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(pairs[i], (EditPair{"", ""})) << i;
    EXPECT_EQ(pairs[4], (EditPair{"", "r"}));
    EXPECT_EQ(apply_search_replace_edit("x", pairs[1].original, pairs[1].replacement).error().to_string(),
              "EmptyOriginal");
}

TEST(PatchArgs, UnifiedDiffHunks) {
    struct Case {
        std::string patch;
        std::vector<EditPair> want;
    };
    // Context lines go to both sides, "-" lines to the original and "+" lines to the replacement.
    // A "--- x" line right after the hunk header is skipped, but after "-y" it is a removed line
    // and gives "-- x". A hunk with context alone gives no pair.
    const Case cases[] = {
        {"diff --git a/f.py b/f.py\nindex 1..2 100644\n--- a/f.py\n+++ b/f.py\n@@ -1,3 +1,3 @@\n a = 1\n-b = 2\n+b = 3\n"
         "@@ -9 +9 @@\n-x\n+y\n\\ No newline at end of file\n",
         {{"a = 1\nb = 2", "a = 1\nb = 3"}, {"x", "y"}}},
        {"@@ -1 +1 @@\n+only added\n", {{"", "only added"}}},
        {"@@ -1 +1 @@\n--- x\n-y\n+z\n", {{"y", "z"}}},
        {"@@ -1 +1 @@\n-y\n--- x\n+z\n", {{"y\n-- x", "z"}}},
        {"@@ -1,3 +1,3 @@\r\n ctx\r\n\r\n-old\r\n+new\r\n", {{"ctx\n\nold", "ctx\n\nnew"}}},
        {"-a\n+b\n", {{"a", "b"}}},
        {"@@ -1 +1 @@\n context only\n", {}},
        {"@@\nbare context\n-a\n+b\n", {{"bare context\na", "bare context\nb"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_unified_diff_hunks(c.patch), c.want) << c.patch;
    // Two hunks for one file apply one after the other.
    auto hunks = parse_unified_diff_hunks("@@\n-one\n+uno\n@@\n-two\n+dos\n");
    std::string text = "one\ntwo\n";
    for (const auto& h : hunks) text = apply_search_replace_edit(text, h.original, h.replacement).value();
    EXPECT_EQ(text, "uno\ndos\n");
}

TEST(PatchArgs, MissingModule) {
    // Relative names and names with a slash give nothing, while a dotted Python name is kept
    // whole. After ".x" is refused, the search goes on to the second message form and finds "y".
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"ModuleNotFoundError: No module named 'yaml'", "yaml"},
        {"ModuleNotFoundError: No module named 'pkg.sub'", "pkg.sub"},
        {"Error: Cannot find module './util'", std::nullopt},
        {"Error: Cannot find module 'lodash/fp'", std::nullopt},
        {"Error: Cannot find module 'lodash'\nRequire stack:", "lodash"},
        {"ModuleNotFoundError: No module named '.x' Cannot find module 'y'", "y"},
        {"ModuleNotFoundError: No module named 'unterminated", std::nullopt},
    };
    for (const auto& [out, want] : cases) EXPECT_EQ(find_missing_module_name(out), want) << out;
}

}  // namespace
}  // namespace brenwick
