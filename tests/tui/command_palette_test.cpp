/*
 * Checks the command popup at two levels: ranked items rendered to bytes for a given query,
 * selection and width, and the key loop run from scripted keys to the name it returns. Both start
 * from palette_items, and an empty query keeps the order of the table. Expected rows are compared
 * as literal text, so the drawing tests turn colour off first. The last test calls
 * run_command_palette itself with standard input on /dev/null.
 */
#include "tui/command_palette.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "test_support.hpp"
#include "tui/box_helper.hpp"
#include "util/text.hpp"

namespace brenwick::tui {
namespace {

using platform::InputEvent;
using platform::KeyCode;
using platform::KeyPress;
using testing::kNoColor;
using testing::ScopedColorMode;

std::vector<PaletteEntry> table38() {
    std::vector<PaletteEntry> t;
    for (int i = 0; i < 38; ++i) t.push_back({fmt::format("/c{:02}", i), fmt::format("command number {}", i)});
    return t;
}

// The list lines of a frame (after the query line), without clearing codes.
std::vector<std::string> list_lines(const PaletteFrame& f) {
    std::vector<std::string> out;
    auto parts = text::split(f.bytes, '\n');
    for (size_t i = 1; i < parts.size(); ++i) {
        // The clearing code has to go first: it stands in front of a row's text, so the cut at the
        // next escape would otherwise leave the row empty. That cut drops any cursor movement
        // behind the text.
        std::string l = text::replace_all(parts[i], "\x1b[2K", "");
        if (auto up = l.find("\x1b["); up != std::string::npos) l.resize(up);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

// Seven rows, one indicator and the hint make the nine lines. The window moves just far enough to
// hold the selection: at 7 it runs from /c01 to /c07, leaving 38 - 8 = 30 below, and at 37 it
// starts at 31 and the indicator counts the rows above.
TEST(CommandPalette, WindowAndIndicators) {
    ScopedColorMode plain(kNoColor);
    const auto items = palette_items(table38(), {});
    auto ranked = rank_palette_items(items, "");
    auto lines = list_lines(render_command_palette(ranked, "", 0, 0, 100));
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "  > /c00          command number 0");
    EXPECT_EQ(lines[1], "    /c01          command number 1");
    EXPECT_EQ(lines[7], "    ↓ 31 more");
    EXPECT_EQ(lines[8], "    ↑/↓ Navigate · enter Select · tab Complete · esc Cancel");
    lines = list_lines(render_command_palette(ranked, "", 7, 0, 100));
    EXPECT_EQ(lines[0], "    /c01          command number 1");
    EXPECT_EQ(lines[7], "    ↓ 30 more");
    lines = list_lines(render_command_palette(ranked, "", 37, 0, 100));
    EXPECT_EQ(lines[0], "    /c31          command number 31");
    EXPECT_EQ(lines[7], "    ↑ 31 more above");
}

TEST(CommandPalette, RankingCustomTagsAndCuts) {
    ScopedColorMode plain(kNoColor);
    const std::vector<PaletteEntry> t = {{"/status", "Session status"}, {"/stats", "Figures"}, {"/help", "about stuff"}};
    const auto items = palette_items(t, {{"deploy", "Ship it", true}});
    auto names = [&](std::string_view q) {
        std::vector<std::string> out;
        for (const auto& i : rank_palette_items(items, q)) out.push_back(i.name);
        return out;
    };
    EXPECT_EQ(names("st"), (std::vector<std::string>{"/stats", "/status", "/help"}));  // help: "stuff" in description
    EXPECT_EQ(names(" /DEP "), (std::vector<std::string>{"/deploy"}));
    const auto custom = list_lines(render_command_palette(rank_palette_items(items, "dep"), "dep", 0, 0, 100));
    EXPECT_EQ(custom[0], "  > /deploy       Ship it [custom]");
    const auto none = list_lines(render_command_palette({}, "zzz", 0, 0, 100));
    EXPECT_EQ(none[0], "    No matching commands found");
    const std::vector<PaletteItem> long_desc = {{"/x", std::string(40, 'd'), false}};
    // At width 40 the marker and name column take 18 columns and the description gets 14: eleven
    // letters and three dots.
    EXPECT_EQ(list_lines(render_command_palette(long_desc, "", 0, 0, 40))[0], "  > /x            " + std::string(11, 'd') + "...");
    // Fewer lines than before: the leftovers are erased and the cursor climbs over all of them.
    const auto shrink = render_command_palette(long_desc, "", 0, 9, 100);
    EXPECT_NE(shrink.bytes.find("\x1b[9A"), std::string::npos);
}

// Hands out keys from the front and reports Closed once they run out, so a loop still waiting for
// input can end. The functions made by console() hold this, so the object must outlive the console
// and stay in place.
struct Keys {
    std::deque<KeyPress> keys;
    std::string written;
    PromptConsole console() {
        PromptConsole c;
        c.next_event = [this](std::optional<std::chrono::milliseconds>) {
            InputEvent ev;
            if (keys.empty()) {
                ev.kind = InputEvent::Kind::Closed;
                return ev;
            }
            ev.kind = InputEvent::Kind::Key;
            ev.key = keys.front();
            keys.pop_front();
            return ev;
        };
        c.size = [] { return std::optional(std::pair<size_t, size_t>{100, 30}); };
        c.now = [] { return std::chrono::steady_clock::time_point{}; };
        c.write = [this](std::string_view b) {
            written.append(b);
            return true;
        };
        return c;
    }
};

KeyPress key(KeyCode c) { return KeyPress{c, 0, false, false, false}; }
KeyPress ch(char32_t c, bool ctrl = false) { return KeyPress{KeyCode::Char, c, false, ctrl, false}; }

// The selection stops at the ends instead of wrapping: three Ctrl+N over three items reach index
// 2, and Ctrl+P goes back to 1, /stats. Wrapping would have given /setup. Enter with no match
// returns nothing, as does Backspace when only the opening slash was given.
TEST(CommandPalette, KeysChooseCompleteAndCancel) {
    ScopedColorMode plain(kNoColor);
    const auto items = palette_items({{"/status", "s"}, {"/stats", "t"}, {"/setup", "u"}}, {});
    struct Case {
        std::vector<KeyPress> keys;
        std::optional<std::string> result;
    } cases[] = {
        {{key(KeyCode::Enter)}, "/status"},
        {{key(KeyCode::Down), key(KeyCode::Enter)}, "/stats"},
        {{ch('n', true), ch('n', true), ch('n', true), ch('p', true), key(KeyCode::Enter)}, "/stats"},
        {{ch('s'), ch('t'), key(KeyCode::Enter)}, "/stats"},
        {{ch('z'), key(KeyCode::Enter)}, std::nullopt},
        {{key(KeyCode::Backspace)}, std::nullopt},
        {{ch('x'), ch('u', true), key(KeyCode::PageDown), key(KeyCode::Enter)}, "/setup"},
        {{key(KeyCode::Esc)}, std::nullopt},
        {{ch('c', true)}, std::nullopt},
    };
    for (const auto& c : cases) {
        Keys k;
        k.keys.assign(c.keys.begin(), c.keys.end());
        EXPECT_EQ(run_command_palette_loop(items, "/", k.console()), c.result) << k.written;
    }
    Keys tab;
    tab.keys = {ch('s'), ch('t'), ch('a'), ch('t'), ch('u'), key(KeyCode::Tab), key(KeyCode::Esc)};
    run_command_palette_loop(items, "", tab.console());
    EXPECT_NE(tab.written.find("> /status"), std::string::npos);  // "status" now stands in the query
    Keys chosen;
    chosen.keys = {key(KeyCode::Enter)};
    run_command_palette_loop(items, "", chosen.console());
    // The popup's last bytes leave the chosen name on a cleared line and move to a fresh one for
    // whatever prints next.
    EXPECT_TRUE(chosen.written.ends_with("\r\x1b[2K> /status\r\n"));
}

TEST(CommandPalette, ReturnsNothingWithoutATerminal) {
    // Keeps the real standard input open under another descriptor, so it can be put back for the
    // tests that follow.
    const int saved = ::dup(0);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    const std::string out = testing::capture_stdout([] { EXPECT_FALSE(run_command_palette(table38(), {}, "/")); });
    ::dup2(saved, 0);
    ::close(saved);
    ::close(null);
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace brenwick::tui
