/*
 * Tests the prompt box from the key loop down to its text helpers. Script plays events, a clock
 * and a screen size into run_prompt_editor through a PromptConsole and collects the bytes written,
 * so timing and resizing are tested without a terminal or real waiting. The drawing tests call
 * render_prompt_box and build_prompt_palette directly and compare bytes and layout; a layout
 * returned by one drawing is the input of the next. The remaining tests cover the history file,
 * the status line and the cursor and kill functions.
 */
#include "tui/prompt_box.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>

#include "test_support.hpp"
#include "tui/box_helper.hpp"
#include "util/text.hpp"

namespace brenwick::tui {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using platform::KeyCode;
using platform::KeyPress;
using testing::ScopedEnv;

// A scripted console: events in order, a clock that each event may move on,
// and everything written kept.
struct Script {
    // The clock moves by advance before the event is returned, so advance is the time that passed
    // while the editor waited for this event.
    struct Step {
        InputEvent event;
        std::chrono::milliseconds advance{0};
    };
    std::deque<Step> steps;
    std::chrono::steady_clock::time_point clock{};
    std::string written;
    std::pair<size_t, size_t> size{80, 24};

    // Every helper that adds an event returns the Script, so a case reads as one chain of keys in
    // the order they are played.
    Script& key(KeyPress k, std::chrono::milliseconds advance = 0ms) {
        InputEvent ev;
        ev.kind = InputEvent::Kind::Key;
        ev.key = k;
        steps.push_back({ev, advance});
        return *this;
    }
    Script& ch(char32_t c, bool alt = false) { return key(KeyPress{KeyCode::Char, c, false, false, alt}); }
    Script& type(std::u32string_view s) {
        for (char32_t c : s) ch(c);
        return *this;
    }
    Script& code(KeyCode c, bool ctrl = false, bool alt = false) { return key(KeyPress{c, 0, false, ctrl, alt}); }
    Script& ctrl(char32_t c, std::chrono::milliseconds advance = 0ms) {
        return key(KeyPress{KeyCode::Char, c, false, true, false}, advance);
    }
    Script& enter() { return code(KeyCode::Enter); }
    Script& alt_enter() { return code(KeyCode::Enter, false, true); }
    Script& paste(std::string text) {
        InputEvent ev;
        ev.kind = InputEvent::Kind::Paste;
        ev.paste = std::move(text);
        steps.push_back({ev, 0ms});
        return *this;
    }

