#include "prune/prune.hpp"

#include <gtest/gtest.h>

#include "support/trace_fixtures.hpp"
#include "util/text.hpp"

namespace brenwick::prune {
namespace {

PruneOptions no_cap() { return PruneOptions{0, true, false}; }

std::string lines_of(std::initializer_list<std::string> lines) { return text::join(lines, "\n") + "\n"; }

TEST(Prune, EmptyInput) {
    auto s = prune_output("", PruneOptions{});
    EXPECT_EQ(s.pruned_output, "");
    EXPECT_EQ(s.framework_summary, "0 frames (lossless)");
    EXPECT_EQ(s.input_lines, 0u);
    EXPECT_EQ(format_prune_summary(s), "[brenwick prune: 0 -> 0 lines \u00b7 -0.0% \u00b7 ~0 tokens saved]");
}

TEST(Prune, FoldsNoiseIntoMarkers) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {lines_of({"Compiling a", "Compiling b"}), "Compiling a\nCompiling b"},
        {lines_of({"Compiling a", "Compiling b", "  Downloaded c", "warning: x"}),
         "[pruned 3 build/compile progress lines]\nwarning: x"},
        {lines_of({"Compiling a", "Finished x", "Compiling b", "Compiling c"}),
         "Compiling a\nFinished x\nCompiling b\nCompiling c"},
        {lines_of({"test a ... ok", "test b ... ok", "test c ... ok"}), "test a ... ok\ntest b ... ok\ntest c ... ok"},
        {lines_of({"test a ... ok", "test b ... ok", "test c ... ok", "test d ... ignored", "test e ... FAILED"}),
         "[...4 passing test lines omitted...]\ntest e ... FAILED"},
        {lines_of({"x", "x"}), "x\nx"},
        {lines_of({"x", "x", "x", "y"}), "x\n[...repeated 2 more times...]\ny"},
        {lines_of({"", "", "a", "", " ", "\t", "b", "", ""}), "a\n\nb"},
        {"progress 10%\rprogress 100%\r\nnext\r\n", "progress 100%\nnext"},
        {"\x1b[31merror: boom\x1b[0m\n", "error: boom"},
        // A failure line is never folded into a run of passing tests.
        {lines_of({"test a ... ok", "test b ... ok", "test c ... ok", "test d panicked at x ... ok", "test e ... ok"}),
         "test a ... ok\ntest b ... ok\ntest c ... ok\ntest d panicked at x ... ok\ntest e ... ok"},
        {lines_of({"=== RUN   TestA", "--- PASS: TestA (0.00s)", "=== RUN   TestB", "--- FAIL: TestB (0.00s)"}),
         "--- PASS: TestA (0.00s)\n=== RUN   TestB\n--- FAIL: TestB (0.00s)"},
    };
    for (const auto& c : cases) EXPECT_EQ(prune_output(c.in, no_cap()).pruned_output, c.out) << c.in;
}

TEST(Prune, CountsAndKeepAnsi) {
    auto s = prune_output(lines_of({"\x1b[32mtest a ... ok\x1b[0m", "test b ... ok", "test c ... ok", "test d ... ok",
                                    "\x1b[31merror: boom\x1b[0m", "dup", "dup", "dup"}),
                          PruneOptions{0, true, true});
    EXPECT_EQ(s.pruned_output,
              "[...4 passing test lines omitted...]\n\x1b[31merror: boom\x1b[0m\ndup\n[...repeated 2 more times...]");
    EXPECT_EQ(s.passing_tests_collapsed, 4u);
    EXPECT_EQ(s.duplicate_lines_collapsed, 2u);
    EXPECT_EQ(s.input_lines, 8u);
    EXPECT_EQ(s.output_lines, 4u);
    EXPECT_EQ(s.lines_pruned, 4u);
    EXPECT_EQ(s.estimated_tokens_before, (s.input_bytes + 3) / 4);
}

