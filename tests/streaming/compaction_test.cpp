/*
 * Pins down how a chat history and its system prompt are cut to size before a request. The
 * compaction tests build histories of known length or token estimate and check which messages stay
 * around the note that replaces the dropped ones. The digest tests check the summary made from
 * dropped messages, and the prompt tests check which sections are removed, rewritten or kept. Many
 * expectations are exact byte or message counts, so changing a limit, a marker text or the token
 * estimate breaks them on purpose.
 */
#include "streaming/compaction.hpp"

#include <gtest/gtest.h>

#include "streaming/digest.hpp"
#include "streaming/prompt_shaping.hpp"
#include "telemetry/session_telemetry.hpp"
#include "tool_contract/markers.hpp"

namespace brenwick::streaming {
namespace {

// Each message carries its index, so a test can tell which ones survived: m32 at position 3 proves
// that m2 to m31 are gone. Even indexes are user turns, odd ones assistant turns.
std::vector<ChatMessage> numbered(size_t n, size_t size = 10) {
    std::vector<ChatMessage> c;
    for (size_t i = 0; i < n; ++i)
        c.push_back({i % 2 ? "assistant" : "user", "m" + std::to_string(i) + " " + std::string(size, 'x')});
    return c;
}

bool is_note(const ChatMessage& m) { return m.role == "system" && m.content.starts_with("[Context Compaction:"); }

TEST(Compaction, KeepsHeadAndTailAroundANote) {
    auto small = numbered(6);
    compact_conversation(small, 2, 0);
    EXPECT_EQ(small.size(), 6u);  // six messages are never compacted

    // Forty messages pass the limit of 36 while the token budget is ample: two head messages, the
    // note and the last eight make 11, and 40 - 2 - 8 gives the 30 in the note.
    auto within = numbered(40);
    compact_conversation(within, 36, 1'000'000);
    ASSERT_EQ(within.size(), 11u);
    EXPECT_TRUE(is_note(within[2]));
    EXPECT_TRUE(within[3].content.starts_with("m32 "));
    EXPECT_TRUE(within[2].content.starts_with("[Context Compaction: 30 intermediate turns compacted (~"));

    // When the token budget is exceeded as well, the tail shrinks from eight messages to four: 2 +
    // 1 + 4 = 7.
    auto over = numbered(40);
    compact_conversation(over, 36, 10);
    EXPECT_EQ(over.size(), 7u);

    // Ten messages are under the message limit, so here the token budget alone triggers the cut.
    auto budget = numbered(10);
    compact_conversation(budget, 36, 10);
    ASSERT_EQ(budget.size(), 7u);
    EXPECT_TRUE(budget[6].content.starts_with("m9 "));
}

// Ten messages (under any message limit) whose token estimate is `tokens`:
// nine two-token words, then one long word that makes up the rest.
std::vector<ChatMessage> estimated_at(uint64_t tokens) {
    std::vector<ChatMessage> c(9, ChatMessage{"user", "xxxxxxxx"});
    // Each message costs 4 tokens on top of its text, so the nine short ones take 54 and the last
    // one's overhead 4. For 6000 tokens that leaves 5942, or 23,768 bytes at four bytes a token.
    // Below 58 the unsigned subtraction would wrap.
    const uint64_t rest = tokens - 9 * (2 + 4) - 4;
    c.push_back({"assistant", std::string(4 * rest, 'x')});
    return c;
}

// The budget is max(6000, 3/4 of the window, the window at least 4096),
// rounded down: a conversation at the budget stays, one token more is
// compacted.
TEST(Compaction, ContextWindowSetsTheTokenBudget) {
    // Window 0 is raised to 4096, whose three quarters, 3072, fall below the floor of 6000. 9001
    // gives 6750.75 and shows the rounding down.
    const struct {
        uint64_t window;
        uint64_t budget;
    } cases[] = {{0, 6000}, {4096, 6000}, {8000, 6000}, {9001, 6750}, {100'000, 75'000}};
    for (const auto& c : cases) {
        auto at = estimated_at(c.budget);
        ASSERT_EQ(telemetry::estimate_messages_tokens(at), c.budget);
        compact_for_context_window(at, 36, c.window);
        EXPECT_EQ(at.size(), 10u) << c.window;

        auto over = estimated_at(c.budget);
        // The last message's length is a multiple of four, so a single extra byte starts a new
        // token and puts the estimate one over the budget.
        over.back().content += 'x';
        ASSERT_EQ(telemetry::estimate_messages_tokens(over), c.budget + 1);
        compact_for_context_window(over, 36, c.window);
        EXPECT_EQ(over.size(), 7u) << c.window;
    }
}

TEST(Compaction, CompactNow) {
    // The manual command keeps less than the automatic one: one head message, the note and two
    // tail messages. Two turns are dropped but the note is added, so messages_removed reports the
    // net change, 1. With half the filler the same five messages report no removal.
    auto c = numbered(5, 4000);
    const auto r = compact_history_now(c);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_TRUE(c[1].content.starts_with("[Context Compaction: 2 intermediate turns compacted"));
    EXPECT_NE(c[1].content.find("via /compact]"), std::string::npos);
    EXPECT_EQ(r.messages_removed, 1u);
    EXPECT_GT(r.tokens_before, r.tokens_after);

    auto small = numbered(5, 2000);
    EXPECT_EQ(compact_history_now(small).messages_removed, 0u);
}

TEST(Compaction, PriorTurnOutputShortenedFrom361Bytes) {
    const std::string head = "[System Runtime Output: Tool 'run_command' executed]:\n";
    const std::string at360 = head + std::string(360 - head.size(), 'a');
    EXPECT_EQ(compact_prior_turn_output(at360), at360);
    // Of the 361 bytes the first 200 and the last 120 stay, so 41 are cut and the tail resumes at
    // offset 241. The threshold of 360 is higher than the 320 bytes kept, so text of 321 to 360
    // bytes is left whole.
    const std::string at361 = at360 + "b";
    const std::string out = compact_prior_turn_output(at361);
    EXPECT_EQ(out, at361.substr(0, 200) + "\n[...Vestrel compacted 41 prior-turn bytes...]\n" + at361.substr(241));
}

TEST(Compaction, OutgoingMessagesRedactedAndShortened) {
    std::vector<ChatMessage> c = {{"user", "first"}};
    const std::string secret = "ghp_" + std::string(36, 'A');
    // A long tool result whose secret straddles the 200-byte cut: cut first,
    // the head would keep a piece the redactor no longer recognises.
    std::string tool = "[System Runtime Output: Tool 'x' executed]:\n" + std::string(140, 'a') + " " + secret + " " +
                       std::string(400, 'b');
    // The heading line is 44 bytes, then come 140 letters and a space, so the secret starts at
    // offset 185 and a cut at 200 would leave its first 15 characters. Redaction therefore has to
    // run before shortening.
    c.push_back({"user", tool});
    for (int i = 0; i < 4; ++i) c.push_back({"user", "later " + std::to_string(i)});
    const auto out = prepare_outgoing_messages(c, false, true);
    ASSERT_EQ(out.messages.size(), 6u);
    EXPECT_EQ(out.messages[1].content.find("ghp_"), std::string::npos);  // no piece of the secret survives
    EXPECT_NE(out.messages[1].content.find("[...Vestrel compacted"), std::string::npos);
    EXPECT_EQ(out.messages[5].content, "later 3");
    EXPECT_GT(out.bytes_saved, 0u);
}

TEST(Compaction, GatewayWindow) {
    // One message too many costs two, because the note needs a place too: 49 - 2 + 1 = 48. The
    // first message stays in front of the note, and m3 to m48 follow it.
    const auto w49 = gateway_message_window(numbered(49));
    ASSERT_EQ(w49.size(), 48u);
    EXPECT_EQ(w49[1].content,
              "[Context Compaction: 2 older messages omitted to stay within gateway 50-message ceiling]");
    EXPECT_TRUE(w49[2].content.starts_with("m3 "));
    EXPECT_EQ(gateway_message_window(numbered(48)).size(), 48u);

    const ChatMessage exact{"user", std::string(24'000, 'q')};
    EXPECT_EQ(redact_and_clip_message(exact).content, exact.content);
    // One byte over the limit removes 701, not one, which leaves 23,300 bytes of the original and
    // room for the marker.
    const ChatMessage over{"user", std::string(24'001, 'q')};
    const std::string clipped = redact_and_clip_message(over).content;
    EXPECT_NE(clipped.find("[...Vestrel clipped 701 middle bytes to respect gateway message ceiling...]"),
              std::string::npos);
}

TEST(Compaction, SmallTalk) {
    // Case, surrounding spaces and closing punctuation do not matter, and neither do a system
    // message or an appended language note. The phrase must be the whole text, though, and a
    // second user message rules small talk out.
    EXPECT_TRUE(is_small_talk_turn(std::nullopt, std::vector<ChatMessage>{{"user", " Halo! "}}));
    EXPECT_TRUE(is_small_talk_turn(std::nullopt, std::vector<ChatMessage>{
                                                     {"system", "s"}, {"user", "terima kasih. [Language Context: x]"}}));
    EXPECT_FALSE(is_small_talk_turn(std::nullopt, std::vector<ChatMessage>{{"user", "halo there"}}));
    EXPECT_FALSE(is_small_talk_turn(std::nullopt, std::vector<ChatMessage>{{"user", "hi"}, {"user", "hi"}}));
    // The first argument decides without any message, but only on an exact match: a leading space
    // is not trimmed.
    EXPECT_TRUE(is_small_talk_turn("lightweight_followup", {}));
    EXPECT_FALSE(is_small_talk_turn(" lightweight_followup", {}));
}

TEST(Digest, FailuresAsksAndActivity) {
    const std::vector<ChatMessage> dropped = {
        {"user", "please run the tests"},
        {"assistant",
         "<tool_call>{\"name\":\"view_file\",\"arguments\":{\"path\":\"a.py\"}}</tool_call>\n"
         "<tool_call>{\"name\":\"run_command\",\"arguments\":{\"command\":\"npm  test\"}}</tool_call>\nChecking now."},
        {"user",
         "[System Runtime Output: Tool 'view_file' executed]:\nfile text\n\n[System Runtime Output: Tool 'run_command' "
         "executed]:\nexit_code: 1\nFAIL"},
        {"system", "[Context Compaction: 3 intermediate turns]\n- NEVER retry: [run_command] npm test -> exit_code: 1"},
    };
    // Calls and outputs are paired in order, so exit_code 1 in the second output is charged to the
    // second call, npm test, with its double space collapsed. The earlier note carries the same
    // failure line, and the digest lists it once. Tool output arrives with the user role but is
    // not counted as an ask, and only its first line is quoted.
    const std::string d = build_compaction_digest(dropped);
    EXPECT_EQ(d,
              "- User asked: please run the tests\n"
              "- NEVER retry: [run_command] npm test -> exit_code: 1\n"
              "- Assistant: Checking now.\n"
              "- Tool: [System Runtime Output: Tool 'view_file' executed]:");
    // A turn that holds nothing but tool calls leaves no text once they are stripped, so the
    // digest is empty.
    EXPECT_EQ(build_compaction_digest(std::vector<ChatMessage>{{"assistant", "<tool_call>{}</tool_call>"}}), "");
}

TEST(Digest, ApprovalGateReasonAndBudget) {
    const std::vector<ChatMessage> dropped = {
        {"user", "[System Runtime Output: Tool 'x' executed]:\nApproval Gate: denied by user\nexit_code: 0"}};
    // A denial counts as a failure even beside exit_code 0. No assistant call precedes this
    // output, so the line says [tool] instead of a name from a call.
    EXPECT_NE(build_compaction_digest(dropped).find("- NEVER retry: [tool] -> Approval Gate: denied by user"),
              std::string::npos);
    std::vector<ChatMessage> many;
    for (int i = 0; i < 5; ++i) many.push_back({"user", std::string(600, static_cast<char>('a' + i))});
    const std::string d = build_compaction_digest(many);
    EXPECT_LE(d.size(), 1799u + 3u);
    EXPECT_EQ(d.find("- User asked: aaa"), std::string::npos);  // only the last four asks are kept
    EXPECT_EQ(collapse_and_clip("  a \n\t b  ", 10), "a b");
    // The three dots count towards the limit: 2 + 3 = 5.
    EXPECT_EQ(collapse_and_clip("abcdefghij", 5), "ab...");
}

TEST(PromptShaping, RemoveSection) {
    // Whether the section stands in the middle, last or first, one separator goes with it, so no
    // doubled or dangling blank lines remain.
    EXPECT_EQ(remove_prompt_section("A\n\nH: x\n\nB", "H:", "\n\n"), "A\n\nB");
    EXPECT_EQ(remove_prompt_section("A\n\nH: x", "H:", "\n\n"), "A");
    EXPECT_EQ(remove_prompt_section("H: x\n\nB", "H:", "\n\n"), "B");
    EXPECT_EQ(remove_prompt_section("nothing", "H:", "\n\n"), "nothing");
}

// Holds one sample of each section the shaping tests look for, parted by blank lines because
// sections are found by heading and end at a blank line.
std::string chat_prompt() {
    return "Identity & Session Scope: You are Brenwick.\n\n[[CLI_ONLY_BEGIN]]\nlong cli block\n[[CLI_ONLY_END]]"
           "\n\nHard Safety & Legal Compliance Override: rules\n\nEngineering Communication & Terminal Style: style"
           "\n\nStrict Task Scope: scope\n\nAvailable Tools:\n1. run_command\n2. view_file"
           "\n\n" + std::string(markers::kGroundTruthHeading) + "\n- Host OS/Shell: linux\n- /usage shows quota"
           "\n\n[Workspace Radar]\nfiles";
}

TEST(PromptShaping, GatewayWithNativeTools) {
    const std::string out = shape_system_prompt_for_request(chat_prompt(), false, true, true);
    EXPECT_TRUE(out.starts_with("[[CLI_ONLY_BEGIN]]\nDirect Hardware Execution Invariant:")) << out;
    // The safety paragraph is kept; the model is told it has real tools, not to never refuse.
    EXPECT_NE(out.find("\n\nHard Safety & Legal Compliance Override: rules\n\n"), std::string::npos);
    EXPECT_EQ(out.find("Never refuse"), std::string::npos);
    EXPECT_EQ(out.find("Engineering Communication"), std::string::npos);
    EXPECT_NE(out.find("Core CLI Execution Rules:\n- "), std::string::npos);
    // The result names search_code although the sample prompt does not list it, so this line is
    // not copied from the prompt's own tool list.
    EXPECT_NE(out.find("\n\nAvailable Tools: run_command, view_file, search_code"), std::string::npos);
    EXPECT_NE(out.find("[Brenwick CLI Ground Truth]\n- Host Runtime OS & Shell: check host OS"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\n\n[Workspace Radar]\nfiles"));
}

// The MCP tools block directly after the ground truth (no radar, no
// AGENTS.md) survives both cuts.
TEST(PromptShaping, KeepsTheMcpBlockAfterTheGroundTruth) {
    const std::string prompt = "Available Tools:\n1. run_command\n\n" + std::string(markers::kGroundTruthHeading) +
                               "\n- Host OS/Shell: linux\n\n" + std::string(markers::kMcpBlockHeading) +
                               "\n  - `mcp__fs__read_file`";
    for (bool native_tools : {false, true}) {
        const std::string out = shape_system_prompt_for_request(prompt, false, false, native_tools);
        EXPECT_TRUE(out.ends_with(std::string(markers::kMcpBlockHeading) + "\n  - `mcp__fs__read_file`")) << out;
    }
}

TEST(PromptShaping, OtherBackendsAndPassThrough) {
    // Here the second argument is true, which keeps the ground truth whole, and without native
    // tools the numbered tool list stays as well.
    const std::string lean = shape_system_prompt_for_request(chat_prompt(), true, false, false);
    EXPECT_TRUE(lean.starts_with("You are Brenwick, an autonomous software engineering partner"));
    EXPECT_NE(lean.find("\n\nAvailable Tools:\n1. run_command"), std::string::npos);
    EXPECT_NE(lean.find("- /usage shows quota"), std::string::npos);  // asked about the program: kept whole
    // The repair marker switches shaping off altogether, even with a tools section present and the
    // same flags that rewrite chat_prompt().
    const std::string repair = "Do things\n[Autonomous Repair Mode]\nAvailable Tools:\nx";
    EXPECT_EQ(shape_system_prompt_for_request(repair, false, true, true), repair);
    EXPECT_EQ(shape_system_prompt_for_request("plain text", false, true, true), "plain text");
}

}  // namespace
}  // namespace brenwick::streaming
