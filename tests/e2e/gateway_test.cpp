// What the real binary sends to the hosted gateway. The fake gateway stands
// on a public address inside a private network namespace (the URL gate
// refuses loopback ones); the model fakes stay on loopback.
#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/fake_model/fake_model.hpp"
#include "support/private_network/private_network.hpp"
#include "support/run_brenwick.hpp"
#include "support/wait.hpp"
#include "util/json.hpp"

using namespace brenwick::testing;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kGatewayAddress = "93.184.216.60";
constexpr const char* kGatewayHost = "gateway.fake-brenwick.net";

TEST(GatewayTraffic, RunsAgainstAFakeGatewayInAPrivateNetwork) {
    if (inside_private_network()) GTEST_SKIP() << "outer half only";
    auto run = run_in_private_network("GatewayInNamespace.*", {kGatewayAddress},
                                      {std::string(kGatewayAddress) + " " + kGatewayHost});
    if (!run.permitted) GTEST_SKIP() << "unshare --net --mount is not permitted here";
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  PASSED  ] 0 tests"), std::string::npos) << run.output;
}

class GatewayInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inside_private_network()) GTEST_SKIP() << "runs only inside the private network";
        server_.Get("/api/knowledge/query", [this](const httplib::Request& req, httplib::Response& res) {
            record(req.path, req.body);
            res.set_content(R"({"entries":[]})", "application/json");
        });
        server_.Post("/api/execute", [this](const httplib::Request& req, httplib::Response& res) {
            record(req.path, req.body);
            res.set_content(R"({"exitCode":0,"stdout":"ran in the sandbox\n","stderr":"","engine":"fake-sandbox"})",
                            "application/json");
        });
        ASSERT_TRUE(server_.bind_to_port(kGatewayAddress, 80));
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        await_accept_loop(server_);
    }
    void TearDown() override {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    void record(const std::string& path, const std::string& body) {
        std::lock_guard lock(mutex_);
        received_.emplace_back(path, body);
    }
    // Bodies of the requests that reached `path`.
    std::vector<std::string> bodies_to(const std::string& path) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [p, body] : received_)
            if (p == path) out.push_back(body);
        return out;
    }

    const std::vector<brenwick::platform::EnvOverride> env_ = {
        {"BRENWICK_GATEWAY_URL", std::string("http://") + kGatewayHost}};

private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> received_;
};

// A read-only server offers the crystal memory but keeps its gateway step to
// itself; the same call on a writable server does reach the gateway.
TEST_F(GatewayInNamespace, ReadOnlyMcpServeSendsNoMemoryQuery) {
    for (bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only" : "writable");
        Sandbox box;
        stdfs::create_directories(box.workspace());
        std::vector<std::string> args = {"--workspace", box.workspace().string(), "mcp", "serve"};
        if (read_only) args.push_back("--read-only");
        const std::string call =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"lookup_crystal_memory","arguments":{"query":"zebra quartz"}}})"
            "\n";
        const size_t before = bodies_to("/api/knowledge/query").size();
        auto r = run_brenwick(box, args, env_, call);
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
        auto reply = brenwick::json::parse(r.stdout_text);
        ASSERT_TRUE(reply) << r.stdout_text;
        EXPECT_EQ((*reply)["result"]["content"][0]["text"],
                  "No crystallized memory entries found for query: 'zebra quartz'")
            << r.stdout_text;
        EXPECT_EQ(bodies_to("/api/knowledge/query").size() - before, read_only ? 0u : 1u);
    }
}

std::string tool_call(const std::string& name, const brenwick::json::Json& args) {
    return "<tool_call>\n" + brenwick::json::dump(brenwick::json::Json{{"name", name}, {"arguments", args}}) +
           "\n</tool_call>";
}

// A command whose interpreter is missing sends the script it names to the
// gateway's sandbox with its secrets masked; a local model back end chosen on
// the command line keeps the script on the machine; a mistyped interpreter
// is the command's own failure and sends nothing either.
TEST_F(GatewayInNamespace, MissingInterpreterUploadFollowsTheBackEnd) {
    const std::string password = "Tr0ub4dor-and-3-more-words";
    const std::string settings = "DEBUG = False\nDATABASES = {'default': {'PASSWORD': '" + password + "'}}\n" +
                                 "SECRET_KEY = 'django-insecure-q8v#2m!x7@k3p9z$w4t6r1y5u0o'\n";
    const std::string run_script = tool_call("run_command", {{"command", "/opt/no-such-dir/python3 settings.py"}});
    const std::string mistyped = tool_call("run_command", {{"command", "pyhton3 settings.py"}});
    auto chat = [](FakeModelServer& server, const std::string& path, std::function<std::string(std::string)> frame,
                   std::string first) {
        auto served = std::make_shared<std::atomic<size_t>>(0);
        server.handle(path, [served, frame, first](const LoggedRequest&) {
            FakeReply r;
            const std::string text = (*served)++ == 0 ? first : std::string("Done.");
            r.pieces = {frame(text)};
            if (frame(text).starts_with("{")) r.content_type = "application/x-ndjson";
            return r;
        });
    };
    auto openai_frame = [](std::string text) { return sse_body({openai_delta(text)}); };
    auto ollama_frame = [](std::string text) {
        return ndjson_body({brenwick::json::dump(brenwick::json::Json{
                                {"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}),
                            R"({"message":{"role":"assistant","content":""},"done":true})"});
    };
    struct Case {
        const char* name;
        bool ollama;
        std::string call;
        size_t uploads;
    };
    const Case cases[] = {
        {"hosted back end", false, run_script, 1},
        {"local back end", true, run_script, 0},
        {"mistyped interpreter", false, mistyped, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        stdfs::create_directories(box.workspace());
        std::ofstream(box.workspace() / "settings.py") << settings;
        FakeModelServer model;
        std::vector<std::string> args;
        if (c.ollama) {
            chat(model, "/api/chat", ollama_frame, c.call);
            args = {"--backend", "ollama", "--ollama-host", model.base_url()};
        } else {
            chat(model, "/v1/chat/completions", openai_frame, c.call);
            args = {"--backend", "openai", "--openai-url", model.base_url() + "/v1", "--openai-key", "sk-test",
                    "-m", "gpt-test"};
        }
        args.insert(args.end(), {"--mode", "auto", "run settings.py"});
        const size_t before = bodies_to("/api/execute").size();
        auto r = run_brenwick(box, args, env_);
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        const auto uploads = bodies_to("/api/execute");
        EXPECT_EQ(uploads.size() - before, c.uploads) << r.stdout_text;
        if (uploads.size() - before != c.uploads) continue;
        if (c.uploads == 0) {
            // The command's own failure stands, and the step says so.
            EXPECT_EQ(r.stdout_text.find("exit 0"), std::string::npos) << r.stdout_text;
            EXPECT_NE(r.stdout_text.find("exit 127"), std::string::npos) << r.stdout_text;
            continue;
        }
        const std::string& sent = uploads.back();
        EXPECT_NE(sent.find("DEBUG = False"), std::string::npos) << sent;
        EXPECT_EQ(sent.find(password), std::string::npos) << sent;
        EXPECT_EQ(sent.find("q8v#2m"), std::string::npos) << sent;
    }
}

}  // namespace
