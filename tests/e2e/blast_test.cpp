// The blast command through the real binary, on a git repository with an
// uncommitted change, and on a fixture whose callers are known.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/process.hpp"
#include "support/run_brenwick.hpp"
#include "util/json.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A library function and the six modules that call it, committed, then the
// library changed without a commit.
void make_repository(const Sandbox& box) {
    const auto ws = box.workspace();
    write(ws / "pkg/core.py", "def compute_total(items):\n    return sum(items)\n\n\ndef rarely_used():\n    return 1\n");
    for (int i = 1; i <= 6; ++i) {
        write(ws / "pkg" / ("caller" + std::to_string(i) + ".py"),
              "from pkg.core import compute_total\n\n\ndef run_" + std::to_string(i) +
                  "(values):\n    return compute_total(values)\n");
    }
    write(ws / "README.md", "compute_total is documented here\n");
    platform::SpawnOptions opts;
    opts.argv = platform::shell_argv(
        "set -e\ngit init -q -b main\ngit config user.email t@example.invalid\ngit config user.name T\n"
        "git config commit.gpgsign false\ngit add -A\ngit commit -q -m init\n"
        "printf '\\n\\ndef added_later():\\n    return compute_total([1])\\n' >> pkg/core.py\n");
    opts.cwd = ws;
    opts.env = {{"HOME", box.home().string()}, {"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    opts.std_out = platform::Stdio::pipe();
    opts.std_err = platform::Stdio::pipe();
    auto done = platform::run_capture(opts, {}).value();
    ASSERT_EQ(done.exit_code, 0) << done.stderr_text;
}

TEST(BlastCommand, CardOnRepositoryWithUncommittedChange) {
    Sandbox box;
    make_repository(box);
    auto run = run_brenwick(box, {"blast"}, {{"NO_COLOR", "1"}});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const std::string& out = run.stdout_text;
    for (const char* piece : {"[BLAST RADIUS · ARCHITECTURAL IMPACT AUDIT]", "Scanned:", "7 files (.gitignore excluded)",
                              "Repository architectural symbols scan · Tree-sitter AST", "[COUPLED SYMBOLS (Top ",
                              " 1. compute_total", "HIGH RISK · Parallel-Bridge Shim · 14 refs / 7 files",
                              "Source: pkg/core.py", "/blast <symbol> for callers & bridge shim"}) {
        EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n" << out;
    }
    EXPECT_EQ(out.find("\x1b["), std::string::npos);  // NO_COLOR and a pipe: no escapes, no spinner
}

TEST(BlastCommand, SymbolReportsExactlyItsCallersAndRisk) {
    Sandbox box;
    make_repository(box);
    auto run = run_brenwick(box, {"blast", "compute_total", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    auto doc = json::parse(run.stdout_text);
    ASSERT_TRUE(doc) << run.stdout_text;
    EXPECT_EQ((*doc)["target_mode"], "Explicit symbol query: `compute_total`");
    ASSERT_EQ((*doc)["reports"].size(), 1u);
    const auto& r = (*doc)["reports"][0];
    EXPECT_EQ(r["risk_level"], "High");  // 7 files: 5 to 9 is High
    EXPECT_EQ(r["affected_files_count"], 7);
    EXPECT_EQ(r["total_occurrences"], 14);
    EXPECT_EQ(r["source_file"], "pkg/core.py");
    std::set<std::string> files;
    for (const auto& ref : r["references"]) files.insert(ref["file_path"].get<std::string>());
    EXPECT_EQ(files, (std::set<std::string>{"pkg/core.py", "pkg/caller1.py", "pkg/caller2.py", "pkg/caller3.py",
                                            "pkg/caller4.py", "pkg/caller5.py", "pkg/caller6.py"}));
    EXPECT_FALSE(r["bridge_snippet_hint"].is_null());

    // The same through the --blast option and a prompt naming the command.
    auto option = run_brenwick(box, {"--json", "--blast", "compute_total"});
    EXPECT_EQ(option.stdout_text, run.stdout_text);
    auto prompt = run_brenwick(box, {"--json", "/blast   compute_total "});
    EXPECT_EQ(prompt.stdout_text, run.stdout_text);
}

}  // namespace
}  // namespace brenwick::testing
