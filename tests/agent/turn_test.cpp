// The agent turn against loopback model services that speak each wire
// format, with replies cut at random byte boundaries, and the real tool
// dispatcher over a small workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>

#include "agent/oneshot.hpp"
#include "agent/turn.hpp"
#include "streaming/client_fixture.hpp"
#include "streaming/routes.hpp"
#include "tui/style.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace brenwick::agent {
namespace {

using testing::ClientFixture;
using testing::FakeReply;
using testing::openai_delta;

// Picks the endpoint path, the body format and the backend settings together. OpenAi and Gateway
// share a path and an event-stream body and differ just in the settings TurnHarness makes; Ollama
// differs in all three.
enum class Wire { OpenAi, Ollama, Gateway };

// Used both to script replies and to look up the requests received, so the two cannot drift apart.
// The final return is reached just for a value outside the enumerators.
std::string path_for(Wire w) {
    switch (w) {
        case Wire::OpenAi: return "/v1/chat/completions";
        case Wire::Ollama: return "/api/chat";
        case Wire::Gateway: return "/v1/chat/completions";
    }
    return {};
}

// Pieces of random sizes (1 to 23 bytes), so every parser sees lines and
// JSON objects split at arbitrary points.
std::vector<std::string> random_cuts(const std::string& body, std::mt19937& rng) {
    std::vector<std::string> pieces;
    // Both bounds are inclusive. The lower bound must stay above 0, since a zero-length piece
    // would not advance the loop below.
    std::uniform_int_distribution<size_t> size(1, 23);
    for (size_t pos = 0; pos < body.size();) {
        // The last piece is clamped to what remains: a 30-byte body with draws of 23 and 12 gives
        // pieces of 23 and 7. An empty body gives no pieces at all.
        size_t n = std::min(size(rng), body.size() - pos);
        pieces.push_back(body.substr(pos, n));
        pos += n;
    }
    return pieces;
}

// A reply with plain text and, optionally, one native tool call.
FakeReply reply_for(Wire w, const std::string& text, const std::optional<std::pair<std::string, std::string>>& call,
                    std::mt19937& rng) {
    FakeReply r;
    std::string body;
    // Ollama bodies are one JSON object per line; the other two wires share the event-stream form
    // in the else branch.
    if (w == Wire::Ollama) {
        r.content_type = "application/x-ndjson";
        std::vector<std::string> lines;
        if (!text.empty()) lines.push_back(json::dump(json::Json{{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}));
        if (call) {
            // On this wire the arguments travel as a JSON object, so call->second has to parse as
            // JSON. The other branch sends the same text as a string inside the delta.
            json::Json tc = {{"function", {{"name", call->first}, {"arguments", json::parse(call->second).value()}}}};
            lines.push_back(json::dump(json::Json{{"message", {{"content", ""}, {"tool_calls", json::Json::array({tc})}}}, {"done", false}}));
        }
        // The closing line is added even when there is neither text nor a call, so an Ollama reply
        // carries its done marker and token counts in every case.
        lines.push_back(R"({"message":{"content":""},"done":true,"prompt_eval_count":10,"eval_count":3})");
        body = testing::ndjson_body(lines);
    } else {
        std::vector<std::string> payloads;
        if (!text.empty()) payloads.push_back(openai_delta(text));
        if (call) {
            // Arguments stay an encoded string here, so the client has to decode them after
            // joining the stream. The single call goes out whole in one delta at index 0.
            json::Json delta = {{"tool_calls", json::Json::array({{{"index", 0}, {"id", "c1"},
                                                                   {"function", {{"name", call->first}, {"arguments", call->second}}}}})}};
            payloads.push_back(json::dump(json::Json{{"choices", json::Json::array({{{"delta", delta}}})}}));
        }
        body = testing::sse_body(payloads);
    }
    // The cuts draw from the caller's generator, so two replies in one test are split differently,
    // and adding or reordering replies changes the cuts of those that follow. The fixed seeds make
    // a failing split repeatable.
    r.pieces = random_cuts(body, rng);
    return r;
}

// A directory per instance, removed with it. The process id keeps parallel test processes apart
// and the counter keeps apart harnesses alive in one process, as in the deferred-answer test,
// which holds two at once.
struct Workspace {
    std::filesystem::path root;
    Workspace() {
        root = std::filesystem::temp_directory_path() /
               ("agent_turn_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        std::filesystem::create_directories(root);
        // The stream is a temporary, so the file is closed and complete before any turn reads it.
        // Tests search for "pelican" to prove that this text travelled.
        std::ofstream(root / "notes.txt") << "the secret word is pelican\n";
    }
    ~Workspace() { std::filesystem::remove_all(root); }
    static int& counter() {
        static int n = 0;
        return n;
    }
};

// Everything one turn needs, alive for the length of a test. The conversation starts with a system
// message, so one plain exchange leaves three entries. The console callbacks keep a pointer to the
// harness, so it must outlive any context it hands out and must not be moved while one is in use.
struct TurnHarness {
    ClientFixture f{false};
    Workspace ws;
    Cli settings;
    std::vector<ChatMessage> conversation{{"system", "sys"}};
    // Ordinary and error lines both go to out, while result lines are kept apart. That lets the
    // JSON test require one result and silence everywhere else.
    std::vector<std::string> out, results;

    explicit TurnHarness(Wire w) {
        settings.quiet = false;
        settings.mode = "auto";
        settings.timeout = 30;
        switch (w) {
            case Wire::OpenAi:
                settings.backend = "openai";
                // The OpenAi base carries /v1 while the gateway base below is bare, yet both end
                // up at /v1/chat/completions; path_for relies on that.
                settings.openai_url = f.server.base_url() + "/v1";
                settings.openai_key = "sk-test";
                settings.openai_key_given = true;
                settings.openai_model = "gpt-test";
                break;
            case Wire::Ollama:
                settings.backend = "ollama";
                settings.ollama_host = f.server.base_url();
                settings.ollama_model = "qwen-test";
                // Answers a model-details request with a 404, so the turn has to work without
                // them. Request counts are unaffected, because the tests count just the chat path.
                f.server.script("/api/show", {testing::status_reply(404, "no")});
                break;
            case Wire::Gateway:
                settings.backend = "cloudflare";
                settings.cf_url = f.server.base_url();
                settings.cf_key = "gw-key";
                break;
        }
        // The continuation token lives outside the harness, so it is cleared here to keep one
        // test's token out of the next test's first request.
        streaming::store_continuation_token(std::nullopt);
    }

    // The executor and the context share one OpenCheckpoints object, so both work with the same
    // checkpoints. Tests that need to intercept tool calls take this context and replace run_tool
    // before starting the turn themselves.
    AgentContext context() {
        AgentConsole console;
        console.out = [this](std::string_view l) { out.emplace_back(l); };
        console.err = [this](std::string_view l) { out.emplace_back(l); };
        console.result = [this](std::string_view l) { results.emplace_back(l); };
        auto open = std::make_shared<OpenCheckpoints>();
        return AgentContext{ws.root, settings, f.env, dispatcher_tool_executor(f.telemetry, {}, open), console, open};
    }

    // Each call builds a fresh context with its own checkpoints, but the conversation carries over
    // from one run to the next.
    Status run(std::string_view prompt) {
        AgentContext ctx = context();
        return run_agent_turn({prompt, conversation, nullptr, false}, ctx);
    }
    std::string console_text() const { return text::join(out, "\n"); }
};

class TurnOverWire : public ::testing::TestWithParam<Wire> {};

TEST_P(TurnOverWire, PlainAnswerEndsTheTurnAndIsKept) {
    std::mt19937 rng(1234 + static_cast<int>(GetParam()));
    TurnHarness h(GetParam());
    h.f.server.script(path_for(GetParam()), {reply_for(GetParam(), "Pelicans are birds.", std::nullopt, rng)});
    ASSERT_TRUE(h.run("hello, tell me about pelicans"));
    // Three entries are the system message, the request and the answer. The check is fatal because
    // the next lines index into the vector.
    ASSERT_EQ(h.conversation.size(), 3u);
    EXPECT_EQ(h.conversation[1].role, "user");
    EXPECT_EQ(h.conversation[2].content, "Pelicans are birds.");
    EXPECT_EQ(h.f.server.requests_to(path_for(GetParam())).size(), 1u);
}

// A native call and a text-form call both run view_file through the real
// dispatcher, and the file's text reaches the next request.
TEST_P(TurnOverWire, ToolCallsRunAndTheirOutputIsFedBack) {
    for (bool native : {true, false}) {
        SCOPED_TRACE(native ? "native call" : "text-form call");
        // Seeds are 99 to 101 for the text form and 106 to 108 for the native form, so no wire and
        // form pair shares its cuts with another.
        std::mt19937 rng(99 + static_cast<int>(GetParam()) + (native ? 7 : 0));
        TurnHarness h(GetParam());
        const std::string args = R"({"path":"notes.txt"})";
        // The native form has a structured call and no text; the other form has no structured
        // call, just tagged JSON inside the assistant's text, which the turn must recognise
        // itself. Both name the same tool and arguments, so the checks below serve for either.
        FakeReply first = native ? reply_for(GetParam(), "", std::make_pair(std::string("view_file"), args), rng)
                                 : reply_for(GetParam(),
                                             "<tool_call>\n{\"name\": \"view_file\", \"arguments\": " + args +
                                                 "}\n</tool_call>",
                                             std::nullopt, rng);
        h.f.server.script(path_for(GetParam()), {first, reply_for(GetParam(), "The word is pelican.", std::nullopt, rng)});
        ASSERT_TRUE(h.run("what is in notes.txt?"));
        auto requests = h.f.server.requests_to(path_for(GetParam()));
        // One request produces the call and the second carries its output back. A third would mean
        // the plain answer did not end the turn.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requests[1].body.find("[System Runtime Output: Tool 'view_file' executed]"), std::string::npos);
        // Neither the prompt nor the first reply contains this word, so its presence in the second
        // request shows that the file was really read.
        EXPECT_NE(requests[1].body.find("pelican"), std::string::npos);
        EXPECT_EQ(h.conversation.back().content, "The word is pelican.");
    }
}

// A wire added to the enum is tested once it is listed here, and it also needs a case in path_for
// and in the TurnHarness constructor.
INSTANTIATE_TEST_SUITE_P(Wires, TurnOverWire, ::testing::Values(Wire::OpenAi, Wire::Ollama, Wire::Gateway));

// With a budget of one model request, the reply's calls still run, then the
// turn stops with the limit line and one summary request without tools.
TEST(TurnLimit, BudgetReachedReportsAndAsksForASummary) {
    std::mt19937 rng(5);
    TurnHarness h(Wire::OpenAi);
    // The limit counts working requests: with 1, the tool call uses up the budget and the summary
    // request still goes out, which is why two requests are expected below.
    h.settings.max_iterations = 1;
    h.f.server.script(path_for(Wire::OpenAi),
                      {reply_for(Wire::OpenAi, "", std::make_pair(std::string("view_file"), std::string(R"({"path":"notes.txt"})")), rng),
                       reply_for(Wire::OpenAi, "- **Selesai:** read notes.txt", std::nullopt, rng)});
    ASSERT_TRUE(h.run("read notes.txt and keep going"));
    EXPECT_NE(h.console_text().find("[!] Reached the limit of 1 model turns for this prompt. Stopping and reporting status."),
              std::string::npos);
    auto requests = h.f.server.requests_to(path_for(Wire::OpenAi));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("Maximum tool turn limit (1) reached"), std::string::npos);
    // The summary is stored as an ordinary assistant message, so the conversation does not end on
    // tool output.
    EXPECT_EQ(h.conversation.back().role, "assistant");
    EXPECT_EQ(h.conversation.back().content, "- **Selesai:** read notes.txt");
}

// --json prints one JSON document with the answer, whatever else happened.
TEST(TurnJson, QuietJsonRunPrintsOneDocument) {
    std::mt19937 rng(8);
    TurnHarness h(Wire::OpenAi);
    h.settings.json = true;
    h.settings.quiet = true;
    h.f.server.script(path_for(Wire::OpenAi), {reply_for(Wire::OpenAi, "Done.", std::nullopt, rng)});
    ASSERT_TRUE(h.run("hello there"));
    // Exactly one result, parsed as a whole: a second document, or stray text around the first,
    // would fail here or at the parse.
    ASSERT_EQ(h.results.size(), 1u);
    auto doc = json::parse(h.results[0]);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["status"], "ok");
    EXPECT_EQ((*doc)["response"], "Done.");
    // No tool ran and no file changed, so there is no receipt to report.
    EXPECT_TRUE((*doc)["verification_receipt"].is_null());
    EXPECT_TRUE(h.out.empty());
}

TEST(TurnErrors, FailedModelRequestFailsTheTurnKeepingTheRequest) {
    TurnHarness h(Wire::OpenAi);
    // Backend names are matched by case, so this spelling is rejected. No reply is scripted,
    // because the turn fails before one is needed.
    h.settings.backend = "Ollama";
    auto done = h.run("hello");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message().find("Unsupported inference backend 'Ollama'"), std::string::npos);
    // The user's message stays last, with no assistant entry added after the failure.
    EXPECT_EQ(h.conversation.back().content, "hello");
}

}  // namespace
}  // namespace brenwick::agent

