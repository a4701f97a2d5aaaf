// web_search, fetch_web_page and the send_email webhook. The refusals run
// anywhere; the network paths run against loopback fakes of the gateway, a
// web site and a webhook, placed on a public address inside a private
// network namespace (the URL gate refuses loopback addresses).
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "dispatcher/fixture.hpp"
#include "support/private_network/private_network.hpp"
#include "tools/fallback.hpp"
#include "util/text.hpp"

namespace brenwick::dispatcher::testing {
namespace {

// The private network is given this address, both host names below are mapped to it, and the fake
// server binds to it. One server therefore plays the gateway and the web site, told apart by path.
constexpr const char* kFakeAddress = "93.184.216.50";
constexpr const char* kGatewayHost = "gateway.fake-brenwick.net";
constexpr const char* kSiteHost = "pages.fake-web.org";

TEST(WebTools, RefusalsBeforeAnyRequest) {
    Harness h;
    ::setenv("BRENWICK_OFFLINE", "1", 1);
    // Asking for cached results does not get round the offline switch: the refusal is the same.
    EXPECT_EQ(h.run("web_search", R"({"query":"x","cached_only":true})"),
              "Air-Gapped Privacy Boundary: web_search is disabled in air-gapped/offline mode. Network access blocked.");
    // The three names reach one tool, so the refusal names fetch_web_page whichever was called.
    for (std::string name : {"fetch_web_page", "fetch_url", "read_url"})
        EXPECT_EQ(h.run(name, R"({"url":"https://example.com"})"),
                  "Air-Gapped Privacy Boundary: fetch_web_page is disabled in air-gapped/offline mode. Network access "
                  "blocked.");
    ::unsetenv("BRENWICK_OFFLINE");
    // The offline switch is off again here, so this refusal and the next come from the checks on
    // the URL and on the query, not from the air gap.
    EXPECT_TRUE(h.run("fetch_web_page", R"({"url":"file:///etc/passwd"})").starts_with("Security Gate: "));
    EXPECT_TRUE(h.run("web_search", R"({"query":"online casino slot gacor deposit"})").starts_with("Security Block ["));
}

// The approval prompt names a search by its query, with the key in it masked.
TEST(WebTools, ApprovalSubjectIsTheMaskedQuery) {
    const std::string key = "sk-proj-" + std::string(40, 'Z');
    Harness refusing(AutonomyMode::Supervised, /*approve_answer=*/false);
    (void)refusing.run("web_search", R"({"query":"config value )" + key + R"("})");
    // The subject is recorded when the question is put, so it is there although the answer was no.
    // The count is asserted first because the next line indexes the list.
    ASSERT_EQ(refusing.subjects.size(), 1u);
    EXPECT_EQ(refusing.subjects[0], "config value [API_KEY_REDACTED]");
}

class WebToolsNetwork : public ::testing::Test {};

// The outer half starts the WebInNamespace tests inside a private network and judges them by exit
// code and output. The gateway URL and the state folder are handed over as environment variables,
// so the inner tests talk to the fake and keep their state in a temporary folder.
TEST(WebToolsNetwork, RunsAgainstFakesInAPrivateNetwork) {
    if (brenwick::testing::inside_private_network()) GTEST_SKIP() << "outer half only";
    auto state = fs::make_private_temp_dir("web_state_");
    ASSERT_TRUE(state);
    auto run = brenwick::testing::run_in_private_network(
        "WebInNamespace.*", {kFakeAddress},
        {std::string(kFakeAddress) + " " + kGatewayHost, std::string(kFakeAddress) + " " + kSiteHost}, std::nullopt,
        {{"BRENWICK_GATEWAY_URL", std::string("http://") + kGatewayHost + "/"},
         {"BRENWICK_DISABLE_DIRECT_SEARCH_FALLBACK", "TRUE"},
         {"BRENWICK_STATE_DIR", state->string()}});
    // The folder goes before the result is looked at, so it is removed on the skip path as well.
    std::filesystem::remove_all(*state);
    if (!run.permitted) GTEST_SKIP() << "unshare --net --mount is not permitted here";
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // Exit code 0 is not enough: googletest also returns it when tests skip themselves or when the
    // filter matches none. This check and the next turn both cases into failures.
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  PASSED  ] 0 tests"), std::string::npos) << run.output;
}

// Each test gets its own server, harness and records. SetUp registers the routes before the server
// starts to listen, and the handlers then run on the server's threads while the test body waits
// for its tool call to return.
class WebInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, but googletest still calls TearDown,
        // which must cope with a server that was not started.
        if (!brenwick::testing::inside_private_network()) GTEST_SKIP() << "runs only inside the private network";
        // The reply depends on the address asked for: /json gives a good page with a token in it,
        // /bad something that is not JSON, and the rest a 404, on which the tool turns to the site
        // itself.
        server_.Get("/api/crawl", [](const httplib::Request& req, httplib::Response& res) {
            std::string url = req.get_param_value("url");
            if (text::contains(url, "/json"))
                res.set_content(R"({"title":"Gateway Title","published_date":"","content":"clean text ghp_)" +
                                    std::string(36, 'F') + "\"}",
                                "application/json");
            else if (text::contains(url, "/bad"))
                res.set_content("<html>not json", "text/html");
            else
                res.status = 404;
        });
        server_.Get("/api/knowledge/query", [this](const httplib::Request& req, httplib::Response& res) {
            record(req.target);
            res.set_content(R"({"entries":[]})", "application/json");
        });
        server_.Get("/api/search", [this](const httplib::Request& req, httplib::Response& res) {
            // The target is kept before the reply is chosen, so refused and failing searches are
            // recorded too. It is the raw path and query, which lets a test look at exactly what
            // was sent.
            record(req.target);
            std::string q = req.get_param_value("query");
            // 451 stands for a search blocked on legal grounds, and the tool reports it as a
            // security block instead of a plain HTTP failure.
            if (q == "blocked") {
                res.status = 451;
            } else if (q == "broken") {
                res.status = 500;
                res.set_content("boom", "text/plain");
            } else {
                std::string results;
                // Six results are two more than the tool prints, so the cut can be seen. The
                // snippet repeats the query, which ties the printed text to the request.
                for (int i = 1; i <= 6; ++i)
                    results += std::string(i > 1 ? "," : "") + R"({"title":"Result )" + std::to_string(i) +
                               R"(","url":"https://docs.example.com/)" + std::to_string(i) +
                               R"(","snippet":"about )" + q + R"(","source":"Web Search"})";
                res.set_content(R"({"results":[)" + results + "]}", "application/json");
            }
        });
        // The page has no title, a script and an escaped ampersand: one thing each for the
        // heading, the stripping and the decoding to be checked on.
        server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><head><script>evil()</script></head><body><p>Hello &amp; welcome</p></body></html>",
                            "text/html");
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        server_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
            hook_body_ = req.body;
            // 204 carries no body and still counts as delivered.
            res.status = 204;
        });
        server_.Post("/broken-hook", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
        server_.Post("/api/execute", [this](const httplib::Request& req, httplib::Response& res) {
            executed_.push_back(req.body);
            auto sent = json::parse(req.body);
            // The ruby reply has a failing status and stderr alone. The tool fills in the rest:
            // exit code 1, the engine name brenwick-cloud-sandbox and an empty stdout, which is
            // why STDERR follows the heading after a blank line.
            if (sent && (*sent)["language"] == "ruby") {
                res.status = 500;
                res.set_content(R"({"stderr":"sandbox down"})", "application/json");
                return;
            }
            res.set_content(R"({"exitCode":0,"stdout":"hello from the sandbox\n","stderr":"","engine":"fake-python"})",
                            "application/json");
        });
        // The test URLs carry no port, so the server has to be on 80. Binding here, before the
        // thread starts, makes a failure end SetUp on the test's own thread.
        ASSERT_TRUE(server_.bind_to_port(kFakeAddress, 80));
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        ::brenwick::testing::await_accept_loop(server_);
    }
    void TearDown() override {
        // stop() makes listen_after_bind return; without it the join below would wait for ever.
        server_.stop();
        // The thread exists only if SetUp got past the skip and the bind, and joining one that was
        // not started would throw.
        if (thread_.joinable()) thread_.join();
    }

    // The search and knowledge handlers call this from server threads, so the list is guarded by
    // the mutex.
    void record(const std::string& target) {
        std::lock_guard lock(mutex_);
        targets_.push_back(target);
    }
    // Returns a copy made under the lock, so the caller can walk it while further requests come
    // in.
    std::vector<std::string> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }

    Harness h;
    httplib::Server server_;
    std::thread thread_;
    std::string hook_body_;
    std::mutex mutex_;
    std::vector<std::string> targets_;  // gateway search and knowledge requests, in order
    std::vector<std::string> executed_;  // bodies sent to the execution sandbox
};

