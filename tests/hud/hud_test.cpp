/*
 * Compares the text of the session's banners, dashboard, help and status pages line by line at
 * chosen widths. The fixture gives each test its own temporary folder and turns the tui colours
 * off, while the banner functions take their colour choice as an argument. The line builders take
 * width, login state and session counts as parameters, so most layouts are tested without a
 * terminal. The expected strings encode layout arithmetic such as padding, cut-off lengths and
 * minimum widths, and a layout change must be carried into those numbers.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hud/banners.hpp"
#include "hud/brand.hpp"
#include "hud/pages.hpp"
#include "tui/box_helper.hpp"
#include "tui/style.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "support/scoped_env.hpp"

namespace brenwick::hud {
namespace {

namespace fs = std::filesystem;

using ::brenwick::testing::ScopedEnv;

// Takes a string piece because characters such as ─ are several bytes long and cannot be repeated
// with the fill constructor of std::string.
std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.append(piece);
    return out;
}

// Moves on by one byte after a match, so overlapping matches count: "aa" occurs twice in "aaa".
size_t count(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. Reading to the end and closing the pipe makes the call wait for the command, so its
// effects on disk are there afterwards.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// A home folder with no stored login, a workspace inside it and the colour
// facility off, so every line can be compared as text.
class Hud : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the XXXXXX in place with the name it created.
        char tmpl[] = "/tmp/hud-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        tui::set_color_mode_for_tests(tui::ColorMode{false, false});
    }
    void TearDown() override {
        // The colour mode is shared by the process, so the override is cleared here and does not
        // carry over into other tests.
        tui::set_color_mode_for_tests(std::nullopt);
        fs::remove_all(home_);
    }
    // The empty commit gives the branch a HEAD while leaving the folder's contents alone. The
    // identity is passed on the command line, since the test home has no git configuration to take
    // it from.
    void git_repo(const fs::path& dir, const char* branch) {
        fs::create_directories(dir);
        run(fmt::format("cd '{}' && git init -q -b {} . && git -c user.email=a@b -c user.name=n commit -q --allow-empty -m i",
                        dir.string(), branch));
    }
    fs::path home_;
    ScopedEnv home_env_{"HOME", std::nullopt};
    ScopedEnv cfg_{"BRENWICK_CONFIG_DIR", std::nullopt};
    ScopedEnv token_{"BRENWICK_TOKEN", std::nullopt};
    // Makes the temporary folder the user's home. The banner tests call it first because they
    // expect paths shortened to ~ and ~/w.
    void pin_home() {
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("BRENWICK_CONFIG_DIR", (home_ / "cfg").c_str(), 1);
    }
};

TEST_F(Hud, MarkPaintingAndSwitches) {
    const auto row = small_mark()[4];
    const std::string painted = paint_mark_row(row.cells, row.mask, false, true);
    EXPECT_EQ(count(painted, "\x1b["), 52u);  // 26 starts and 26 resets
    EXPECT_EQ(count(painted, "\x1b[0m"), 26u);
    // White is written as a 24-bit colour when truecolor is on and as palette entry 255 when it is
    // off; both keep the bold attribute.
    EXPECT_NE(painted.find("\x1b[38;2;245;244;240;1m"), std::string::npos);
    const std::string fallback = paint_mark_row(row.cells, row.mask, false, false);
    EXPECT_NE(fallback.find("\x1b[38;5;255;1m"), std::string::npos);
    EXPECT_NE(fallback.find("\x1b[38;5;248m"), std::string::npos);
    EXPECT_EQ(paint_mark_row(row.cells, row.mask, true, true), row.cells);
    for (auto mark : {large_mark(), small_mark(), compact_mark()}) {
        // The mask has one entry per character, not per byte, as the mark is drawn with multi-byte
        // characters. A row whose lengths differ would be painted out of step.
        for (const auto& r : mark) EXPECT_EQ(utf8::char_count(r.cells), r.mask.size());
    }
    {
        // An empty NO_COLOR counts as not set, and COLORTERM is compared with its case, so
        // "TrueColor" does not switch truecolor on.
        ScopedEnv nc("NO_COLOR", ""), ct("COLORTERM", "TrueColor");
        EXPECT_FALSE(banner_colours().no_colour);
        EXPECT_FALSE(banner_colours().truecolor);
    }
    // With true as the last argument the width of 100 wins over the text; with false the text
    // "70000" wins. When there is no width and the text is negative, the result falls back to 80.
    EXPECT_EQ(banner_width_from(100, "70000", true), 100u);
    EXPECT_EQ(banner_width_from(100, "70000", false), 70000u);
    EXPECT_EQ(banner_width_from(std::nullopt, "-5", false), 80u);
    const auto first_line = [](const std::string& s) { return s.substr(0, s.find('\n')); };
    // The logo changes size at width 60. There the first line is 50 characters, 10 spaces and 40
    // cells, centred by (60 - 40) / 2 = 10. The same mark at 59 would be indented by 9, so an
    // indent of 16 shows that a narrower one is used. Width 0 must give no indent rather than a
    // negative one.
    EXPECT_TRUE(first_line(logo_text(59, {true, false})).starts_with(std::string(16, ' ') + "⠀"));
    EXPECT_TRUE(first_line(logo_text(60, {true, false})).starts_with(std::string(10, ' ') + "⠀"));
    EXPECT_EQ(utf8::char_count(first_line(logo_text(60, {true, false}))), 50u);
    EXPECT_TRUE(first_line(logo_text(0, {true, false})).starts_with("⠀"));
}

// Covers the order in which the summary picks its text: an email replaces "Signed in", a missing
// tier reads as CORE, and without tokens a gateway key still counts as configured. For openai a
// key made only of spaces counts as missing, and for ollama the host is shown in place of a login.
TEST_F(Hud, SignInAndMasks) {
    Cli s;
    s.backend = "cloudflare";
    EXPECT_EQ(sign_in_summary(s, AuthTokens{"t", {}, "", 0, "pro", {}, {}}), "Signed in · PRO Tier");
    EXPECT_EQ(sign_in_summary(s, AuthTokens{"t", {}, "", 0, "pro", "a@b.c", {}}), "a@b.c (PRO)");
    EXPECT_EQ(sign_in_summary(s, AuthTokens{"t", {}, "", 0, {}, {}, {}}), "Signed in · CORE Tier");
    EXPECT_EQ(sign_in_summary(s, std::nullopt), "Not signed in (/setup or /login)");
    s.cf_key = "k";
    EXPECT_EQ(sign_in_summary(s, std::nullopt), "API Key configured (Gateway)");
    s.backend = "openai";
    s.openai_key = "   ";
    EXPECT_EQ(sign_in_summary(s, std::nullopt), "API Key missing (/setup)");
    s.backend = "ollama";
    s.ollama_host = "http://h:1";
    EXPECT_EQ(sign_in_summary(s, std::nullopt), "http://h:1");
    // The token is trimmed first, then a long one keeps its first and last four characters. A
    // short one shows none of its text: one dot per character, but at least four, so "ab" gives
    // four dots and "abcdef" six.
    EXPECT_EQ(mask_token("  abcdefghijkl "), "abcd...ijkl");
    EXPECT_EQ(mask_token("ab"), "••••");
    EXPECT_EQ(mask_token("abcdef"), "••••••");
    EXPECT_EQ(display_path("/home/u", fs::path("/home/u")), "~");
    EXPECT_EQ(display_path("/home/u/src/app", fs::path("/home/u")), "~/src/app");
    // The home path must end at a folder boundary. /home/user2 begins with the same characters as
    // /home/u but lies outside it.
    EXPECT_EQ(display_path("/home/user2", fs::path("/home/u")), "/home/user2");
}

TEST_F(Hud, StartupBannerLayouts) {
    pin_home();
    ScopedEnv nc("NO_COLOR", "1");
    Cli s;
    s.backend = "ollama";
    s.mode = "plan";
    BannerInputs in{home_, "Generic", 2, 0};
    // The workspace is the home folder itself and also a repository, so the workspace line carries
    // both the hint to change folder and the branch name.
    git_repo(home_, "main");
    const BannerColours plain{true, false};

    auto wide = build_banner_lines(in, s, 76, plain);
    ASSERT_EQ(wide.size(), 9u);
    EXPECT_EQ(wide[1], "  " + std::string(small_mark()[1].cells) + "  │  " + repeat("─", 41));
    // The field keeps the end of the text: three dots plus the last 26 characters make 29, which
    // leaves the branch readable.
    EXPECT_TRUE(wide[5].ends_with("Workspace:  ...d to repo for /fix) (main)")) << wide[5];  // F = 29
    EXPECT_NE(wide[7].find("/setup  /model  /fix  /help"), std::string::npos);
    for (const auto& l : wide) EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;

    // One column below 76 the mark moves above the text: rows 0 to 8 hold the mark, row 9 is blank
    // and the 9 text lines follow, 19 in all.
    auto narrow = build_banner_lines(in, s, 75, plain);
    ASSERT_EQ(narrow.size(), 19u);
    EXPECT_EQ(narrow[0], std::string(24, ' ') + std::string(small_mark()[0].cells));
    EXPECT_EQ(narrow[9], "");
    EXPECT_TRUE(narrow[10].starts_with("  BRENWICK  v1.3.0 · Autonomous"));
    EXPECT_EQ(narrow[11], "  " + repeat("─", 42));

    // At width 20 only 9 lines are left, as many as the text lines of the stacked layout, and they
    // are cut to fit the terminal.
    auto tiny = build_banner_lines(in, s, 20, plain);
    ASSERT_EQ(tiny.size(), 9u);
    for (const auto& l : tiny) EXPECT_LE(tui::display_width(l), 20u);

    auto roomy = build_banner_lines(in, s, 99, plain);
    EXPECT_NE(roomy[2].find("· Policy: plan_first (/mode)"), std::string::npos) << roomy[2];
    EXPECT_NE(roomy[5].find("~ (home dir · cd to repo for /fix) (main)"), std::string::npos) << roomy[5];
    EXPECT_NE(roomy[6].find("· 5h Rolling Quota · 2 MCP"), std::string::npos) << roomy[6];
    EXPECT_NE(roomy[7].find("/hunt [0-LLM]"), std::string::npos);
    EXPECT_NE(roomy[8].find("/ cmds · @file"), std::string::npos);

    // This folder has no repository of its own, so the branch shown comes from the one in the home
    // folder above it.
    const fs::path deep = home_ / "src" / "a-rather-long-project-folder-name";
    fs::create_directories(deep);
    BannerInputs sub{deep, "Rust Crate", 0, 0};
    auto cut = build_banner_lines(sub, s, 76, plain);
    EXPECT_TRUE(cut[5].ends_with("Workspace:  ...project-folder-name (main)")) << cut[5];
    EXPECT_TRUE(cut[6].ends_with("· Rust Crate")) << cut[6];
}

TEST_F(Hud, WelcomeBanner) {
    pin_home();
    Cli s;
    s.backend = "cloudflare";
    BannerInputs in{home_ / "w", "Python Project", 0, 3};
    fs::create_directories(in.workspace);
    const auto lines = welcome_banner_lines(in, s, 80, {true, false});
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "  " + std::string(compact_mark()[0].cells) + "  │  BRENWICK v1.3.0");
    EXPECT_TRUE(lines[1].ends_with(" · Cloud")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("~/w · Python Project")) << lines[2];
    EXPECT_TRUE(lines[4].ends_with("3 sessions"));
    const auto narrow = welcome_banner_lines(in, s, 40, {true, false});
    // The bound is indent 2, mark 18, separator 5 and text 16, together 41. That is one more than
    // the terminal's 40, because the text column is not made narrower than 16.
    for (const auto& l : narrow) EXPECT_LE(tui::display_width(l), 2u + 18 + 5 + 16);
    const auto coloured = welcome_banner_lines(in, s, 80, {false, true});
    EXPECT_NE(coloured[5].find("\x1b[38;2;245;244;240m/fix"), std::string::npos);
}

TEST_F(Hud, Dashboard) {
    Cli s;
    s.backend = "ollama";
    s.workspace = (home_ / "ws").string();
    fs::create_directories(s.workspace);
    // No login is passed, yet the line reads READY, because the ollama backend runs locally and
    // needs none. The same call with the cloudflare backend asks for setup instead.
    auto lines = build_dashboard_lines(s, false, false, 0, 200, true);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  [READY] Local · Ollama active · 0-LLM local scanners ready (/hunt, /blast, /audit, /apr)");
    EXPECT_EQ(lines[1], "  [WORKSPACE] git: none · try: /hunt or ask directly");
    s.backend = "cloudflare";
    EXPECT_TRUE(build_dashboard_lines(s, false, true, 2, 200, true)[0].starts_with("  [SETUP] Not signed in yet"));
    lines = build_dashboard_lines(s, true, true, 2, 200, true);
    EXPECT_TRUE(lines[0].starts_with("  [READY] Cloud Gateway configured"));
    // The third argument marks the workspace as the home folder; the advice to change folder then
    // takes the place of the git and runner details.
    EXPECT_EQ(lines[1], "  [WORKSPACE] Running in ~ (home) — cd into a project directory for /fix, /blast, and /diff");
    EXPECT_EQ(lines[2], "  [HISTORY] 2 saved session(s) found for this workspace — type /resume to restore");

    git_repo(s.workspace, "main");
    // The four files are untracked and still count as changes, hence "4 changed". With both
    // manifests present Cargo.toml wins over package.json, so the runner is cargo test.
    for (const char* f : {"Cargo.toml", "package.json", "a", "b"}) std::ofstream(fs::path(s.workspace) / f) << "x\n";
    EXPECT_EQ(build_dashboard_lines(s, true, false, 0, 200, true)[1],
              "  [WORKSPACE] git: 4 changed · runner: cargo test · try: /hunt or /fix");
    for (const char* f : {"Cargo.toml", "package.json", "a", "b"}) fs::remove(fs::path(s.workspace) / f);
    // Makefile is made as a folder, and its existence is enough to select make test. The file
    // inside is needed because git does not record empty folders, and the commit then leaves the
    // tree clean.
    fs::create_directories(fs::path(s.workspace) / "Makefile");
    std::ofstream(fs::path(s.workspace) / "Makefile" / "x") << "x";
    run(fmt::format("cd '{}' && git add -A && git -c user.email=a@b -c user.name=n commit -qm m", s.workspace));
    EXPECT_EQ(build_dashboard_lines(s, true, false, 0, 200, true)[1],
              "  [WORKSPACE] git: clean · runner: make test · try: /hunt or /fix");
    // The width asked for is 20 but lines may reach 30, so narrower terminals are treated as 30
    // columns wide.
    for (const auto& l : build_dashboard_lines(s, true, false, 0, 20, true)) EXPECT_LE(tui::display_width(l), 30u);
}

TEST_F(Hud, HelpCockpit) {
    // Cells are padded to 15 columns: "/resume [id]" is 12 characters and gets 3 spaces, "/search
    // <query>" is exactly 15 and gets none.
    EXPECT_EQ(format_help_cell("/resume", "[id]"), "/resume [id]   ");
    EXPECT_EQ(format_help_cell("/search", "<query>"), "/search <query>");
    EXPECT_EQ(format_help_cell("/compact", std::nullopt), "/compact       ");
    auto lines = help_cockpit_lines({}, 80);
    EXPECT_EQ(lines.size(), 2u + 38 + 3 + 2);
    EXPECT_NE(lines[1].find("[COMMAND COCKPIT]"), std::string::npos);
    EXPECT_TRUE(lines[2].starts_with("▎  /model [name]    Switch model or route (/m)")) << lines[2];
    EXPECT_TRUE(lines[lines.size() - 3].find("Ctrl+C x2") != std::string::npos);
    for (size_t i = 2; i < lines.size() - 2; ++i) {
        // find returns a byte offset. The bar character takes 3 bytes and the space one more, so a
        // bracket right after them is at offset 4.
        if (lines[i].find("[") == 4) continue;  // headings
        if (lines[i].starts_with("▎ [")) continue;
        // Command rows are filled to the full width of 80, so the background or frame stays even
        // whatever the length of the description.
        EXPECT_EQ(tui::display_width(lines[i]), 80u) << lines[i];
    }
    auto custom = help_cockpit_lines({{"a-very-long-command-name", "Does \x1b[2Jthings", true}}, 80);
    // The last two lines close the page, so the custom command is third from the end. Its name is
    // too long for the 15-column cell and is kept whole, pushing the description to the right, and
    // the escape byte is shown as a visible symbol so that a description cannot control the
    // terminal.
    const auto& row = custom[custom.size() - 3];
    EXPECT_TRUE(row.starts_with("▎  /a-very-long-command-name  Does ␛[2Jthings")) << row;
}

TEST_F(Hud, StatusPage) {
    Cli s;
    s.backend = "gemini";
    s.cf_key = "gateway-key-123";
    telemetry::SessionTelemetry t;
    const std::vector<AgentsInstruction> none;
    // The flag separates project commands from global ones, which gives the "3 project, 2 global"
    // expected below.
    std::vector<tui::CustomCommand> custom = {{"a", "", true}, {"b", "", true}, {"c", "", true}, {"d", "", false},
                                              {"e", "", false}};
    // The path field holds 52 characters. This path of 60 becomes three dots and its last 49
    // characters, while path52 below fits exactly and stays whole.
    const std::string path60 = "/" + std::string(59, 'p');
    StatusInputs in{s, path60, none, custom, t};
    const auto now = std::chrono::steady_clock::now();
    auto text = text::join(status_page_lines(in, 80, false, std::nullopt, now), "\n");
    EXPECT_NE(text.find("..." + std::string(49, 'p')), std::string::npos);
    // The gateway key is set, but it does not stand in for the missing key of the gemini backend.
    EXPECT_NE(text.find("BYOK API Key missing (/setup)"), std::string::npos);
    EXPECT_NE(text.find("Paused (workspace untrusted; type /trust to load)"), std::string::npos);
    EXPECT_NE(text.find("3 project, 2 global"), std::string::npos);
    const std::string path52 = "/" + std::string(51, 'q');
    StatusInputs in52{s, path52, none, custom, t};
    text = text::join(status_page_lines(in52, 80, true, std::nullopt, now), "\n");
    EXPECT_NE(text.find(path52), std::string::npos);
    EXPECT_NE(text.find("None loaded (create AGENTS.md"), std::string::npos);
    // The inputs were built before these changes, and the next page is expected to show them, so
    // StatusInputs must refer to the settings and not hold a copy.
    s.backend = "cloudflare";
    s.cf_key.reset();
    text = text::join(status_page_lines(in, 80, true, std::nullopt, now), "\n");
    EXPECT_NE(text.find("Anonymous / Unauthenticated (/setup)"), std::string::npos);
    text = text::join(status_page_lines(in, 80, true, std::string("stored-token-xyz"), now), "\n");
    EXPECT_NE(text.find("Authenticated (Keyring/0600)"), std::string::npos);
    // The stored token appears only in masked form, with four characters at each end.
    EXPECT_NE(text.find("stor...-xyz"), std::string::npos);
    t.total_prompt_tokens = 1234;
    // A nested instruction file shows the folder it applies to in brackets after its path; a
    // global one has no such folder and shows the path alone.
    const std::vector<AgentsInstruction> files = {{"/g/AGENTS.md", "x", AgentsScopeKind::Global, ""},
                                                  {"/r/sub/AGENTS.md", "x", AgentsScopeKind::Nested, "sub"}};
    StatusInputs with_files{s, "/w", files, custom, t};
    text = text::join(status_page_lines(with_files, 80, true, std::nullopt, now), "\n");
    EXPECT_NE(text.find("• [global] /g/AGENTS.md"), std::string::npos);
    EXPECT_NE(text.find("• [nested] /r/sub/AGENTS.md (sub)"), std::string::npos);
    EXPECT_NE(text.find("1234 tokens (in: 1234, out: 0)"), std::string::npos);  // no separators here
}

}  // namespace
}  // namespace brenwick::hud
