#include "tools/enrich.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/fs.hpp"

namespace brenwick::tools {
namespace {

namespace stdfs = std::filesystem;

std::string numbered_lines(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

class Enrich : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = fs::make_private_temp_dir("enrich");
        ASSERT_TRUE(dir.has_value());
        root_ = stdfs::canonical(*dir);
    }
    void TearDown() override { stdfs::remove_all(root_); }
    void write(const std::string& rel, const std::string& content) {
        stdfs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << content;
    }
    stdfs::path root_;
};

TEST_F(Enrich, CutsToTheLimitAndCountsPrunedLines) {
    auto same = enrich_command_output(root_, numbered_lines(60), 60);
    EXPECT_EQ(same.text, numbered_lines(60));
    EXPECT_EQ(same.pruned_lines, 0u);
    EXPECT_EQ(same.hints, "");

    FailureAnalysis analysis;
    analysis.prune_noise = [](std::string_view t) { return PruneOutcome{std::string(t), 3}; };
    auto cut = enrich_command_output(root_, numbered_lines(70), 60, analysis);
    EXPECT_EQ(cut.pruned_lines, 13u);
    EXPECT_TRUE(cut.text.starts_with("[...13 lines pruned by Vestrel...]\nline 11\n")) << cut.text.substr(0, 60);
    EXPECT_TRUE(cut.text.ends_with("line 70"));

    analysis.prune_noise = [](std::string_view t) { return PruneOutcome{std::string(t), 2}; };
    auto frames = enrich_command_output(root_, "x\n", 60, analysis);
    EXPECT_EQ(frames.text, "[Vestrel pruned 2 framework frame(s)]\nx\n");

    // Lines a bounded capture already left out are counted in the header.
    auto capped = enrich_command_output(root_, numbered_lines(61), 60, {}, 1000);
    EXPECT_TRUE(capped.text.starts_with("[...1001 lines pruned by Vestrel...]\nline 2\n"));
}

TEST_F(Enrich, SecretsNeverReachAnyField) {
    const std::string secret = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
    FailureAnalysis analysis;
    std::string seen;
    analysis.trace_locations = [&](std::string_view t, std::size_t, const std::optional<stdfs::path>&) {
        seen = std::string(t);
        return TraceLocations{};
    };
    auto out = enrich_command_output(root_, "token=" + secret + "\n", 60, analysis);
    EXPECT_EQ(out.text.find(secret), std::string::npos);
    EXPECT_EQ(seen.find(secret), std::string::npos);
}

TEST_F(Enrich, FallbackExcerptDefinitionsAndActionCue) {
    write("src/app.py", "a = 1\nb = boom()\nc = 3\n");
    FailureAnalysis analysis;
    analysis.failure_frame = [&](std::string_view, const stdfs::path&) {
        return std::optional<FailureFrame>(FailureFrame{(root_ / "src/app.py").string(), 2, "boom"});
    };
    analysis.find_definitions = [](const stdfs::path&, const std::string&, std::uint64_t, const std::string& name) {
        return std::vector<DefinitionHit>{{name, "lib/x.py", 7}};
    };
    auto out = enrich_command_output(root_, "Traceback\n", 60, analysis);
    EXPECT_EQ(out.frames, std::vector<std::string>{"src/app.py"});
    EXPECT_EQ(out.hints,
              "\n\n[Vestrel Fault Localization]:\n--- src/app.py (Lines 1-3) ---\n1 | a = 1\n2 | b = boom()\n3 | c = 3"
              "\n[Vestrel Cross-File Upstream Definitions]:\n  -> lib/x.py:7 (boom)"
              "\n[Vestrel Action Cue]: Pinpointed source frame(s): src/app.py | Inspect with `view_file` or "
              "`search_code` if wider context is needed, check impact with `scan_blast_radius`, and apply a surgical "
              "`apply_patch` (avoid blind full-file `write_file` overwrites).");

    // A frame beyond the end of the file gives no excerpt.
    analysis.failure_frame = [&](std::string_view, const stdfs::path&) {
        return std::optional<FailureFrame>(FailureFrame{"src/app.py", 50, std::nullopt});
    };
    EXPECT_EQ(enrich_command_output(root_, "x", 60, analysis).hints.find("Fault Localization"), std::string::npos);
}

TEST_F(Enrich, RepeatedExcerptBlocksAreShownOnce) {
    FailureAnalysis analysis;
    analysis.trace_locations = [](std::string_view, std::size_t, const std::optional<stdfs::path>&) {
        return TraceLocations{"--- a.py (Lines 1-1) ---\n1 | x\n\n--- a.py (Lines 1-1) ---\n1 | x\n", {}};
    };
    EXPECT_EQ(enrich_command_output(root_, "x", 60, analysis).hints,
              "\n\n[Vestrel Fault Localization]:\n--- a.py (Lines 1-1) ---\n1 | x");
}

TEST_F(Enrich, EnvironmentHintListsVirtualenvsInByteOrder) {
    write(".venv/Scripts/python.exe", "");
    write("tools_venv/bin/python3", "");
    write("myenv/bin/python", "");  // no pyvenv.cfg: not a virtualenv
    auto out = enrich_command_output(root_, "ModuleNotFoundError: No Module Named 'x'", 60);
    EXPECT_EQ(out.hints,
              "\n[Vestrel Environment Hint]: Workspace Python virtualenv(s) found: .venv/Scripts/python.exe, "
              "tools_venv/bin/python3. Run or inspect packages using one of these interpreters instead of global "
              "python/pip.");
    write("myenv/pyvenv.cfg", "");
    for (auto n : {"a-venv", "b_venv", "venv"}) write(std::string(n) + "/bin/python3", "");
    EXPECT_EQ(find_workspace_virtualenvs(root_),
              (std::vector<std::string>{".venv/Scripts/python.exe", "a-venv/bin/python3", "b_venv/bin/python3",
                                        "myenv/bin/python"}));
}

TEST(CrashNote, ExitCodeWinsOverTheAllocationText) {
    EXPECT_TRUE(diagnose_process_crash(137, "Cannot allocate memory").find("Exit Code 137") != std::string::npos);
    EXPECT_TRUE(diagnose_process_crash(139, "").starts_with("\n\n[Torvane BlackBox RCA]: Process terminated with Exit Code 139"));
    EXPECT_TRUE(diagnose_process_crash(134, "").find("SIGABRT") != std::string::npos);
    EXPECT_TRUE(diagnose_process_crash(std::nullopt, "Cannot allocate memory").find("OS allocation failure") !=
                std::string::npos);
    EXPECT_TRUE(diagnose_process_crash(1, "Cannot allocate memory").find("OS allocation failure") != std::string::npos);
    EXPECT_EQ(diagnose_process_crash(1, "cannot allocate memory"), "");
}

TEST_F(Enrich, ResolveUserPathStaysInsideTheRootAndBoundsSize) {
    write("ok.txt", "hello");
    EXPECT_EQ(resolve_user_path(root_, "ok.txt").value_or(""), "hello");
    EXPECT_EQ(resolve_user_path(root_, std::string("a\0b", 3)).error().message(), "Path contains null byte");
    EXPECT_FALSE(resolve_user_path(root_, "../../etc/passwd").has_value());
    EXPECT_FALSE(resolve_user_path(root_, "x/../../nope.txt").has_value());
    EXPECT_FALSE(resolve_user_path(root_, "/etc/hostname").has_value());
    std::ofstream(root_ / "big.txt") << std::string(11000000, 'a');
    EXPECT_EQ(resolve_user_path(root_, "big.txt").error().message(),
              "File 'big.txt' exceeds 10MB size limit (11000000 bytes)");
}

}  // namespace
}  // namespace brenwick::tools
