/*
 * Pins down how a typed or piped line is turned into an action. `route_line` handles typed lines
 * and asks a callback whether a name is a custom command. `route_piped` handles piped text, where
 * a slash word it does not know is a prompt and not an unknown command. `is_command_line` and
 * `is_local_command_line` answer yes or no for a line, and the second has to agree with
 * `route_piped`.
 */
#include <gtest/gtest.h>

#include <set>

#include "session/commands.hpp"

namespace brenwick::session {
namespace {

auto no_custom = [](std::string_view) { return false; };

TEST(SlashTable, HoldsThirtyEightUniqueCommands) {
    std::set<std::string_view> names;
    for (const auto& c : kSlashCommands) {
        EXPECT_TRUE(c.name.starts_with('/'));
        EXPECT_FALSE(c.description.empty());
        names.insert(c.name);
    }
    EXPECT_EQ(names.size(), 38u);
}

TEST(Router, RoutesEachLineToItsRule) {
    struct Case {
        std::string_view line;
        Action action;
        std::string_view args;
    };
    // What lands in `args` depends on the rule. The `fix`, `/apr` and `/updates` rows keep the
    // whole line; `/resume  3 ` gives just "3", trimmed; `/skprint 1` needs no space after its
    // prefix and gives "print 1". With no custom commands, an unmatched slash word is `Unknown`
    // and an unmatched plain one is `Prompt`.
    const Case cases[] = {
        {"/", Action::Palette, ""},
        {"/menu", Action::Palette, ""},
        {"exit", Action::Exit, ""},
        {"/quit", Action::Exit, ""},
        {"cls", Action::Clear, ""},
        {"/context", Action::Usage, ""},
        {"/stats", Action::Status, ""},
        {"/resume", Action::SessionsCard, ""},
        {"/resume  3 ", Action::Resume, "3"},
        {"/m", Action::ModelShow, ""},
        {"/m  llama3", Action::ModelSet, "llama3"},
        {"/model gpt-4o", Action::ModelSet, "gpt-4o"},
        {"/mode plan", Action::ModeSet, "plan"},
        {"/bg stop 3", Action::Background, "stop 3"},
        {"fix --dry-run -n 3", Action::Fix, "fix --dry-run -n 3"},
        {"hunt src", Action::Hunt, "src"},
        {"/apr--dry-run", Action::Apr, "/apr--dry-run"},
        {"/skprint 1", Action::Sandbox, "print 1"},
        {"blast foo", Action::Blast, "foo"},
        {"/updates --check", Action::Update, "/updates --check"},
        {"/logout --all", Action::Logout, "--all"},
        {"/mcp add x", Action::Mcp, "add x"},
        // Exact-only commands with arguments, and look-alikes, are no built-in.
        {"/status now", Action::Unknown, "now"},
        {"/Status", Action::Unknown, ""},
        {"/modelx", Action::Unknown, ""},
        {"status", Action::Prompt, ""},
        {"please run /status", Action::Prompt, ""},
    };
    for (const Case& c : cases) {
        Route r = route_line(c.line, no_custom);
        EXPECT_EQ(r.action, c.action) << c.line;
        EXPECT_EQ(r.args, c.args) << c.line;
    }
}

TEST(Router, ExactCustomNameBeatsBarePrefixButNotBuiltinNames) {
    // Names are held without their slash. `update-deps` and `skill` also start with the built-in
    // prefixes `/update` and `/sk`, so a router that tried prefixes before custom names would send
    // them to `Update` and `Sandbox`.
    std::set<std::string_view> custom{"update-deps", "skill", "approve", "m", "deploy"};
    auto is_custom = [&](std::string_view n) { return custom.contains(n); };
    struct Case {
        std::string_view line;
        Action action;
        std::string_view name;
    };
    const Case cases[] = {
        {"/update-deps now", Action::Custom, "update-deps"},
        {"/skill", Action::Custom, "skill"},
        {"/approve 12", Action::Custom, "approve"},
        {"/deploy  beta ", Action::Custom, "deploy"},
        {"/m x", Action::ModelSet, ""},      // the alias wins over a custom "m"
        {"/update", Action::Update, ""},     // the built-in prefix still serves others
        {"/sk 1+1", Action::Sandbox, ""},
    };
    for (const Case& c : cases) {
        Route r = route_line(c.line, is_custom);
        EXPECT_EQ(r.action, c.action) << c.line;
        EXPECT_EQ(r.name, c.name) << c.line;
    }
    EXPECT_EQ(route_line("/deploy  beta ", is_custom).args, "beta");
}

TEST(Suggestions, FollowTableOrderAndPrefix) {
    // Neither pair is in alphabetical order, which would put `/stats` before `/status` and `/mode`
    // before `/model`; the table decides.
    EXPECT_EQ(suggest_commands("/sta"), (std::vector<std::string_view>{"/status", "/stats"}));
    EXPECT_EQ(suggest_commands("/mo"), (std::vector<std::string_view>{"/model", "/mode"}));
    EXPECT_TRUE(suggest_commands("/mx").empty());
    EXPECT_TRUE(suggest_commands("/Status").empty());
    EXPECT_EQ(suggest_commands("/").size(), 38u);
}

TEST(Classification, CommandLinesAreNotRecorded) {
    // This check is looser than the router: `/status extra` counts, though `route_line` gives
    // `Unknown` for `/status` with an argument.
    for (std::string_view line : {"/", "/?", "/help", "/m gpt", "/quota", "/status extra", "exit", "cls"}) {
        EXPECT_TRUE(is_command_line(line)) << line;
    }
    // In the other direction, `/menu` opens the palette in `route_line` but does not count as a
    // command line here.
    for (std::string_view line : {"/menu", "/deploy", "Exit", "clear screen", "hello", "/Status"}) {
        EXPECT_FALSE(is_command_line(line)) << line;
    }
}

// The local-command test and the piped-command route make one decision: a
// line the route runs is a local command, and a line it does not is text.
TEST(Classification, LocalCommandLinesForPipedInput) {
    for (std::string_view t : {"/status", "/m x", "/search", "/search go", "/update --check", "/blast", "/blastfoo",
                               "/guard --strict", "/init --force", "/review main", "/sk", "/skx", "/updatefoo",
                               "/search\tquery", "/fix\t-q", "/loop\t-n 2", "/fix", "/mode\tplan"}) {
        // A tab separates a command from its argument as a space does, and prefix commands take
        // text right after the name: `/blastfoo` is local, while `/statusx` below is not.
        EXPECT_TRUE(is_local_command_line(t)) << t;
        EXPECT_NE(route_piped(t).action, Action::Prompt) << t;
    }
    for (std::string_view t : {"", "status", "/clear", "/searchx", "/blas", "/s", "/deploy", "/fixx", "/statusx"}) {
        EXPECT_FALSE(is_local_command_line(t)) << t;
        EXPECT_EQ(route_piped(t).action, Action::Prompt) << t;
    }
    // Any line break, or another control character, makes the text a document.
    for (std::string_view t : {"/logout\fnotes", "/logout\vnotes", "/logout\rnotes", "/logout\u0085notes",
                               "/logout\u2028notes", "/logout\u2029notes", "/status\x1b[2J", "/status\x7f",
                               "/status\u009b2J"}) {
        // The entries given as code points take two or three bytes each in UTF-8, such as C2 85
        // for U+0085, so a search for single bytes below 0x20 would miss them. Tab is a control
        // character that passes, as the lines above show.
        EXPECT_FALSE(is_local_command_line(t)) << t;
    }
}

TEST(PipedRouting, ExactWordsThenPrefixes) {
    struct Case {
        std::string_view text;
        Action action;
    };
    const Case cases[] = {
        {"/status", Action::Status},   {"/statusx", Action::Prompt},  {"/resume", Action::SessionsCard},
        {"/updates", Action::Update},  {"/blastfoo", Action::Blast},  {"/skx", Action::Sandbox},
        {"/trust", Action::Trust},     {"/clear", Action::Prompt},    {"do /status", Action::Prompt},
        {"/mode plan", Action::ModeShow}, {"/undo", Action::Undo},
    };
    for (const Case& c : cases) EXPECT_EQ(route_piped(c.text).action, c.action) << c.text;
    // Piped, `/mode plan` shows the mode where the typed line sets it, yet the argument is still
    // kept in `args`.
    EXPECT_EQ(route_piped("/mode plan").args, "plan");
}

}  // namespace
}  // namespace brenwick::session
