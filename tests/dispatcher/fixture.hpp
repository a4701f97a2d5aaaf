/*
 * Gives a dispatcher test a private directory and a ready call context. A harness points the
 * context at its workspace, sets mode and timeout, and installs an approval callback that logs
 * each question and gives one fixed answer. Calls arrive as JSON text or as a built object, go
 * through the full dispatch and come back as the tool's output text; the log and the counters then
 * show what happened on the way.
 */
#pragma once
// A throw-away workspace and the call helpers the dispatcher tests share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dispatcher/dispatch.hpp"
#include "support/wait.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace brenwick::dispatcher::testing {

namespace stdfs = std::filesystem;

class Workspace {
public:
    Workspace() {
        auto dir = fs::make_private_temp_dir("dispatch_ws_");
        EXPECT_TRUE(dir.has_value());
        root_ = stdfs::canonical(*dir);
    }
    ~Workspace() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor,
        // which would end the test program.
        std::error_code ec;
        stdfs::remove_all(root_, ec);
    }
    const stdfs::path& root() const { return root_; }
    stdfs::path path(const std::string& rel) const { return root_ / rel; }

    void write(const std::string& rel, const std::string& content) const {
        stdfs::create_directories(path(rel).parent_path());
        std::ofstream(path(rel), std::ios::binary) << content;
    }
    // Any read failure, not just an absent file, comes back as "<missing>", so a test can compare
    // the result directly.
    std::string read(const std::string& rel) const {
        auto r = fs::read_regular_file(path(rel), 1u << 30);
        return r ? *r : std::string("<missing>");
    }
    bool exists(const std::string& rel) const { return stdfs::exists(path(rel)); }

private:
    stdfs::path root_;
};

// Lines "line 1" ... "line n", each ending in a line break.
inline std::string numbered_text(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

struct Harness {
    Workspace ws;
    ToolCallContext ctx;
    std::vector<std::string> asked;     // "tool/label" of every approval question
    std::vector<std::string> subjects;  // the subject each question named

    explicit Harness(AutonomyMode mode = AutonomyMode::Auto, bool approve_answer = true) {
        ctx.workspace_root = ws.root();
        ctx.autonomy = mode;
        ctx.timeout_secs = 30;
        // The external parsers always get to answer, however busy the
        // machine: which checker gives the verdict is the test's choice.
        ctx.syntax_checker_limit = ::brenwick::testing::kWaitLimit;
        // The callback holds this harness's address, so a harness must stay where it was built.
        // The views are copied into strings because they need not outlive the call.
        ctx.approve = [this, approve_answer](std::string_view tool, std::string_view label, std::string_view subject) {
            asked.push_back(std::string(tool) + "/" + std::string(label));
            subjects.emplace_back(subject);
            return approve_answer;
        };
    }

    std::string run(const std::string& name, const json::Json& args) const {
        return execute_tool(ParsedToolCall{name, args, false}, ctx);
    }
    // Malformed JSON fails the test but still dispatches, with an empty object as arguments.
    std::string run(const std::string& name, const std::string& args_json) const {
        auto parsed = json::parse(args_json);
        EXPECT_TRUE(parsed.has_value()) << args_json;
        return run(name, parsed ? *parsed : json::Json::object());
    }
    // Without this overload a string literal would convert equally well to a string or a Json
    // value, and the call would be ambiguous.
    std::string run(const std::string& name, const char* args_json) const { return run(name, std::string(args_json)); }
    telemetry::SessionTelemetry counters() const { return ctx.telemetry.snapshot(); }
};

// Values need no hand-written JSON escaping, which suits commands that contain quotes; a repeated
// key keeps its last value.
inline json::Json args(std::initializer_list<std::pair<const std::string, json::Json>> items) {
    json::Json j = json::Json::object();
    for (const auto& [k, v] : items) j[k] = v;
    return j;
}

}  // namespace brenwick::dispatcher::testing