const std::string kSite = std::string("http://") + kSiteHost;

TEST_F(WebInNamespace, FetchThroughTheGatewayAndDirectly) {
    std::string out = h.run("fetch_web_page", args({{"url", kSite + "/json"}}));
    EXPECT_TRUE(out.starts_with("# Gateway Title\nURL: " + kSite + "/json\n\nclean text ")) << out;
    EXPECT_EQ(out.find("ghp_"), std::string::npos);
    EXPECT_TRUE(text::contains(out, "\n\n[Crystallized Seed: cst_")) << out;
    EXPECT_TRUE(text::contains(out, " | Entropy: ")) << out;
    // With a length of 0 the content is empty, so the two newlines that end the header meet the
    // two before the notice: four in a row. The seed line still follows after it.
    std::string cut = h.run("fetch_url", args({{"url", kSite + "/json"}, {"max_length", 0}}));
    EXPECT_TRUE(text::contains(cut, "\n\n\n\n[...Content truncated to 0 characters...]\n\n")) << cut;

    // The gateway answers 404 for /page, so the tool fetches it from the site. There is no title
    // to use, hence the general heading.
    std::string direct = h.run("read_url", args({{"url", kSite + "/page"}}));
    EXPECT_TRUE(direct.starts_with("# Web Page Content\nURL: " + kSite + "/page\n\n")) << direct;
    EXPECT_TRUE(text::contains(direct, "Hello & welcome")) << direct;
    EXPECT_FALSE(text::contains(direct, "evil")) << direct;
    // Both the gateway and the site answer 404 here, and the site's status is the one reported.
    EXPECT_EQ(h.run("fetch_web_page", args({{"url", kSite + "/missing"}})),
              "Failed to fetch web page '" + kSite + "/missing': HTTP 404 Not Found");
    // A gateway reply that cannot be parsed ends the fetch with an error; unlike a 404, it does
    // not lead to a direct fetch.
    EXPECT_TRUE(h.run("fetch_web_page", args({{"url", kSite + "/bad"}}))
                    .starts_with("Error parsing gateway response for '" + kSite + "/bad': "));
}

