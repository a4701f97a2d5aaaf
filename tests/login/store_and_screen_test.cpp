// The credential store's writes, the failure classes, the terminal decoder and
// the login screen's drawn lines.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "login/credential_store.hpp"
#include "login/login_messages.hpp"
#include "login/login_screen.hpp"
#include "login/term_input.hpp"
#include "login_env.hpp"
#include "tui/box_helper.hpp"
#include "tui/style.hpp"

namespace brenwick::login {
namespace {

// Each test gets its store from the login fixture, whose credentials() and stored() give the
// file's path and its present content.
class StoreTest : public testing::LoginEnvTest {};

TEST_F(StoreTest, SavesTrimmedPrivateAndNewestWins) {
    // Whitespace is trimmed before the empty check, so "  \n" is refused, and the next line
    // requires that the refusal came before any file was made.
    EXPECT_EQ(save_credential("  \n").error().message(), "Token cannot be empty");
    EXPECT_FALSE(std::filesystem::exists(credentials()));
    ASSERT_TRUE(save_credential("  first \n"));
    ASSERT_TRUE(save_credential("second"));
    EXPECT_EQ(stored(), "second");
    struct stat st {};
    ASSERT_EQ(::stat(credentials().c_str(), &st), 0);
    // st_mode also holds the file type, so the mask keeps only the permission bits. 0600 means
    // that the owner alone may read or write the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*load_access_token(), "second");

    // The fields are positional. The seventh, empty here, does not appear in the JSON at all,
    // while the empty refresh token and email are written as null. The exact string also pins the
    // key order.
    AuthTokens t{"a", std::nullopt, "Bearer", 5, "pro", std::nullopt, std::nullopt};
    ASSERT_TRUE(save_auth_tokens(t));
    EXPECT_EQ(stored(), R"({"access_token":"a","refresh_token":null,"token_type":"Bearer","expires_at":5,"plan":"pro","email":null})");
    EXPECT_EQ(*load_auth_tokens(), t);
}

TEST_F(StoreTest, DeleteWipesFileAndVariable) {
    ASSERT_TRUE(save_credential("tok"));
    ::setenv("BRENWICK_TOKEN", "env-tok", 1);
    // A token can come from the file or from BRENWICK_TOKEN. Both are set here, and the delete has
    // to clear both or the load below would still find one.
    ASSERT_TRUE(delete_credentials());
    EXPECT_FALSE(std::filesystem::exists(credentials()));
    EXPECT_FALSE(load_access_token());
    EXPECT_TRUE(delete_credentials());  // nothing left: still fine
}

// The text is trimmed first and then counted in characters, not bytes. Eight characters are hidden
// completely; with nine, the first and last four show. "ééééxyzzy" is nine characters in 13 bytes
// and is cut between characters.
TEST(MaskToken, ShowsAtMostEightCharacters) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", "••••"},           {"   ", "••••"},          {"abc", "••••"},
                 {"abcdefgh", "••••••••"}, {"abcdefghi", "abcd...fghi"}, {" ééééxyzzy ", "éééé...yzzy"}};
    for (const auto& c : cases) EXPECT_EQ(mask_token(c.in), c.out) << c.in;
}