    // With no steps left, a wait with a timeout moves the clock on by that timeout and reports
    // TimedOut, so pending deadlines run out at once. A wait without one reports Closed, which the
    // editor returns as EndOfInput. The functions hold this: the Script must outlive the console,
    // and a change to size is seen at the next query.
    PromptConsole console() {
        PromptConsole c;
        c.next_event = [this](std::optional<std::chrono::milliseconds> timeout) {
            if (steps.empty()) {
                InputEvent ev;
                ev.kind = timeout ? InputEvent::Kind::TimedOut : InputEvent::Kind::Closed;
                if (timeout) clock += *timeout;
                return ev;
            }
            auto step = std::move(steps.front());
            steps.pop_front();
            clock += step.advance;
            return step.event;
        };
        c.size = [this] { return std::optional(size); };
        c.now = [this] { return clock; };
        c.write = [this](std::string_view b) {
            written.append(b);
            return true;
        };
        return c;
    }
};

// The order matters to the tests: an empty match keeps it, so the first row is /setup and one Down
// selects /help. /help and /helpme, like /stats and /status, share prefixes so that ranking and
// exact names can be told apart.
const std::vector<PaletteEntry>& table() {
    static const std::vector<PaletteEntry> t = {
        {"/setup", "Configure providers"}, {"/help", "Show help"},       {"/helpme", "More help"},
        {"/stats", "Token figures"},       {"/status", "Session status"}, {"/model", "Switch model"},
        {"/exit", "Leave the session"},
    };
    return t;
}

// EXPECT_TRUE does not stop the test, so an error is recorded here and the caller goes on with a
// default outcome instead of reading a missing value.
PromptOutcome run(Script& s, const std::vector<std::string>& history = {}, bool continuation = false) {
    const auto console = s.console();
    auto out = run_prompt_editor(continuation, history, table(), console);
    EXPECT_TRUE(out.has_value());
    return out.value_or(PromptOutcome{});
}

using Kind = PromptOutcome::Kind;

// Positions matter in several cases. In "abcd", Left puts the cursor before d, Backspace removes c
// and Delete removes d, leaving "ab". Ctrl+W first passes the spaces after "two", then removes the
// word, so "one " stays and 3 follows it. Tab on an empty box types the slash, and Enter submits
// that bare slash unless an arrow key has moved the selection first.
TEST(PromptEditor, EditingKeysShapeTheSubmittedText) {
    ScopedEnv no_color("NO_COLOR", "1");
    struct Case {
        const char* name;
        std::function<void(Script&)> keys;
        std::string text;
    } cases[] = {
        {"alt-enter inserts a line feed", [](Script& s) { s.ch('a').alt_enter().ch('b').enter(); }, "a\nb"},
        {"up moves to the line above, end to its end",
         [](Script& s) { s.type(U"abc").alt_enter().ch('d').code(KeyCode::Up).code(KeyCode::Home).ch('X').enter(); },
         "Xabc\nd"},
        {"ctrl+k at a line end joins the lines",
         [](Script& s) { s.ch('a').alt_enter().ch('b').code(KeyCode::Up).code(KeyCode::End).ctrl('k').enter(); },
         "ab"},
        {"ctrl+u kills to the line start", [](Script& s) { s.type(U"one two").ctrl('u').type(U"x").enter(); }, "x"},
        {"ctrl+w removes the word left",
         [](Script& s) { s.type(U"one two  ").ctrl('w').type(U"3").enter(); }, "one 3"},
        {"word moves with ctrl+arrows",
         [](Script& s) { s.type(U"ab cd").code(KeyCode::Left, true).ch('_').code(KeyCode::Right, true).ch('!').enter(); },
         "ab _cd!"},
        {"backspace and delete", [](Script& s) { s.type(U"abcd").code(KeyCode::Left).code(KeyCode::Backspace)
                                                    .code(KeyCode::Delete).enter(); },
         "ab"},
        {"wide characters count as one position",
         [](Script& s) { s.type(U"中文").code(KeyCode::Left).ch('x').enter(); }, "中x文"},
        {"a word after a command stops the palette", [](Script& s) { s.type(U"/he x").enter(); }, "/he x"},
        {"a prefix submits the best match", [](Script& s) { s.type(U"/st").enter(); }, "/stats"},
        {"an exact name stays", [](Script& s) { s.type(U"/status").enter(); }, "/status"},
        {"down then enter takes the highlighted row",
         [](Script& s) { s.type(U"/help").code(KeyCode::Down).enter(); }, "/helpme"},
        {"a bare slash is submitted as it is", [](Script& s) { s.code(KeyCode::Tab).enter(); }, "/"},
        {"a bare slash after an arrow takes the row", [](Script& s) { s.ch('/').code(KeyCode::Down).enter(); }, "/help"},
        {"esc clears a slash word", [](Script& s) { s.type(U"/xy").code(KeyCode::Esc).type(U"hi").enter(); }, "hi"},
        {"ctrl+d inside text inserts d", [](Script& s) { s.type(U"ad").ctrl('d').enter(); }, "add"},
    };
    for (const auto& c : cases) {
        Script s;
        c.keys(s);
        const auto out = run(s);
        // Each case ends with Enter, so any other kind means the editor did not accept it and the
        // script ran dry.
        EXPECT_EQ(out.kind, Kind::Submitted) << c.name;
        EXPECT_EQ(out.text, c.text) << c.name;
    }
}

TEST(PromptEditor, EnterOnBlankBoxDoesNothingButContinuationSubmitsEmpty) {
    Script s;
    s.type(U"  ").enter();
    EXPECT_EQ(run(s).kind, Kind::EndOfInput);  // still waiting when the script ran out
    Script c;
    c.enter();
    const auto out = run(c, {}, true);
    EXPECT_EQ(out.kind, Kind::Submitted);
    EXPECT_EQ(out.text, "");
}

TEST(PromptEditor, HistoryBrowsingRestoresTheDraft) {
    const std::vector<std::string> history = {"first", "second", "third"};
    Script s;
    // Up shows "third" and then "second"; the first Down returns to "third" and the next one
    // leaves history and brings back the draft.
    s.type(U"draft").code(KeyCode::Up).code(KeyCode::Up).code(KeyCode::Down).code(KeyCode::Down).enter();
    EXPECT_EQ(run(s, history).text, "draft");
    Script older;
    // Four presses over three entries: the last one stays on the oldest entry rather than wrapping
    // or clearing the box.
    older.code(KeyCode::Up).code(KeyCode::Up).code(KeyCode::Up).code(KeyCode::Up).enter();
    EXPECT_EQ(run(older, history).text, "first");
    Script none;
    none.code(KeyCode::Up).type(U"x").enter();
    EXPECT_EQ(run(none).text, "x");
}

TEST(PromptEditor, CtrlCClearsThenNeedsTwoPressesWithinTheWindow) {
    ScopedEnv no_color("NO_COLOR", "1");
    {
        Script s;
        // The first press clears "abc", the second shows the hint on the empty box, and the third,
        // 1000 ms later, is still inside the window and exits.
        s.type(U"abc").ctrl('c').ctrl('c').ctrl('c', 1000ms);
        EXPECT_EQ(run(s).kind, Kind::Interrupted);
        EXPECT_NE(s.written.find("(Press Ctrl+C again to exit)"), std::string::npos);
    }
    {
        Script s;  // a key between the presses cancels the pending exit
        s.ctrl('c').code(KeyCode::Left).ctrl('c');
        // EndOfInput comes from the script running out here, which shows that the second press did
        // not interrupt.
        EXPECT_EQ(run(s).kind, Kind::EndOfInput);
    }
    {
        Script s;  // too slow: the second press only shows the hint again
        // The 3000 ms pass before the second press arrives, so the first has expired by then.
        s.ctrl('c').ctrl('c', 3000ms);
        EXPECT_EQ(run(s).kind, Kind::EndOfInput);
    }
    {
        Script s;  // continuation: one press on an empty line
        s.ctrl('c');
        EXPECT_EQ(run(s, {}, true).kind, Kind::Interrupted);
    }
    {
        Script s;
        s.ctrl('d');
        EXPECT_EQ(run(s).kind, Kind::EndOfInput);
        EXPECT_TRUE(s.steps.empty());
    }
}

TEST(PromptEditor, PasteIsNormalisedAndInsertedWhole) {
    Script s;
    s.ch('>').paste("a\r\nb\rc\x07\x1b[31m").enter();
    // Both "\r\n" and a lone "\r" become one line feed, and these do not submit the text; only the
    // Enter after the paste does. The bell and the escape byte are dropped, while "[31m" stays as
    // ordinary characters.
    EXPECT_EQ(run(s).text, ">a\nb\nc[31m");
    // Among control characters the tab is kept, while U+0085 and delete are removed.
    EXPECT_EQ(sanitize_pasted_text("x\ty\u0085z\x7f"), "x\tyz");
}

TEST(PromptEditor, ResizeRedrawsAtTheNewWidth) {
    ScopedEnv no_color("NO_COLOR", "1");
    Script s;
    s.type(U"hello");
    InputEvent resize;
    resize.kind = InputEvent::Kind::Resize;
    s.steps.push_back({resize, 0ms});
    s.steps.push_back({resize, 10ms});
    s.enter();
    const auto console = s.console();
    // The size changes once the first resize event has been read.
    size_t reads = 0;
    auto inner = console.next_event;
    PromptConsole c = console;
    c.next_event = [&](std::optional<std::chrono::milliseconds> t) {
        // Reads one to five return the letters of "hello", so the sixth returns the first resize
        // event. The new size is set just before that, ready for when the editor reacts. Typing a
        // different text means changing this number.
        if (++reads == 6) s.size = {40, 20};
        return inner(t);
    };
    auto out = run_prompt_editor(false, {}, table(), c);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "hello");
    // After the resize every plain edge row is 39 columns wide.
    EXPECT_NE(s.written.find("|" + std::string(38, ' ') + "\r\n"), std::string::npos);
}

