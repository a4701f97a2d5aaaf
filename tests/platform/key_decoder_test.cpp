/*
 * Checks how terminal bytes become key and paste events, first in the decoder alone and then
 * through the reader on a pipe. The decoder is fed chunks and drained with next(); bytes that do
 * not yet form a whole key stay inside it until more arrive or a flush settles them. The reader
 * adds what the decoder cannot know: time, end of input and window size signals.
 */
#include "platform/key_decoder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/key_input.hpp"
#include "platform/terminal.hpp"

namespace brenwick::platform {
namespace {

using namespace std::chrono_literals;

// Each chunk stands for one read and the decoder is drained after each, so a key cut between
// chunks comes out right only if the decoder keeps its state between feeds.
std::vector<TermEvent> decode_all(const std::vector<std::string>& chunks, bool flush = false) {
    KeyDecoder d;
    std::vector<TermEvent> out;
    TermEvent ev;
    for (const auto& c : chunks) {
        d.feed(c);
        while (d.next(ev)) out.push_back(ev);
    }
    if (flush) d.flush_pending();
    while (d.next(ev)) out.push_back(ev);
    return out;
}

// The ch argument also carries the number of a function key: F5 is k(KeyCode::Function, 5).
KeyPress k(KeyCode code, char32_t ch = 0, bool shift = false, bool ctrl = false, bool alt = false) {
    return KeyPress{code, ch, shift, ctrl, alt};
}

TEST(KeyDecoder, SingleKeys) {
    // The modifier number in a sequence is one more than the sum of Shift 1, Alt 2 and Ctrl 4. In
    // "\x1b[1;5D", 5 - 1 = 4 gives Ctrl; in "\x1b[1;3C", 3 - 1 = 2 gives Alt. A byte that cannot
    // start a UTF-8 character, such as 0xff, yields the replacement character U+FFFD.
    struct Case {
        std::string bytes;
        KeyPress key;
    } cases[] = {
        {"a", k(KeyCode::Char, U'a')},
        {"\r", k(KeyCode::Enter)},
        {"\n", k(KeyCode::Char, U'\n', false, true)},  // Ctrl+J
        {"\x1b\r", k(KeyCode::Enter, 0, false, false, true)},
        {"\x03", k(KeyCode::Char, U'c', false, true)},
        {"\x7f", k(KeyCode::Backspace)},
        {"\t", k(KeyCode::Tab)},
        {"\x1b[A", k(KeyCode::Up)},
        {"\x1b[1;5D", k(KeyCode::Left, 0, false, true)},
        {"\x1b[1;3C", k(KeyCode::Right, 0, false, false, true)},
        {"\x1b[1;2H", k(KeyCode::Home, 0, true)},
        {"\x1bOF", k(KeyCode::End)},
        {"\x1b[3~", k(KeyCode::Delete)},
        {"\x1b[5;5~", k(KeyCode::PageUp, 0, false, true)},
        {"\x1b[15~", k(KeyCode::Function, 5)},
        {"\x1b[Z", k(KeyCode::BackTab, 0, true)},
        {"\x1b[13;2u", k(KeyCode::Enter, 0, true)},
        {"\x1b[27;2;13~", k(KeyCode::Enter, 0, true)},
        {"\x1bx", k(KeyCode::Char, U'x', false, false, true)},
        {"\xe4\xb8\xad", k(KeyCode::Char, U'中')},
        {"\xff", k(KeyCode::Char, 0xfffd)},
    };
    for (const auto& c : cases) {
        const auto evs = decode_all({c.bytes});
        ASSERT_EQ(evs.size(), 1u) << c.bytes;
        EXPECT_EQ(evs[0].kind, TermEvent::Kind::Key);
        EXPECT_EQ(evs[0].key, c.key) << c.bytes;
    }
}

TEST(KeyDecoder, SequencesAndCharactersSplitAcrossReads) {
    // "é" split between reads, an arrow split after ESC and after "[".
    const auto evs = decode_all({"\xc3", "\xa9\x1b", "[", "1;5A"});
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].key, k(KeyCode::Char, U'é'));
    EXPECT_EQ(evs[1].key, k(KeyCode::Up, 0, false, true));
}

TEST(KeyDecoder, LoneEscapeWaitsUntilFlushed) {
    KeyDecoder d;
    d.feed("\x1b");
    TermEvent ev;
    // A lone ESC may be the key itself or the start of a sequence, so no event comes out until the
    // flush decides.
    EXPECT_FALSE(d.next(ev));
    EXPECT_TRUE(d.waiting_for_more());
    d.flush_pending();
    ASSERT_TRUE(d.next(ev));
    EXPECT_EQ(ev.key, k(KeyCode::Esc));
    // A doubled ESC is Esc itself; the second one prefixes the next key.
    const auto evs = decode_all({"\x1b\x1b", "q"});
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].key, k(KeyCode::Esc));
    EXPECT_EQ(evs[1].key, k(KeyCode::Char, U'q', false, false, true));
}

TEST(KeyDecoder, BracketedPasteIsOneEventAcrossReads) {
    std::string body;
    // The body is 18890 bytes, 6 fixed ones per line plus 6890 digits, so the cut at 5000 leaves
    // paste text in both reads.
    for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i) + "\r";
    // The end marker itself is split between two reads; a key follows it.
    const auto evs = decode_all({"\x1b[200~" + body.substr(0, 5000), body.substr(5000) + "\x1b[20", "1~z"});
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].kind, TermEvent::Kind::Paste);
    EXPECT_EQ(evs[0].paste, body);
    EXPECT_EQ(evs[1].key, k(KeyCode::Char, U'z'));
    // Escape bytes inside a paste are data, not keys.
    const auto inner = decode_all({"\x1b[200~a\x1b[Ab\x1b[201~"});
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].paste, "a\x1b[Ab");
}

TEST(TerminalInput, DecidesLoneEscapeAfterShortWait) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    TerminalInput in(fds[0], false);
    ASSERT_EQ(::write(fds[1], "\x1b", 1), 1);
    // There is no timeout and the write end is still open, so this returns only if the reader
    // itself gives up waiting for the rest of a sequence.
    const auto ev = in.next(std::nullopt);
    EXPECT_EQ(ev.kind, InputEvent::Kind::Key);
    EXPECT_EQ(ev.key.code, KeyCode::Esc);
    EXPECT_EQ(in.next(0ms).kind, InputEvent::Kind::TimedOut);
    ::close(fds[1]);
    EXPECT_EQ(in.next(std::nullopt).kind, InputEvent::Kind::Closed);
    ::close(fds[0]);
}

TEST(TerminalInput, WindowChangeSignalBecomesResizeEvent) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    TerminalInput in(fds[0], true);
    drain_resize_notifications();
    // SIGWINCH is ignored by default, so a handler must be in place by now or the signal would be
    // lost.
    ASSERT_EQ(::raise(SIGWINCH), 0);
    EXPECT_EQ(in.next(5000ms).kind, InputEvent::Kind::Resize);
    // One signal gives one event; nothing is left for a second read.
    EXPECT_EQ(in.next(0ms).kind, InputEvent::Kind::TimedOut);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace brenwick::platform