// A text may fit more than one class, and the order of the checks decides: one holding both
// invalid_grant and expired must come out as expired. Texts that fit no special class end as the
// general [AUTH ERROR].
TEST(LoginFailure, ClassesInOrder) {
    struct Case {
        const char* text;
        const char* tag;
    } cases[] = {
        {"Gateway returned HTTP 503 (https://x/429/start)", "[RATE LIMIT]"},
        {"[access_denied] no", "[AUTH DENIED]"},
        {"invalid_grant but expired", "[AUTH EXPIRED]"},
        {"code consumed", "[INVALID CODE]"},
        {"Gateway unreachable", "[GATEWAY OFFLINE]"},
        {"TOO MANY tries", "[AUTH ERROR]"},
        {"Authorization code cannot be empty", "[AUTH ERROR]"},
        {"No access token returned from gateway", "[AUTH ERROR]"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_login_failure(c.text).tag, c.tag) << c.text;
}

TEST(KeyDecoder, DecodesKeysPastesAndSplitSequences) {
    KeyDecoder d;
    auto next = [&](bool idle = false) { return d.next(idle); };
    // Use this only where a key is expected: the optional must hold an event, and std::get throws
    // if that event is a paste.
    auto key = [](const std::optional<TermEvent>& e) { return std::get<KeyEvent>(*e); };
    // One feed holds six keys. In the second arrow, the parameter 5 marks Ctrl; byte 0x03 has to
    // come out as the letter c with ctrl set.
    d.feed("\x1b[A\x1b[1;5B\r\x7f\x03v");
    EXPECT_EQ(key(next()).key, KeyEvent::Key::Up);
    auto down = key(next());
    EXPECT_EQ(down.key, KeyEvent::Key::Down);
    EXPECT_TRUE(down.ctrl);
    EXPECT_EQ(key(next()).key, KeyEvent::Key::Enter);
    EXPECT_EQ(key(next()).key, KeyEvent::Key::Backspace);
    auto ctrl_c = key(next());
    EXPECT_TRUE(ctrl_c.ctrl);
    EXPECT_EQ(ctrl_c.ch, U'c');
    EXPECT_EQ(key(next()).ch, U'v');
    EXPECT_FALSE(next());

    // The newline inside the paste must stay text. If it were decoded as a key, it would act as
    // Enter and submit half of the paste.
    d.feed("\x1b[200~ab\ncd");  // a paste still arriving
    EXPECT_FALSE(next());
    // The end marker completes the paste, and the byte after it is the first half of é (C3 A9),
    // which has to be kept until the second half arrives.
    d.feed("\x1b[201~\xc3");
    EXPECT_EQ(std::get<PasteEvent>(*next()).text, "ab\ncd");
    EXPECT_FALSE(next());  // half a character
    d.feed("\xa9");
    EXPECT_EQ(key(next()).ch, U'é');

    d.feed("\x1b");  // Esc alone only once input pauses
    EXPECT_FALSE(next());
    // A lone Esc byte may also be the start of an arrow key's sequence, so it is held back until
    // the caller passes idle as true.
    EXPECT_EQ(key(next(true)).key, KeyEvent::Key::Esc);
}

TEST(TextFilters, WhitespaceAndControls) {
    // Beyond ASCII, this covers the no-break space, the line separator and the control U+0085, so
    // a token copied from a web page loses them too.
    EXPECT_EQ(remove_whitespace_and_controls("a b\tc\r\nd\u00a0e\u2028f\x7f\u0085g"), "abcdefg");
    EXPECT_EQ(remove_control_chars(" a b\tc\n"), " a bc");
}

TEST(LoginScreenLines, LiveLineAndPastePrompt) {
    // The lines are compared as exact text, so styling is switched off here and the override is
    // taken back at the end for the tests that follow.
    tui::set_color_mode_for_tests(tui::ColorMode{false, false});
    EXPECT_EQ(login_live_line("Waiting", 0, 3, 80), "  ⠋ Waiting (3s) | [Esc]");
    // Frame 10 draws the same glyph as frame 0, so the spinner index wraps round instead of
    // running past its frames.
    EXPECT_EQ(login_live_line("Waiting", 10, 3, 80), "  ⠋ Waiting (3s) | [Esc]");
    // 23 columns leave under 6 for the status: the narrow form.
    const std::string narrow = login_live_line("Waiting for approval", 1, 2, 23);
    EXPECT_THAT(narrow, ::testing::StartsWith("⠙ Authenticating"));
    EXPECT_LE(tui::display_width(narrow), 22u);
    const std::string six = login_live_line("Waiting for approval", 1, 2, 24);
    // One column more gives the status its six columns. The line still stops one short of the
    // terminal's width: 23 of 24 here, 22 of 23 above.
    EXPECT_EQ(tui::display_width(six), 23u) << six;
    EXPECT_EQ(paste_prompt_line(0, 80), "  > Paste token/code: waiting for paste... [Enter submit | Esc back]");
    EXPECT_EQ(paste_prompt_line(5, 80), "  > Paste token/code: ***** [Enter submit | Esc back]");
    // The function is given only a count, so the pasted secret itself cannot reach the screen. A
    // long paste is shortened behind dots to leave room for the key hints.
    EXPECT_EQ(paste_prompt_line(40, 80), "  > Paste token/code: ...**************************** [Enter submit | Esc back]");
    tui::set_color_mode_for_tests(std::nullopt);
}

TEST(Clipboard, SequenceFallback) {
    EXPECT_EQ(clipboard_sequence("WDJB-MJHT", false), "\x1b]52;c;V0RKQi1NSkhU\x07");
    // Inside tmux the sequence is wrapped in a passthrough, where each escape byte of the inner
    // sequence has to be doubled. The payload is base64, so "ab" becomes "YWI=".
    EXPECT_EQ(clipboard_sequence("ab", true), "\x1bPtmux;\x1b\x1b]52;c;YWI=\x07\x1b\\");
}

}  // namespace
}  // namespace brenwick::login