TEST(PromptEditor, RedrawsGoThroughTheConsoleAndAFailedOneEndsTheCall) {
    ScopedEnv no_color("NO_COLOR", "1");
    {
        Script s;  // the continuation line: "···", the text, the cursor after "··· ab"
        s.type(U"ab").enter();
        EXPECT_EQ(run(s, {}, true).text, "ab");
        // Looks for the last drawing, since every key redraws the line and earlier ones place the
        // cursor further left.
        const size_t drawn = s.written.rfind("···");
        ASSERT_NE(drawn, std::string::npos) << s.written;
        // Six columns: three dots, a space and two letters. Each dot is two bytes in UTF-8, so
        // counting bytes would give nine.
        EXPECT_NE(s.written.find("\r\x1b[6C", drawn), std::string::npos) << s.written;
    }
    // The box reserves its rows with one write before its first drawing; the
    // continuation line draws at once.
    struct Case {
        bool continuation;
        int writes_before_drawing;
        std::string_view error;
    } cases[] = {{false, 1, "Failed to draw the prompt box"}, {true, 0, "Failed to draw the prompt"}};
    for (const auto& k : cases) {
        Script s;
        s.type(U"never read").enter();
        PromptConsole c = s.console();
        int writes = 0;
        c.write = [&](std::string_view) {
            errno = EIO;
            // Succeeds for the first writes_before_drawing calls and fails from then on: with 1
            // the reservation passes and the drawing fails, with 0 the very first write fails.
            return writes++ < k.writes_before_drawing;
        };
        const auto out = run_prompt_editor(k.continuation, {}, table(), c);
        ASSERT_FALSE(out) << k.continuation;
        EXPECT_TRUE(out.error().message().starts_with(k.error)) << out.error().message();
        // Ten characters and Enter make eleven steps, all still queued.
        EXPECT_EQ(s.steps.size(), 11u) << "keys were read after the drawing failed";
    }
}