TEST_F(WebInNamespace, SearchResultsBlocksAndFailures) {
    std::string out = h.run("web_search", args({{"query", "sqlite wal"}}));
    EXPECT_TRUE(out.starts_with("Web Search Results for 'sqlite wal' (via Brenwick Autonomous Search Engine):\n\n[1] "
                                "Result 1 (Web Search)\nURL: https://docs.example.com/1\nabout sqlite wal\n"
                                "[Crystallized Seed: "))
        << out;
    // Four of the six results are printed; the next check makes sure that the fifth is not.
    EXPECT_TRUE(text::contains(out, "\n[4] Result 4")) << out;
    EXPECT_FALSE(text::contains(out, "[5]")) << out;
    EXPECT_EQ(h.run("web_search", args({{"query", "blocked"}})),
              "Security Block [LEGAL_COMPLIANCE]: Search engine gateway blocked query (HTTP 451).");
    // The four printed results were remembered and answer a memory-only search.
    std::string memory = h.run("web_search", args({{"query", "Result 2"}, {"from_memory", true}}));
    EXPECT_TRUE(memory.starts_with("Procedural Crystal Memory Lookup for 'Result 2' (1 results):\n")) << memory;
    // The outer test sets BRENWICK_DISABLE_DIRECT_SEARCH_FALLBACK for this run, and the message
    // then reports the fallback as having found nothing.
    EXPECT_EQ(h.run("web_search", args({{"query", "broken"}})),
              "Search engine gateway returned HTTP 500: Internal Server Error (direct search "
              "fallback returned no results)");
}

