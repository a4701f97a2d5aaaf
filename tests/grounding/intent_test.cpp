/*
 * Pins down how differently spelled tool calls reduce to one comparable key. For run_command the
 * key is the tool name plus a canonical form of the shell command, with flags split and sorted,
 * paths cleaned and a leading cd folded in where possible. For other tools it is the name plus the
 * arguments as JSON, with the path normalised. The smaller helpers for paths, home references and
 * option values are tested on their own, as is the recognition of refusal messages.
 */
#include "grounding/intent.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brenwick::grounding {
namespace {

struct IntentCase {
    const char* command;
    const char* intent;
};

// Bundled flags are split and sorted, so "-la" becomes "-a -l", but in "head -c 20" the value
// stays beside its flag. Operands are sorted for rm, where order has no effect, and kept for cp,
// where it separates source from destination.
TEST(CommandIntent, SpellingsOfOneCommandShareOneIntent) {
    // A cd is folded into the next command only across "&&". After ";" the next command runs even
    // if cd fails, and in a pipe cd does not move the other side, so both keep their cd.
    const IntentCase cases[] = {
        {"cat ./src//main.rs", "cat src/main.rs"},
        {"cd src && cat main.rs", "cat src/main.rs"},
        {"ls --all -l", "ls -a -l"},
        {"ls -la", "ls -a -l"},
        {"ls -l -a", "ls -a -l"},
        {"grep -rn foo src", "grep -n -r foo src"},
        {"grep -Rn foo src", "grep -n -r foo src"},
        {"head -c 20 a.txt", "head -c 20 a.txt"},
        {"head -c20 a.txt", "head -c20 a.txt"},
        {"cd /tmp && ls", "ls /tmp"},
        {"cd src; grep foo", "cd src ; grep foo"},
        {"cd a && cd b && ls", "ls a/b"},
        {"cd src", "cd src"},
        {"cd src | ls", "cd src | ls"},
        {"echo 'a;b' | wc -l", "echo a;b | wc -l"},
        {"rm b.txt a.txt", "rm a.txt b.txt"},
        {"cp b.txt a.txt", "cp b.txt a.txt"},
        {"rm -- -x", "rm -- -x"},
        {"rm --force --recursive build", "rm -f -r build"},
        {"FOO=1 make build ;", "FOO=1 make build"},
        {"", ""},
        {" ; && | ", ""},
        {"echo \"a\\\"b\" ''", "echo a\"b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_command_intent(c.command), c.intent) << c.command;
    }
}

TEST(CommandIntent, CallKeysIgnoreSpellingButNotMeaning) {
    auto key = [](const char* command) { return tool_call_key("run_command", json::Json{{"command", command}}); };
    EXPECT_EQ(key("cat ./src//main.rs"), key("cd src && cat main.rs"));
    EXPECT_EQ(key("cat ./src//main.rs"), "run_command:cat src/main.rs");
    EXPECT_NE(key("rm -r build"), key("rm -r dist"));
    // A missing command and one that is not a string both give an empty command part instead of an
    // error.
    EXPECT_EQ(tool_call_key("run_command", json::Json::object()), "run_command:");
    EXPECT_EQ(tool_call_key("run_command", json::Json{{"command", 5}}), "run_command:");

    // The path is trimmed, its backslashes become slashes and the leading "./" goes. Keys come out
    // in sorted order, so argument order does not change the key.
    EXPECT_EQ(tool_call_key("view_file", json::Json{{"path", " .\\src\\a.rs"}, {"b", 1}}),
              R"(view_file:{"b":1,"path":"src/a.rs"})");
    // Arguments that are not an object are written out as plain JSON.
    EXPECT_EQ(tool_call_key("list_files", json::Json("x")), R"(list_files:"x")");
    EXPECT_EQ(tool_call_key("list_files", json::Json()), "list_files:null");
}

TEST(CommandIntent, PathArgumentsAreNormalisedWithoutResolvingDotDot) {
    // ".." is kept because "a/../b" need not be "b" when a is a symbolic link. The double slash
    // after a colon is kept too, so URL-like text survives.
    const std::pair<const char*, const char*> cases[] = {
        {"./", "."}, {"a//b/./c/", "a/b/c"}, {"a://b//c", "a://b//c"}, {"..", ".."},
        {"a/../b", "a/../b"}, {"", ""}, {"/", "/"}, {"././x", "x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path_arg(in), out) << in;

    EXPECT_EQ(normalize_call_path("./././a"), "a");
    // Unlike normalize_path_arg, which gives ".", this form reduces "./" to an empty string.
    EXPECT_EQ(normalize_call_path("./"), "");
    // An absolute path replaces the working directory instead of being joined to it.
    EXPECT_EQ(join_cwd_path("/", "/etc"), "/etc");
    EXPECT_EQ(join_cwd_path("src/", "."), "src");
    EXPECT_EQ(join_cwd_path("src", "a//b"), "src/a/b");
}

// HOME is set with a trailing slash, which must not spoil the match. "/home/devx" stays as it is
// because a match has to end at a path separator.
TEST(CommandIntent, HomeReferencesShareOneSpelling) {
    ::setenv("HOME", "/home/dev/", 1);
    EXPECT_EQ(canonicalize_home_refs("~", false, false), "${home}");
    EXPECT_EQ(canonicalize_home_refs("~/x", false, false), "${home}/x");
    // With the last flag set, "~" stays literal while $HOME is still replaced, as within double
    // quotes in a shell. With the middle flag set, $HOME stays literal too, as within single
    // quotes.
    EXPECT_EQ(canonicalize_home_refs("~/x", false, true), "~/x");
    EXPECT_EQ(canonicalize_home_refs("$HOME/x", false, true), "${home}/x");
    EXPECT_EQ(canonicalize_home_refs("${HOME}/x", false, false), "${home}/x");
    EXPECT_EQ(canonicalize_home_refs("/home/dev/x", false, false), "${home}/x");
    EXPECT_EQ(canonicalize_home_refs("/home/devx", false, false), "/home/devx");
    EXPECT_EQ(canonicalize_home_refs("$HOME/x", true, false), "$HOME/x");
    EXPECT_EQ(canonical_command_intent("cat ~/notes.txt"), canonical_command_intent("cat /home/dev/notes.txt"));
}

TEST(CommandIntent, GateRefusalsAreRecognisedByExactPrefix) {
    // Leading spaces are skipped, but after them the prefix must match in case and stand first, so
    // a refusal quoted behind "error: " does not count.
    EXPECT_TRUE(is_gate_refusal("  Approval Gate: denied"));
    EXPECT_TRUE(is_gate_refusal("Security Block [web]: x"));
    EXPECT_TRUE(is_gate_refusal("Air-Gapped Privacy Boundary: offline"));
    EXPECT_FALSE(is_gate_refusal("approval gate: denied"));
    EXPECT_FALSE(is_gate_refusal("error: Security Block: x"));
    EXPECT_FALSE(is_gate_refusal("Sec"));
}

TEST(CommandIntent, ValueTakingShortOptionsFollowTheTable) {
    EXPECT_TRUE(short_option_takes_value("grep", 'e'));
    EXPECT_TRUE(short_option_takes_value("rg", 'A'));
    EXPECT_FALSE(short_option_takes_value("grep", 'r'));
    EXPECT_TRUE(short_option_takes_value("du", 'd'));
    EXPECT_FALSE(short_option_takes_value("cat", 'n'));
    // Because -e takes a value, foo stays attached to it and is not treated as an operand. The
    // pair is placed after the plain flag -r.
    EXPECT_EQ(canonical_command_intent("grep -e foo -r src"), "grep -r -e foo src");
}

}  // namespace
}  // namespace brenwick::grounding