// Each drawn row (between line breaks) in display columns.
std::vector<size_t> row_widths(const std::string& bytes) {
    std::vector<size_t> out;
    for (auto piece : text::split(text::replace_all(bytes, "\r\n", "\n"), '\n')) {
        const auto cr = piece.rfind('\r');  // the part after the last carriage return is what stays
        out.push_back(display_width(cr == std::string::npos ? piece : piece.substr(0, cr)));
    }
    return out;
}

TEST(PromptDrawing, NoRowOverflowsTheTerminal) {
    for (const char* no_color : {"1", ""}) {
        ScopedEnv env("NO_COLOR", std::string(no_color));
        set_prompt_status("SUPERVISED · a-very-long-model-name-indeed · ~/projects/somewhere/deep", "3 crystals · ctx 42%");
        for (size_t width : {120u, 80u, 40u, 21u}) {
            // Wide characters, emoji and combining marks make bytes, characters and columns three
            // different counts, so a row measured in the wrong one would not fit.
            const std::string text = "第一行中文字符和表情😀😀😀 mixed with combining é́ marks and more words to scroll\nsecond";
            const auto frame = render_prompt_box(text, 20, width, true, {}, PromptLayout{});
            for (size_t w : row_widths(frame.bytes)) EXPECT_LE(w, std::max<size_t>(width, 20)) << width;
            const auto pal = build_prompt_palette("/", table(), 0, width);
            const auto with_palette = render_prompt_box("/", 1, width, true, pal.lines, PromptLayout{});
            for (size_t w : row_widths(with_palette.bytes)) EXPECT_LE(w, std::max<size_t>(width, 20)) << width;
        }
    }
    // The status is not an argument of render_prompt_box, so the long one set above would
    // otherwise carry over into later drawings.
    set_prompt_status("AUTO · Brenwick", "0 crystals · ctx 100%");
}

// At width 80 the text gets 71 columns after a five-column prefix. With the cursor at 200 the view
// starts at 200 - 71 = 129 and the cursor lands in column 76; at 100 it starts at 34 and the
// column is 71.
TEST(PromptDrawing, LongLineScrollsToKeepTheCursorVisible) {
    ScopedEnv env("NO_COLOR", "1");
    std::string text;
    for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
    struct Case {
        size_t cursor, first;
    } cases[] = {{200, 129}, {100, 34}, {0, 0}};
    for (const auto& c : cases) {
        const auto frame = render_prompt_box(text, c.cursor, 80, true, {}, PromptLayout{});
        const std::string shown = text.substr(c.first, 71);
        EXPECT_NE(frame.bytes.find("|  › " + shown), std::string::npos) << c.cursor;
        // The letters repeat every 26, so a view shifted by 26 could show the same text. The
        // column tells the two apart.
        EXPECT_EQ(frame.layout.cursor_column, c.cursor - c.first + 5) << c.cursor;
    }
}

