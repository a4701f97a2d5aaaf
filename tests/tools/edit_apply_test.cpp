#include "tools/edit_apply.hpp"

#include <gtest/gtest.h>

namespace brenwick::tools {
namespace {

TEST(ApplyEdits, ChangesOnlyWhenEveryPairMatchesAndSomethingChanged) {
    const std::string text = "a\n    b = 1\nc\n";
    EXPECT_FALSE(apply_edits_exact(text, {}).has_value());
    EXPECT_FALSE(apply_edits_exact(text, {{"c", "c"}}).has_value());
    EXPECT_EQ(apply_edits_exact(text, {{"c", "d"}, {"d", "c"}}), text);
    EXPECT_EQ(apply_edits_exact(text, {{"a\n", "x\n"}}), "x\n    b = 1\nc\n");
    EXPECT_FALSE(apply_edits_exact("x x", {{"x", "y"}}).has_value());
    EXPECT_FALSE(apply_edits_with_fallback("x x", {{"x", "y"}}).has_value());
    // Indentation differs: only the tolerant fallback finds it, re-indented.
    const std::vector<EditPair> reindent{{"      b = 1\n", "      b = 2\n"}};
    EXPECT_FALSE(apply_edits_exact(text, reindent).has_value());
    EXPECT_EQ(apply_edits_with_fallback(text, reindent), "a\n    b = 2\nc\n");
}

TEST(TestSourcePath, RecognisesTestFoldersAndNames) {
    for (auto p : {"tests\\unit\\a.py", "src/__tests__/x.js", "spec/models/user_spec.rb", "conftest.py", "test_api.py",
                   "api_test.py", "api_tests.py", "TEST_API.PY", "src/test_utils.rs"})
        EXPECT_TRUE(is_test_source_path(p)) << p;
    for (auto p : {"src/a.test.js", "latest.py", "a.py", "src/main.rs"}) EXPECT_FALSE(is_test_source_path(p)) << p;
}

TEST(ToolCallSubject, PicksTheFirstNamingArgument) {
    auto cmd = tool_call_subject("run_command", json::Json{{"command", "curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz123456'"}});
    EXPECT_EQ(cmd.find("abcdefghijklmnopqrstuvwxyz123456"), std::string::npos) << cmd;
    EXPECT_EQ(tool_call_subject("write_file", json::Json{{"path", "a.txt"}, {"command", 1}}), "a.txt");
    EXPECT_EQ(tool_call_subject("x", json::Json{{"file_path", ""}, {"action", "push"}}), "git push");
    EXPECT_EQ(tool_call_subject("send_email", json::Json{{"to", "a@b.c"}}), "to a@b.c");
    EXPECT_EQ(tool_call_subject("write_file", json::Json::array({1, 2})), "write_file");
}

TEST(GitBranchName, RefusesWhatGitOrAShellWouldMisread) {
    EXPECT_TRUE(is_safe_git_branch_name("feature/login"));
    EXPECT_TRUE(is_safe_git_branch_name(std::string(120, 'a')));
    const std::vector<std::string> bad_names = {"-x", "/x", "x/", "x.lock", "a..b", "a@{b", "a//b", "a b", "a:b", "a\tb", "a~1",
                            std::string(121, 'a'), std::string()};
    for (const auto& bad : bad_names)
        EXPECT_FALSE(is_safe_git_branch_name(bad)) << bad;
}

}  // namespace
}  // namespace brenwick::tools
