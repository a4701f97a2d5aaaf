// The blast-radius tool and the downstream-caller notes of the edit tools,
// against a small workspace where one Ruby function is called from five
// other files (six files use it: a high-risk symbol).
#include "dispatcher/fixture.hpp"
#include "util/text.hpp"

namespace brenwick::dispatcher::testing {
namespace {

// Each caller file holds one top-level call, so the expected counts come out as 1 + 5 files
// scanned and five callers named.
struct Coupled : Harness {
    explicit Coupled(AutonomyMode mode = AutonomyMode::Auto) : Harness(mode) {
        ws.write("src/lib.rb", "def do_work\n  1\nend\n");
        for (int i = 0; i < 5; ++i) ws.write("app/c" + std::to_string(i) + ".rb", "x = do_work()\n");
    }
};

TEST(ScanBlastRadius, ReportsTheCallersOfASymbolInTheWorkspace) {
    Coupled h(AutonomyMode::Supervised);
    const std::string out = h.run("scan_blast_radius", args({{"symbol", "do_work"}}));
    auto report = json::parse(out);
    ASSERT_TRUE(report.has_value()) << out;
    // Checked on the raw text, since parsing would lose the indentation and the place of the first
    // key.
    EXPECT_TRUE(out.starts_with("{\n  \"workspace\": ")) << out;
    EXPECT_EQ((*report)["scanned_files_count"], 6);
    EXPECT_EQ((*report)["target_mode"], "Explicit symbol query: `do_work`");
    ASSERT_EQ((*report)["reports"].size(), 1u);
    const json::Json& impact = (*report)["reports"][0];
    EXPECT_EQ(impact["symbol_name"], "do_work");
    EXPECT_EQ(impact["affected_files_count"], 6);
    EXPECT_EQ(impact["risk_level"], "High");
    EXPECT_TRUE(h.asked.empty()) << "a read-only scan is not asked about";
    EXPECT_EQ(h.counters().tool_calls, 1u);
}

TEST(ScanBlastRadius, PathChoosesTheScanRootInsideTheWorkspace) {
    Coupled h;
    auto scanned = [&](json::Json a) {
        auto report = json::parse(h.run("scan_blast_radius", a));
        // -1 stands for an answer that is not JSON, such as a refusal, so it can match none of the
        // expected counts.
        return report ? (*report)["scanned_files_count"].get<int>() : -1;
    };
    EXPECT_EQ(scanned(json::Json::object()), 6);
    EXPECT_EQ(scanned(args({{"path", " . "}})), 6);
    EXPECT_EQ(scanned(args({{"path", "app"}})), 5);
    EXPECT_EQ(scanned(args({{"path", "src/lib.rb"}})), 1) << "a file scans the folder that holds it";
    const std::string refused = h.run("scan_blast_radius", args({{"path", "../elsewhere"}}));
    EXPECT_FALSE(json::parse(refused).has_value()) << refused;
    EXPECT_TRUE(refused.starts_with("Security Block")) << refused;
}

TEST(ScanBlastRadius, AStoppedCallReturnsWithoutEntries) {
    Coupled h;
    std::stop_source stop;
    // Stopping before the run makes the outcome independent of timing; the answer must still be a
    // well-formed report.
    stop.request_stop();
    h.ctx.stop = stop.get_token();
    auto report = json::parse(h.run("scan_blast_radius", args({{"symbol", "do_work"}})));
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE((*report)["reports"].empty());
}

// The leading newline lets the note follow the tool's own message directly. The count of 6
// includes the defining file, while the caller list leaves it out.
constexpr const char* kDoWorkNote =
    "\n[BLAST GUARD] Downstream callers impacted by `src/lib.rb`: [HIGH] `do_work` (6 files; callers: app/c0.rb, "
    "app/c1.rb, app/c2.rb, app/c3.rb, app/c4.rb)";

TEST(BlastGuardNote, EditsOfAWidelyUsedSymbolNameItsCallers) {
    Coupled h;
    // The patch touches only the body line, not the name, yet the change is charged to `do_work`
    // because that line lies inside it.
    EXPECT_EQ(h.run("apply_patch", args({{"path", "src/lib.rb"}, {"original", "  1\n"}, {"replacement", "  2\n"}})),
              std::string("patch applied successfully: src/lib.rb (+1 lines, -1 lines)") + kDoWorkNote);
    EXPECT_EQ(h.run("write_file", args({{"path", "src/lib.rb"}, {"content", "def do_work\n  3\nend\n"}})),
              std::string("file written successfully: src/lib.rb (3 lines created)") + kDoWorkNote);
    // The note is advice, not a refusal: the edit has reached the disk.
    EXPECT_EQ(h.ws.read("src/lib.rb"), "def do_work\n  3\nend\n");
}

TEST(BlastGuardNote, ChangesOutsideCoupledSymbolsAndNewFilesAddNoNote) {
    Coupled h;
    // `helper` has no callers, so a patch of its one body line stays clear of `do_work` in the
    // same file.
    h.ws.write("src/lib.rb", "def do_work\n  1\nend\n\ndef helper\n  2\nend\n");
    EXPECT_EQ(h.run("apply_patch", args({{"path", "src/lib.rb"}, {"original", "  2\n"}, {"replacement", "  3\n"}})),
              "patch applied successfully: src/lib.rb (+1 lines, -1 lines)");
    // The content defines the widely called `do_work` again, but the path did not exist before, so
    // no note is added.
    EXPECT_EQ(h.run("write_file", args({{"path", "src/other.rb"}, {"content", "def do_work\n  9\nend\n"}})),
              "file written successfully: src/other.rb (3 lines created)");
}

}  // namespace
}  // namespace brenwick::dispatcher::testing