// Ten lines in six rows: with the cursor on line9 the offset is 10 - 6 = 4. The second drawing
// receives that layout as the previous one, yet has to return to offset 0, or line0 with the
// cursor would be out of view.
TEST(PromptDrawing, TallTextShowsSixRowsAndScrollsWithTheCursor) {
    ScopedEnv env("NO_COLOR", "1");
    std::string text;
    for (int i = 0; i < 10; ++i) text += (i ? "\n" : "") + std::string("line") + std::to_string(i);
    auto bottom = render_prompt_box(text, text.size(), 80, true, {}, PromptLayout{});
    EXPECT_EQ(bottom.layout.visible_rows, 6u);
    EXPECT_EQ(bottom.layout.offset, 4u);
    EXPECT_NE(bottom.bytes.find("[10 lines] "), std::string::npos);
    auto top = render_prompt_box(text, 0, 80, false, {}, bottom.layout);
    EXPECT_EQ(top.layout.offset, 0u);
    // The redraw first climbs back to the top edge of the previous drawing.
    EXPECT_NE(top.bytes.find(fmt::format("\x1b[{}A\r", rows_above_cursor(bottom.layout, 80))), std::string::npos);
}

TEST(PromptDrawing, PlainModeWritesOnlyCursorAndClearingSequences) {
    ScopedEnv env("NO_COLOR", "1");
    const auto frame = render_prompt_box("hi", 2, 80, true, {}, PromptLayout{});
    // Removes the permitted sequences and then expects no escape at all, so a single colour code
    // fails the test. The counts in the two cursor moves belong to this frame: 7 is the
    // five-column prefix plus the two letters of "hi". Another text or cursor position needs other
    // numbers.
    std::string rest = frame.bytes;
    for (const char* allowed : {"\x1b[?2026h", "\x1b[?2026l", "\x1b[?25l", "\x1b[?25h", "\x1b[2K", "\x1b[J", "\x1b[3A",
                                "\x1b[7C"})
        rest = text::replace_all(rest, allowed, "");
    EXPECT_EQ(rest.find('\x1b'), std::string::npos) << rest;
    EXPECT_NE(frame.bytes.find("|  › hi"), std::string::npos);
}

TEST(PromptPaletteTest, MatchingAndRanking) {
    ScopedEnv env("NO_COLOR", "1");
    auto names = [](std::string_view text, size_t sel = 0) {
        std::vector<std::string> out;
        for (const auto& m : build_prompt_palette(text, table(), sel, 80).matches) out.push_back(m.name);
        return out;
    };
    EXPECT_EQ(names("/").front(), "/setup");
    EXPECT_EQ(names("/").size(), table().size());
    EXPECT_EQ(names("/help"), (std::vector<std::string>{"/help", "/helpme"}));
    EXPECT_EQ(names("/st"), (std::vector<std::string>{"/stats", "/status", "/setup"}));  // setup: fuzzy s..t
    EXPECT_EQ(names("/figures"), (std::vector<std::string>{"/stats"}));                  // description only
    EXPECT_EQ(names("/sus"), (std::vector<std::string>{"/status"}));                      // subsequence
    EXPECT_TRUE(names("/help me").empty());
    // A selection past the end is pulled back to the last match: 99 becomes 6 with seven entries.
    EXPECT_EQ(build_prompt_palette("/", table(), 99, 80).selection, table().size() - 1);
    // An empty query matches any text, a query with letters never matches an empty text, and case
    // is ignored.
    EXPECT_TRUE(fuzzy_match("", "x"));
    EXPECT_FALSE(fuzzy_match("x", ""));
    EXPECT_TRUE(fuzzy_match("STS", "status"));
}