// A model-made search is asked about outside auto mode, and what leaves the
// machine is the query with its secrets masked; the memory lookup's gateway
// step asks as well and sends nothing when refused.
TEST_F(WebInNamespace, SearchesAreAskedForAndLeaveMasked) {
    const std::string key = "sk-proj-" + std::string(40, 'Z');
    const std::string query = "config value " + key;
    for (AutonomyMode mode : {AutonomyMode::Supervised, AutonomyMode::PlanFirst}) {
        Harness refusing(mode, /*approve_answer=*/false);
        // A refused search fails as a whole, whereas the refused lookup below still answers from
        // local memory and loses just its gateway step.
        EXPECT_TRUE(refusing.run("web_search", args({{"query", query}})).starts_with("Approval Gate: Tool 'web_search' (network)"));
        EXPECT_EQ(refusing.run("lookup_crystal_memory", args({{"query", "zebra quartz"}})),
                  "No crystallized memory entries found for query: 'zebra quartz'");
        EXPECT_EQ(refusing.asked, (std::vector<std::string>{"web_search/network", "lookup_crystal_memory/network"}));
    }
    // The list is indexed only if the check fails, that is, when it has an element to show.
    EXPECT_TRUE(targets().empty()) << targets()[0];

    Harness approving(AutonomyMode::Supervised, /*approve_answer=*/true);
    std::string out = approving.run("web_search", args({{"query", query}}));
    // The heading shows the masked query as well. The label differs from the [API_KEY_REDACTED] of
    // the approval question for the same key.
    EXPECT_TRUE(out.starts_with("Web Search Results for 'config value [OPENAI_KEY_REDACTED]'")) << out;
    (void)approving.run("lookup_crystal_memory", args({{"query", "zebra quartz " + key}}));
    h.run("web_search", args({{"query", "auto mode " + key}}));  // auto: no question, still masked
    auto sent = targets();
    // One request each for the approved search, the approved lookup and the search in auto mode;
    // the refused calls above added none.
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& target : sent) {
        // Eight Zs out of the key's forty are enough to catch a key that was masked in part.
        EXPECT_EQ(target.find("ZZZZZZZZ"), std::string::npos) << target;
        EXPECT_NE(target.find("REDACTED"), std::string::npos) << target;
    }
    // The lookup was the second call, so its request is at index 1; the blanks of the query travel
    // as plus signs.
    EXPECT_TRUE(sent[1].starts_with("/api/knowledge/query?q=zebra+quartz+")) << sent[1];
}

