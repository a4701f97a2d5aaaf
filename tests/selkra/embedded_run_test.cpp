/*
 * Tests the entry point that runs an embedded script, together with the policy applied before it
 * starts. A script is normalised and scanned for forbidden imports and calls, the environment
 * switches can withdraw network access that the limits grant, and only then are statements
 * executed. The result is a VmRunOutcome whose stderr text gives the reason for a failure, be it a
 * refusal, a script error, the time limit or a stop request.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "selkra/embedded.hpp"
#include "selkra/embedded_run.hpp"
#include "selkra/offline.hpp"
#include "support.hpp"

namespace brenwick::selkra {
namespace {

using selkra_test::ScopedEnv;
using selkra_test::bounded;

VmRunLimits limits(bool fs, bool net) {
    VmRunLimits l;
    l.allow_fs = fs;
    l.allow_net = net;
    return l;
}

// The source is normalised first, as it is for execution, and both permissions are denied unless a
// case grants them.
std::optional<std::string> scan(std::string_view script, bool fs = false, bool net = false) {
    return scan_script_policy(normalize_script_source(script), limits(fs, net));
}

TEST(ScriptPolicy, RefusalTexts) {
    struct Case {
        std::string script;
        bool fs, net;
        std::optional<std::string> text;
    };
    // A module is named by its first part, whether ::, a dot or a slash follows. A call is
    // recognised even with a space or line break before its parenthesis, but the name must match
    // as a whole word, so myfetch(1) passes. In the case that checks order, the import is reported
    // although the forbidden call stands on an earlier line.
    const Case cases[] = {
        {"use fs::read", false, true, "Security violation: filesystem module 'use fs' denied (allow_fs=false)"},
        {"use os.path;", false, true, "Security violation: filesystem module 'use os' denied (allow_fs=false)"},
        {"use socket/raw", true, false,
         "Security violation: network module 'use socket' denied (allow_net=false or air-gapped mode)"},
        {"x = read_file (\"a\")", false, true,
         "Security violation: filesystem call 'read_file' denied (allow_fs=false)"},
        {"y = http_get\n(\"u\")", true, false,
         "Security violation: network call 'http_get' denied (allow_net=false or air-gapped mode)"},
        // Every import is checked before any call.
        {"fs_write(1)\nuse http", false, false,
         "Security violation: network module 'use http' denied (allow_net=false or air-gapped mode)"},
        // A forbidden call in a branch that never runs still refuses.
        {"if false {\nremove_file(\"x\")\n}", false, false,
         "Security violation: filesystem call 'remove_file' denied (allow_fs=false)"},
        // Names inside strings and comments, or not followed by "(", are not calls.
        {"s = \"fs_read(x)\" # curl(y)\nt = 'fetch(z)' // connect(w)\nfs_read = 1", false, false, std::nullopt},
        {"use std\nmyfetch(1)", false, false, std::nullopt},
        {"use fs\nfs_read(1)\ncurl(2)", true, true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.script, c.fs, c.net), c.text) << c.script;
}

TEST(ScriptPolicy, OfflineSwitches) {
    // Held unset throughout the loop, so that BRENWICK_OFFLINE alone decides each case.
    ScopedEnv air("BRENWICK_AIR_GAPPED", std::nullopt);
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {{" Yes ", true}, {"1", true}, {"TRUE", true}, {"on", true},
                          {"0", false},    {"no", false}, {"", false},    {std::nullopt, false}};
    for (const auto& c : cases) {
        ScopedEnv offline("BRENWICK_OFFLINE", c.value);
        EXPECT_EQ(env_flag_enabled("BRENWICK_OFFLINE"), c.on) << c.value.value_or("<unset>");
        VmRunLimits in = limits(true, true);
        // An arbitrary value that shows the other limits are carried over unchanged: only
        // allow_net may differ in the result.
        in.max_instr = 7;
        VmRunLimits out = network_policy_limits(in);
        EXPECT_EQ(out.allow_net, !c.on);
        EXPECT_TRUE(out.allow_fs);
        EXPECT_EQ(out.max_instr, 7u);
        // The limits passed in allow the network, so a refusal here proves that the run applies
        // the switches itself and does not rely on its caller to do so.
        VmRunOutcome o = run_embedded_vm_script("use http", limits(false, true));
        EXPECT_EQ(o.success, !c.on);
        if (c.on) {
            EXPECT_EQ(o.stderr_text,
                      "Security violation: network module 'use http' denied (allow_net=false or air-gapped mode)");
        }
    }
    // The roles are now reversed: either switch is enough by itself to withdraw the network.
    ScopedEnv off("BRENWICK_OFFLINE", std::nullopt);
    ScopedEnv gapped("BRENWICK_AIR_GAPPED", "yes");
    EXPECT_FALSE(network_policy_limits(limits(false, true)).allow_net);
}

TEST(EmbeddedRun, OutcomeRecord) {
    ScopedEnv air("BRENWICK_AIR_GAPPED", std::nullopt);
    ScopedEnv off("BRENWICK_OFFLINE", std::nullopt);
    VmRunOutcome ok = run_embedded_vm_script("print(\"a\")\nprint(1 + 1)", limits(false, false));
    EXPECT_EQ(ok.engine, kEngineEmbedded);
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.stdout_text, "a\n2");
    EXPECT_EQ(ok.stderr_text, "");

    VmRunOutcome refused = run_embedded_vm_script("print(1)\nfs_read(\"x\")", limits(false, false));
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.exit_code, 1);
    // The scan covers the whole script before the first statement runs, so even the print ahead of
    // the forbidden call leaves no output.
    EXPECT_EQ(refused.stdout_text, "");  // nothing ran
    EXPECT_EQ(refused.stderr_text, "Security violation: filesystem call 'fs_read' denied (allow_fs=false)");

    // An error met while running differs from a refusal: output printed before it is kept, and
    // stderr holds the evaluator's message as it stands.
    VmRunOutcome failed = run_embedded_vm_script("print(1)\nx = 1 / 0", limits(false, false));
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.stdout_text, "1");
    EXPECT_EQ(failed.stderr_text, "Division by zero");
}

// A clock that moves one second each time it is read.
RunWatch::Clock ticking_clock() {
    // The returned lambda outlives this function and its call operator is const, so the moving
    // time has to live behind a shared pointer. Copies of the clock then share one time.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    return [now] { return *now += std::chrono::seconds(1); };
}

// A huge instruction budget must not hold the caller for ever: the run's time
// limit and the caller's stop token end it.
TEST(EmbeddedRun, TimeLimitAndStop) {
    VmRunLimits l = limits(false, false);
    // Too large to be used up during a test, which leaves the clock or the stop token to end the
    // loop.
    l.max_instr = 1'000'000'000'000'000;
    l.max_time = 3;
    EXPECT_EQ(bounded([&] { return run_embedded_vm_script("while true {}", l, {}, ticking_clock()).stderr_text; }),
              "Selkra embedded VM time limit exceeded (3s)");

    // The token is already stopped when the run begins. No test clock is passed this time, and
    // with max_time still 3 a missed stop would show up as the time limit message.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(bounded([&] { return run_embedded_vm_script("while true {}", l, stop.get_token()).stderr_text; }),
              "Selkra embedded VM run interrupted");
}

}  // namespace
}  // namespace brenwick::selkra