namespace brenwick::agent {
namespace {

// A failed batch whose command rewrote a file too large for the checkpoint
// names that file, to the user and to the model, instead of claiming a clean
// pre-batch state.
TEST(TurnRollback, AFailedBatchNamesWhatItCouldNotRestore) {
    std::mt19937 rng(22);
    TurnHarness h(Wire::OpenAi);
    h.settings.mode = "auto";
    // 600 KiB is 614,400 bytes, above the 524,288 a checkpoint copies per file, so the command's
    // change to this file cannot be undone.
    std::ofstream(h.ws.root / "big.log") << std::string(600 * 1024, 'x');
    // Builds a text-form call. The trailing newline lets several be joined into one reply, which
    // the turn then treats as one batch.
    auto call = [](const char* name, json::Json args) {
        return "<tool_call>\n" + json::dump(json::Json{{"name", name}, {"arguments", std::move(args)}}) +
               "\n</tool_call>\n";
    };
    // The order matters: the command succeeds and changes big.log, then the patch fails because
    // missing.txt does not exist. Swapped, the failure would come before there was any change to
    // report.
    const std::string batch =
        call("run_command", {{"command", "sed -i s/x/y/ big.log"}}) +
        call("apply_patch", {{"path", "missing.txt"}, {"original", "a"}, {"replacement", "b"}});
    h.f.server.script(path_for(Wire::OpenAi), {reply_for(Wire::OpenAi, batch, std::nullopt, rng),
                                               reply_for(Wire::OpenAi, "Could not finish.", std::nullopt, rng)});
    ASSERT_TRUE(h.run("rewrite big.log and patch missing.txt"));
    const std::string shown = h.console_text();
    EXPECT_NE(shown.find("Partial mutation batch failed; workspace rolled back to pre-batch state, except:"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("big.log (over the 512 KiB a checkpoint copies per file)"), std::string::npos) << shown;
    // This phrase belongs to the message for a complete restore, so it must not appear beside an
    // exception.
    EXPECT_EQ(shown.find("0 dirty diff"), std::string::npos) << shown;
    auto requests = h.f.server.requests_to(path_for(Wire::OpenAi));
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("which were not restored: big.log (over the 512 KiB"), std::string::npos);
}

// The turn's own auto-rollback makes the same distinction: what a command
// changed beyond the checkpoint is named, not covered by "0 dirty diff".
TEST(TurnRollback, AutoRollbackNamesWhatItCouldNotRestore) {
    std::mt19937 rng(23);
    TurnHarness h(Wire::OpenAi);
    h.settings.mode = "auto";
    h.settings.auto_rollback = true;
    std::ofstream(h.ws.root / "big.log") << std::string(600 * 1024, 'x');
    // One native call per reply, so each tool forms its own batch. The write therefore succeeds on
    // its own, and it is the turn's rollback at the end, not a batch rollback, that has to undo
    // it.
    auto tool = [&](std::string name, std::string args) {
        return reply_for(Wire::OpenAi, "", std::make_pair(std::move(name), std::move(args)), rng);
    };
    h.f.server.script(path_for(Wire::OpenAi),
                      {tool("run_command", R"({"command":"sed -i s/x/y/ big.log"})"),
                       tool("write_file", R"({"path":"made_by_turn.txt","content":"hello\n"})"),
                       tool("run_command", R"({"command":"ls no-such-file-here"})"),
                       reply_for(Wire::OpenAi, "Could not finish.", std::nullopt, rng)});
    ASSERT_TRUE(h.run("rewrite big.log, write made_by_turn.txt, then check it"));
    const std::string shown = h.console_text();
    // The small file the turn created is removed even though big.log cannot be restored: one
    // exception does not stop the rest of the rollback.
    EXPECT_FALSE(std::filesystem::exists(h.ws.root / "made_by_turn.txt")) << shown;
    EXPECT_NE(shown.find("Auto-rollback: Unfinished or failed workspace changes reverted, except:"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("big.log (over the 512 KiB a checkpoint copies per file)"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("0 dirty diff"), std::string::npos) << shown;
}

// With --auto-rollback, a turn whose last batch failed after it wrote files
// takes back what it wrote itself; a file the user created meanwhile stays.
TEST(TurnRollback, UndoesOnlyTheTurnsOwnFiles) {
    std::mt19937 rng(21);
    TurnHarness h(Wire::OpenAi);
    h.settings.auto_rollback = true;
    auto tool = [&](std::string name, std::string args) {
        return reply_for(Wire::OpenAi, "", std::make_pair(std::move(name), std::move(args)), rng);
    };
    h.f.server.script(path_for(Wire::OpenAi),
                      {tool("write_file", R"({"path":"made_by_turn.txt","content":"hello\n"})"),
                       tool("run_command", R"({"command":"ls no-such-file-here"})"),
                       reply_for(Wire::OpenAi, "Could not finish.", std::nullopt, rng)});
    AgentContext ctx = h.context();
    // Copied before run_tool is replaced; calling ctx.run_tool from inside the wrapper would make
    // it call itself without end.
    ToolExecutor real = ctx.run_tool;
    ctx.run_tool = [&](const ParsedToolCall& c, const ToolRunOptions& o) {
        // Written directly rather than through a tool, just before the failing command, so the
        // turn has no record of having made it and must leave it alone.
        if (c.name == "run_command") std::ofstream(h.ws.root / "users_own.txt") << "mine\n";
        return real(c, o);
    };
    ASSERT_TRUE(run_agent_turn({"write made_by_turn.txt then check it", h.conversation, nullptr, false}, ctx));
    EXPECT_FALSE(std::filesystem::exists(h.ws.root / "made_by_turn.txt")) << h.console_text();
    EXPECT_TRUE(std::filesystem::exists(h.ws.root / "users_own.txt"));
    EXPECT_TRUE(std::filesystem::exists(h.ws.root / "notes.txt"));
    EXPECT_NE(h.console_text().find("[ROLLBACK]"), std::string::npos);
}

// The turn's auto-rollback writes its files back first: a folder put where a
// file it wrote was is moved aside with the user's work in it, and said so;
// a file it cannot write back (a file now stands where its folder was) is
// reported under the "[ROLLBACK ERROR]" tag in bold bright white, with the
// files created since kept.
TEST(TurnRollback, WritesBackFirstAndReportsWhatItCouldNot) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> meanwhile;  // what a command does to the workspace
        std::string shown;
        std::vector<std::string> kept;  // files that must still be there
        bool written_back;
    };
    const Case cases[] = {
        {"folder in the file's place",
         [](const std::filesystem::path& root) {
             // The file has to go before a folder can take its name. The folder is given content
             // so that the test can tell moving it aside from deleting it.
             std::filesystem::remove(root / "docs" / "guide.txt");
             std::filesystem::create_directory(root / "docs" / "guide.txt");
             std::ofstream(root / "docs" / "guide.txt" / "mine.txt") << "mine\n";
         },
         "Moved aside docs/guide.txt to docs/guide.txt.moved-aside (it stood where a saved file goes)",
         {"docs/guide.txt.moved-aside/mine.txt"},
         true},
        {"file in the folder's place",
         [](const std::filesystem::path& root) {
             // With a plain file named docs, the path docs/guide.txt cannot be created, so the
             // write-back fails. Both the renamed folder and the new file must survive that
             // failure.
             std::filesystem::rename(root / "docs", root / "docs_moved");
             std::ofstream(root / "docs") << "not a folder\n";
         },
         "[ROLLBACK ERROR] Auto-rollback failed: Rollback write failed for \"docs/guide.txt\": ",
         {"docs_moved/guide.txt", "docs"},
         false},
    };
    for (const Case& c : cases) {
        std::mt19937 rng(22);
        TurnHarness h(Wire::OpenAi);
        h.settings.auto_rollback = true;
        std::filesystem::create_directories(h.ws.root / "docs");
        // This original text is what a successful rollback must bring back; the turn overwrites it
        // with "rewritten".
        std::ofstream(h.ws.root / "docs" / "guide.txt") << "guide\n";
        auto tool = [&](std::string name, std::string args) {
            return reply_for(Wire::OpenAi, "", std::make_pair(std::move(name), std::move(args)), rng);
        };
        h.f.server.script(path_for(Wire::OpenAi),
                          {tool("view_file", R"({"path":"docs/guide.txt"})"),
                           tool("write_file", R"({"path":"docs/guide.txt","content":"rewritten\n"})"),
                           tool("run_command", R"({"command":"ls no-such-file-here"})"),
                           reply_for(Wire::OpenAi, "Could not finish.", std::nullopt, rng)});
        AgentContext ctx = h.context();
        ToolExecutor real = ctx.run_tool;
        ctx.run_tool = [&](const ParsedToolCall& call, const ToolRunOptions& o) {
            // Runs after write_file has finished and before the failing command, so the rollback
            // at the end of the turn meets the altered tree.
            if (call.name == "run_command") c.meanwhile(h.ws.root);
            return real(call, o);
        };
        // Painted text must differ from plain text here: the replacement loop below searches for
        // the painted tag and would never finish if its own replacement matched. The expected tag
        // has to be painted under this same mode.
        tui::set_color_mode_for_tests(tui::ColorMode{true, true});
        const std::string error_tag = tui::paint("[ROLLBACK ERROR]", tui::bold(tui::palette::kBrightWhite));
        const bool ran =
            static_cast<bool>(run_agent_turn({"write docs/guide.txt then check it", h.conversation, nullptr, false}, ctx));
        // Reset before the fatal check, which returns from the test on failure and would otherwise
        // leave the forced colours on for later tests.
        tui::set_color_mode_for_tests(std::nullopt);
        ASSERT_TRUE(ran) << c.name;
        std::string shown = h.console_text();
        // Swaps the exactly styled tag for its plain form so the expected strings can stay
        // readable. A tag in any other style is not replaced, and the search in the second case
        // then fails.
        for (std::size_t at = shown.find(error_tag); at != std::string::npos; at = shown.find(error_tag))
            shown.replace(at, error_tag.size(), "[ROLLBACK ERROR]");
        EXPECT_NE(shown.find(c.shown), std::string::npos) << c.name << "\n" << shown;
        for (const std::string& rel : c.kept) EXPECT_TRUE(std::filesystem::exists(h.ws.root / rel)) << c.name << rel;
        EXPECT_EQ(shown.find("0 dirty diff"), std::string::npos) << c.name << "\n" << shown;
        // Just the first case can be read back; in the second, docs is a file and the path does
        // not exist.
        if (c.written_back) {
            std::ifstream in(h.ws.root / "docs" / "guide.txt");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "guide\n") << c.name;
        }
    }
}

// A build request defers its answer: the streamed echo is held back, but what
// the client reports about the request itself still reaches the console.
TEST(TurnDeferredAnswer, ClientNoticesStillShow) {
    TurnHarness h(Wire::Gateway);
    // Gives the client a second endpoint on the same test server, so the 502 from the first leads
    // to a failover instead of ending the request.
    h.settings.aws_url = h.f.server.base_url() + "/aws";
    h.f.server.script("/v1/chat/completions", {testing::status_reply(502, R"({"error":"bad gateway"})")});
    h.f.server.script("/aws/chat/completions", {testing::sse_reply({openai_delta("Created hello.txt.")})});
    (void)h.run("create hello.txt containing hi");
    // This reads the client fixture's own output, not the lines the harness collects from the
    // agent console.
    EXPECT_NE(h.f.out().find("[FAILOVER] Gateway degraded. Failing over to redundant AWS backend..."), std::string::npos)
        << h.f.out();
    EXPECT_EQ(h.f.out().find("Created hello.txt."), std::string::npos) << "the echo stays deferred: " << h.f.out();

    // A separate harness, so the notices of the first turn cannot satisfy the check on this one.
    // It sets no second endpoint, and the 451 reply must fail the turn while its notice still
    // shows.
    TurnHarness refused(Wire::Gateway);
    refused.f.server.script("/v1/chat/completions",
                            {testing::status_reply(451, R"({"category":"MALWARE_CYBERCRIME","message":"refused"})")});
    EXPECT_FALSE(refused.run("create hello.txt containing hi"));
    EXPECT_NE(refused.f.out().find("SECURITY: CONTENT POLICY BLOCK"), std::string::npos) << refused.f.out();
}

}  // namespace
}  // namespace brenwick::agent