TEST(Prune, LineCapKeepsTheFailureInView) {
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) ten.push_back("line " + std::to_string(i));
    EXPECT_EQ(prune_output(text::join(ten, "\n"), PruneOptions{3, false, false}).pruned_output, "line 7\nline 8\nline 9");

    std::vector<std::string> long_out;
    for (int i = 0; i < 400; ++i) long_out.push_back("step " + std::to_string(i));
    long_out[200] = "thread 'main' panicked at src/lib.rs:2:5";
    auto s = prune_output(text::join(long_out, "\n"), PruneOptions{150, false, false});
    auto out = text::split(s.pruned_output, '\n');
    ASSERT_EQ(out.size(), 150u);
    EXPECT_EQ(out[29], "step 29");
    EXPECT_EQ(out[30], "[...168 lines pruned by brenwick prune...]");
    EXPECT_EQ(out[31], "step 198");
    EXPECT_EQ(out[33], long_out[200]);
    EXPECT_EQ(out[89], "[...84 lines pruned by brenwick prune...]");
    EXPECT_EQ(out.back(), "step 399");

    long_out[200] = "step 200";
    long_out[10] = "error: early";
    auto two = text::split(prune_output(text::join(long_out, "\n"), PruneOptions{150, false, false}).pruned_output, '\n');
    ASSERT_EQ(two.size(), 150u);
    EXPECT_EQ(two[50], "[...251 lines pruned by brenwick prune...]");
    EXPECT_EQ(two[51], "step 301");
}

TEST(Prune, RealOutputsKeepTheFailure) {
    struct Case {
        const char* fixture;
        const char* must_keep;
    };
    const Case cases[] = {
        {"pytest_verbose.txt", "src/calc.py:2: ZeroDivisionError"},
        {"cargo_test.txt", "panicked at src/lib.rs:2:5:"},
        {"go_test.txt", "@WS@/mathy.go:4"},
        {"node_test.txt", "not ok 2 - missing items"},
    };
    for (const auto& c : cases) {
        auto s = prune_output(testing::read_trace_fixture(c.fixture), PruneOptions{});
        EXPECT_NE(s.pruned_output.find(c.must_keep), std::string::npos) << c.fixture << "\n" << s.pruned_output;
        EXPECT_LT(s.output_bytes, s.input_bytes) << c.fixture;
    }
    auto go = prune_output(testing::read_trace_fixture("go_test.txt"), PruneOptions{});
    EXPECT_EQ(go.pruned_output.rfind("[brenwick prune: dropped 5 frames (usr/lib: 5)]\n", 0), 0u) << go.pruned_output;
    auto rust = prune_output(testing::read_trace_fixture("cargo_test.txt"), PruneOptions{});
    EXPECT_EQ(rust.pruned_output.find("/rustc/"), std::string::npos);
}

TEST(Prune, SummaryAndJson) {
    PruneStats s;
    s.input_lines = 200;
    s.output_lines = 150;
    s.reduction_pct = 12.25;
    s.estimated_tokens_before = 100;
    s.estimated_tokens_after = 120;
    EXPECT_EQ(format_prune_summary(s), "[brenwick prune: 200 -> 150 lines \u00b7 -12.2% \u00b7 ~0 tokens saved]");
    s.secrets_redacted = 2;
    s.framework_frames_dropped = 3;
    EXPECT_EQ(format_prune_summary(s),
              "[brenwick prune: 200 -> 150 lines \u00b7 -12.2% \u00b7 ~0 tokens saved \u00b7 3 fw frames dropped \u00b7 2 "
              "secret(s) redacted]");
    auto stats = prune_output("ok\napi_key = \"sk-abcdefghijklmnopqrstuvwxyz0123456789\"\n", PruneOptions{});
    EXPECT_EQ(stats.secrets_redacted, 1u);
    EXPECT_EQ(stats.pruned_output.find("sk-abcdefghijklmnop"), std::string::npos);
    std::string json = prune_stats_json(prune_output("a\nb\n", PruneOptions{}));
    EXPECT_EQ(json,
              "{\n  \"pruned_output\": \"a\\nb\",\n  \"input_lines\": 2,\n  \"output_lines\": 2,\n  \"lines_pruned\": 0,\n"
              "  \"framework_frames_dropped\": 0,\n  \"framework_summary\": \"0 frames (lossless)\",\n"
              "  \"build_lines_collapsed\": 0,\n  \"passing_tests_collapsed\": 0,\n  \"duplicate_lines_collapsed\": 0,\n"
              "  \"secrets_redacted\": 0,\n  \"input_bytes\": 4,\n  \"output_bytes\": 3,\n"
              "  \"estimated_tokens_before\": 1,\n  \"estimated_tokens_after\": 1,\n  \"reduction_pct\": 25.0\n}");
}

}  // namespace
}  // namespace brenwick::prune