// Five entry rows and the hint make six lines. Selection 7 becomes the last visible row, so the
// window starts at 7 - 4 = 3.
TEST(PromptPaletteTest, WindowFollowsTheSelectionAndCutsDescriptions) {
    ScopedEnv env("NO_COLOR", "1");
    std::vector<PaletteEntry> ten;
    for (int i = 0; i < 10; ++i) ten.push_back({"/c" + std::to_string(i), std::string(40, 'd')});
    const auto pal = build_prompt_palette("/", ten, 7, 40);
    ASSERT_EQ(pal.lines.size(), 6u);
    EXPECT_TRUE(pal.lines[0].starts_with("|  /c3 "));
    EXPECT_TRUE(pal.lines[4].starts_with(">  /c7 "));
    EXPECT_NE(pal.lines[4].find(std::string(11, 'd') + "..."), std::string::npos);
    // The two-space indent comes on top of the 34 columns kept, and the hint is cut without dots,
    // unlike a description.
    EXPECT_EQ(pal.lines[5], "  ↑/↓ navigate · tab complete · ente");  // cut to width - 6
}

TEST(PromptHistory, FileFormatAndMode) {
    // The process id keeps parallel runs apart, and removing the directory first clears what an
    // aborted run with the same id may have left. It also means the first append has to create the
    // missing parent directories.
    auto dir = std::filesystem::temp_directory_path() / ("hist-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string path = (dir / "state" / "history.txt").string();
    append_prompt_history(path, "  x  ");
    append_prompt_history(path, "   ");
    append_prompt_history(path, "two\nlines");
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // Entries are trimmed and a blank one is not written. A line feed inside an entry is stored as
    // it is, so "two\nlines" comes back as two entries when loaded.
    EXPECT_EQ(all, "x\ntwo\nlines\n");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // it is loaded. Blank lines are skipped and the carriage return after b is trimmed.
    std::ofstream(path, std::ios::app) << "\n   \r\nb\r\n";
    EXPECT_EQ(load_prompt_history(path), (std::vector<std::string>{"x", "two", "lines", "b"}));
    std::ofstream(path, std::ios::app) << "\xff\n";
    // One byte that is not valid UTF-8 discards the whole history, not just its own line.
    EXPECT_TRUE(load_prompt_history(path).empty());
    EXPECT_TRUE(load_prompt_history((dir / "missing").string()).empty());
    std::filesystem::remove_all(dir);
}

// The pieces adapt to their values: the directory is trimmed, a missing or blank branch adds no
// brackets, and a count of 1 takes the singular. Split prints both quota figures and caps 130 at
// 100%, while Single prints just the first.
TEST(PromptHistory, StatusLineTexts) {
    auto [l, r] = build_prompt_status_line("SUPERVISED", "m1", " ~/proj ", std::nullopt, 1, 100, QuotaKind::None, 0, 0);
    EXPECT_EQ(l, "SUPERVISED · m1 · ~/proj");
    EXPECT_EQ(r, "1 crystal · ctx 100%");
    std::tie(l, r) = build_prompt_status_line("SUPERVISED", "m1", "~/proj", "main", 1, 100, QuotaKind::Split, 130, 40);
    EXPECT_EQ(l, "SUPERVISED · m1 · ~/proj (main)");
    EXPECT_EQ(r, "1 crystal · ctx 100% · 5h 100% · wk 40%");
    std::tie(l, r) = build_prompt_status_line("AUTO", "m", "w", "  ", 0, 5, QuotaKind::Single, 7, 0);
    EXPECT_EQ(l, "AUTO · m · w");
    EXPECT_EQ(r, "0 crystals · ctx 5% · quota 7%");
}

TEST(PromptTextOps, LinesAndKills) {
    EXPECT_EQ(cursor_line_and_column(U"ab\ncd", 4), (std::pair<size_t, size_t>{1, 1}));
    EXPECT_EQ(cursor_index_for(U"ab\ncdef", 0, 99), 2u);
    EXPECT_EQ(cursor_index_for(U"ab\ncdef", 9, 1), 4u);
    EXPECT_EQ(kill_to_line_end(U"ab\ncd", 2), (std::pair<std::u32string, size_t>{U"abcd", 2}));
    EXPECT_EQ(kill_to_line_start(U"ab\ncd", 5), (std::pair<std::u32string, size_t>{U"ab\n", 3}));
    // The final line feed opens a third, empty line.
    EXPECT_EQ(split_lines("a\r\nb\n").size(), 3u);
    // One wide character and three dots fill the 5 columns. At width 3 the dots would leave no
    // room for text, so the cut is plain.
    EXPECT_EQ(fit_to_width("中文中文", 5), "中...");
    EXPECT_EQ(fit_to_width("abcdef", 3), "abc");
}

}  // namespace
}  // namespace brenwick::tui