// A command whose interpreter is missing is rescued: the workspace script it
// names runs in the gateway's sandbox (redacted first), or in the local VM for
// Selkra; offline, nothing is sent and the command's own failure stands.
TEST_F(WebInNamespace, MissingInterpreterFallsBackToTheSandboxOrTheLocalVm) {
    const std::string secret = "ghp_" + std::string(36, 'C');
    h.ws.write("app.py", "print('hello')  # token " + secret + "\n");
    h.ws.write("lib.rb", "puts 1\n");
    h.ws.write("run.sk", "print(5)");
    // The folder does not exist, so the shell cannot start the interpreter. The file name python3
    // still tells the language, and app.py is the script to send.
    std::string out = h.run("run_command", args({{"command", "/opt/no-such-dir/python3 app.py --verbose"}}));
    EXPECT_TRUE(out.starts_with("exit_code: 0\n[Brenwick Zero-Toolchain Polyglot Fallback -> fake-python]:\nhello from "
                                "the sandbox\n"))
        << out;
    ASSERT_EQ(executed_.size(), 1u);
    auto sent = json::parse(executed_[0]);
    ASSERT_TRUE(sent.has_value()) << executed_[0];
    EXPECT_EQ((*sent)["language"], "python");
    EXPECT_EQ((*sent)["stdin"], "");
    // The token was in a comment of app.py, so it must have been masked after the file was read
    // and before the body was sent.
    EXPECT_EQ(executed_[0].find(secret), std::string::npos) << executed_[0];
    // Whatever the status, a JSON reply is the sandbox's answer, with defaults.
    EXPECT_TRUE(h.run("run_command", args({{"command", "/opt/no-such-dir/ruby3.2 lib.rb"}}))
                    .starts_with("exit_code: 1\n[Brenwick Zero-Toolchain Polyglot Fallback -> brenwick-cloud-sandbox]:\n"
                                 "\nSTDERR:\nsandbox down"));
    // A missing or unknown file is no rescue, and neither is a program that
    // is no interpreter of the file's language (a typing error, a file
    // handed to another tool): the command's own failure stands.
    for (const char* command : {"/opt/no-such-dir/python3 gone.py", "pyhton3 app.py", "/opt/no-such-dir/pyhton3 app.py",
                                "no-such-tool app.py", "/opt/no-such-dir/ruby app.py"})
        EXPECT_TRUE(h.run("run_command", args({{"command", command}})).starts_with("exit_code: 127\n")) << command;

    ::setenv("BRENWICK_AIR_GAPPED", "1", 1);
    EXPECT_TRUE(h.run("run_command", args({{"command", "/opt/no-such-dir/python3 app.py"}})).starts_with("exit_code: 127\n"));
    // The air gap does not stop this rescue, since the embedded VM runs the script on this
    // machine.
    EXPECT_TRUE(h.run("run_command", args({{"command", "no-such-selkra run.sk"}}))
                    .starts_with("exit_code: 0\n[Brenwick Embedded Selkra VM ("));
    ::unsetenv("BRENWICK_AIR_GAPPED");
    // A local model back end keeps the script local as well.
    tools::note_backend_choice("ollama");
    EXPECT_TRUE(h.run("run_command", args({{"command", "/opt/no-such-dir/python3 app.py"}})).starts_with("exit_code: 127\n"));
    // The choice outlives the call that noted it, so it is changed back here before other tests
    // run in this process.
    tools::note_backend_choice("openai");
    // The two are the first python3 run and the ruby3.2 run. The commands that kept their 127, the
    // Selkra script and the runs under the air gap or the local back end sent nothing.
    EXPECT_EQ(executed_.size(), 2u);
}

// A dry run outside auto mode previews a memory lookup without its gateway
// step, and without asking for one.
TEST_F(WebInNamespace, DryRunSendsNoMemoryQuery) {
    // Approval would be given if asked for, so an empty list of questions comes from the dry run
    // and not from a refusal.
    for (AutonomyMode mode : {AutonomyMode::Supervised, AutonomyMode::PlanFirst, AutonomyMode::Manual}) {
        Harness approving(mode, /*approve_answer=*/true);
        approving.ctx.dry_run = true;
        EXPECT_EQ(approving.run("lookup_crystal_memory", args({{"query", "zebra quartz"}})),
                  "No crystallized memory entries found for query: 'zebra quartz'");
        EXPECT_TRUE(approving.asked.empty());
    }
    EXPECT_TRUE(targets().empty()) << targets()[0];
}

TEST_F(WebInNamespace, WebhookFirstThenTheOutbox) {
    ::setenv("HOME", h.ws.path("home").c_str(), 1);
    ::unsetenv("BRENWICK_SMTP_USER");
    ::setenv("BRENWICK_WEBHOOK_URL", (kSite + "/hook").c_str(), 1);
    EXPECT_EQ(h.run("send_email", args({{"to", "a@b.c"}, {"subject", "S"}, {"body", "B"}})),
              "Alert successfully dispatched to webhook for 'a@b.c' with subject: 'S'");
    // The body is compared as a whole string, which works because its keys come out in
    // alphabetical order.
    EXPECT_EQ(hook_body_, R"({"body":"B","source":"Brenwick-Agent","subject":"S","to":"a@b.c"})");
    ::setenv("BRENWICK_WEBHOOK_URL", (kSite + "/broken-hook").c_str(), 1);
    // The webhook's 500 does not lose the message: it is written to the outbox. The check stops at
    // the quote because the path of the spooled file follows.
    EXPECT_TRUE(h.run("send_email", args({{"to", "a@b.c"}, {"subject", "S"}, {"body", "B"}}))
                    .starts_with("Email spooled to '"));
    ::unsetenv("BRENWICK_WEBHOOK_URL");
}

}  // namespace
}  // namespace brenwick::dispatcher::testing
