#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/run_brenwick.hpp"
#include "support/trace_fixtures.hpp"

namespace brenwick::testing {
namespace {

// Runs a shell pipeline in the sandbox's workspace with the sandbox's HOME;
// "$BW" names the built binary.
platform::CaptureResult pipeline(const Sandbox& box, const std::string& script) {
    platform::SpawnOptions opts;
    opts.argv = platform::shell_argv(script);
    opts.cwd = box.workspace();
    opts.env = {{"HOME", box.home().string()},
                {"BRENWICK_STATE_DIR", (box.home() / "state").string()},
                {"BW", BRENWICK_EXE},
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    opts.std_out = platform::Stdio::pipe();
    opts.std_err = platform::Stdio::pipe();
    platform::CaptureOptions cap;
    cap.deadline = platform::deadline_after(std::chrono::seconds(300));
    return platform::run_capture(opts, cap).value();
}

TEST(PruneCommand, FiltersARealPytestRun) {
    Sandbox box;
    std::filesystem::remove(box.workspace());
    copy_trace_project("py", box.workspace());
    auto r = pipeline(box,
                      "printf 'token: ghp_abcdefghijklmnopqrstuvwxyz0123456789\\n' > secret.txt; "
                      "{ cat secret.txt; /usr/bin/python3 -m pytest -v -p no:cacheprovider; } 2>&1 | \"$BW\" prune --stats");
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("src/calc.py:2: ZeroDivisionError"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("ghp_abcdefghijklmnop"), std::string::npos);
    EXPECT_EQ(r.stderr_text.rfind("[brenwick prune: ", 0), 0u) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find(" secret(s) redacted]\n"), std::string::npos) << r.stderr_text;

    auto json = run_brenwick(box, {"prune", "--json", "--stats"}, {}, std::string("a\nb\n"));
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(json.stdout_text.rfind("{\n  \"pruned_output\": \"a\\nb\",\n", 0), 0u) << json.stdout_text;
    EXPECT_EQ(json.stdout_text.back(), '\n');
    EXPECT_EQ(json.stderr_text, "");

    auto empty = run_brenwick(box, {"prune", "--stats"}, {}, std::string());
    EXPECT_EQ(empty.stdout_text, "");
    EXPECT_EQ(empty.stderr_text, "[brenwick prune: 0 -> 0 lines \u00b7 -0.0% \u00b7 ~0 tokens saved]\n");
}

TEST(PruneCommand, ClosedOutputPipeEndsQuietlyAndInputPastTheCapIsDrained) {
    Sandbox box;
    // A reader that leaves after one line: prune still succeeds and says nothing.
    auto early = pipeline(box, "seq 1 200000 | \"$BW\" prune -n 0 | head -n 1; echo \"status=${PIPESTATUS[1]}\"");
    EXPECT_EQ(early.stdout_text, "1\nstatus=0\n");
    EXPECT_EQ(early.stderr_text, "");
    // 65 MiB in: the producer must see its whole output read (status 0, no SIGPIPE).
    auto big = pipeline(box,
                        "head -c 68157440 /dev/zero | tr '\\0' 'x' | fold -w 1023 | \"$BW\" prune -n 5 --no-redact > out.txt; "
                        "echo \"${PIPESTATUS[*]}\"; tail -n 1 out.txt");
    EXPECT_EQ(big.stdout_text,
              "0 0 0 0\n[brenwick prune: input truncated after 67108864 bytes; the rest was read and dropped]\n")
        << big.stderr_text;
}

}  // namespace
}  // namespace brenwick::testing
