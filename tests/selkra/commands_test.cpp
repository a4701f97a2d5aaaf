#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "selkra/commands.hpp"
#include "support.hpp"
#include "tui/style.hpp"

namespace brenwick::selkra {
namespace {

using selkra_test::ScopedEnv;
using selkra_test::TempDir;
namespace stdfs = std::filesystem;

// No external tools, no offline switches, colour off; /sk output captured.
class SelkraCommands : public ::testing::Test {
protected:
    TempDir home, bin, raw_ws;
    stdfs::path ws = stdfs::canonical(raw_ws.path());
    ScopedEnv vm_env{"BRENWICK_SKVM_PATH", std::nullopt};
    ScopedEnv skc_env{"BRENWICK_SKC_PATH", std::nullopt};
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv path_env{"PATH", bin.path().string()};
    ScopedEnv air{"BRENWICK_AIR_GAPPED", std::nullopt};
    ScopedEnv offline{"BRENWICK_OFFLINE", std::nullopt};
    ScopedEnv backend{"BRENWICK_BACKEND", std::nullopt};

    std::vector<std::string> out, err;
    SkConsole console{[this](std::string_view l) { out.emplace_back(l); },
                      [this](std::string_view l) { err.emplace_back(l); }};

    void SetUp() override { tui::set_color_mode_for_tests(tui::ColorMode{false, false}); }
    void TearDown() override { tui::set_color_mode_for_tests(std::nullopt); }

    std::string tool(const nlohmann::json& args, bool dry_run = false) { return run_selkra_tool(args, ws, dry_run); }
};

TEST_F(SelkraCommands, RunSelkraToolResults) {
    EXPECT_EQ(tool({{"code", "  print 40 + 2  "}}), "exit_code: 0\n42\n");
    EXPECT_EQ(tool({{"code", "print(1)\nassert 1 > 2"}}), "exit_code: 1\n1\nSelkra assertion failed: 1 > 2");
    // The file wins over the code.
    raw_ws.write("s.sk", "print(\"from file\")");
    EXPECT_EQ(tool({{"code", "print(1)"}, {"file_path", "s.sk"}}), "exit_code: 0\nfrom file\n");
    // An instruction budget is taken only as a non-negative integer.
    const std::string gas = "exit_code: 1\n\nSelkra embedded VM gas limit exceeded (1 instructions)";
    EXPECT_EQ(tool({{"code", "x = 1"}, {"max_instr", 1}}), gas);
    for (const nlohmann::json& odd : {nlohmann::json(-1), nlohmann::json(1.5), nlohmann::json("1")})
        EXPECT_EQ(tool({{"code", "x = 1"}, {"max_instr", odd}}), "exit_code: 0\n\n") << odd.dump();
    // Secrets in the output are masked.
    const std::string out = tool({{"code", "print(\"ghp_abcdefghijklmnopqrstuvwxyz0123456789\")"}});
    EXPECT_EQ(out.find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << out;
}

TEST_F(SelkraCommands, RunSelkraToolGates) {
    EXPECT_EQ(tool({{"code", "x = 1"}, {"allow_fs", true}}, true),
              "[DRY-RUN] run_selkra with allow_fs=true allow_net=false was skipped because dry-run mode is enabled.");
    EXPECT_EQ(tool({{"code", "x = 1"}}, true), "exit_code: 0\n\n");
    // Only JSON true grants a permission.
    EXPECT_EQ(tool({{"code", "use fs"}, {"allow_fs", "true"}}),
              "exit_code: 1\n\nSecurity violation: filesystem module 'use fs' denied (allow_fs=false)");
    EXPECT_EQ(tool({{"code", "use fs"}, {"allow_fs", true}}), "exit_code: 0\n\n");
    {
        // A session whose back end is local counts as air-gapped: no network.
        ScopedEnv ollama("BRENWICK_BACKEND", "ollama");
        EXPECT_EQ(tool({{"code", "use http"}, {"allow_net", true}}),
                  "exit_code: 1\n\nSecurity violation: network module 'use http' denied (allow_net=false or "
                  "air-gapped mode)");
    }
    EXPECT_TRUE(tool({{"file_path", "../outside.sk"}}).starts_with("Security Block: "));
    EXPECT_EQ(tool({{"file_path", "missing.sk"}}),
              "error executing selkra: Selkra file not found: " + (ws / "missing.sk").string());
}

TEST_F(SelkraCommands, FallbackFileTexts) {
    const std::string ok = run_selkra_fallback_file(raw_ws.write("ok.sk", "print(5)"), ws);
    EXPECT_TRUE(ok.starts_with("exit_code: 0\n[Brenwick Embedded Selkra VM (")) << ok;
    EXPECT_TRUE(ok.ends_with("ms)]:\n5")) << ok;
    const std::string failed = run_selkra_fallback_file(raw_ws.write("bad.sk", "print(1)\nx = y"), ws);
    EXPECT_TRUE(failed.ends_with("ms)]:\n1\nUndefined variable 'y'")) << failed;
    EXPECT_EQ(run_selkra_fallback_file(ws / "gone.sk", ws),
              "exit_code: 1\n[Brenwick Embedded Selkra VM Error]: Selkra file not found: " + (ws / "gone.sk").string());
}

TEST_F(SelkraCommands, PipedSkRunsTheFifteenByteModule) {
    raw_ws.write("p.skc", selkra_test::push_42_module());
    handle_piped_sk_command("/sk p.skc", ws, console);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "[selkra-embedded] gas=1, invariants=0, stack_top=Some(42), digest=sha450:2354e99732be6b");
    EXPECT_TRUE(err.empty());
}

TEST_F(SelkraCommands, PipedSkForms) {
    handle_piped_sk_command("/sk", ws, console);
    EXPECT_EQ(out, std::vector<std::string>{"Usage: /sk <file.sk | inline expression>"});
    out.clear();
    handle_piped_sk_command("/sk print 40 + 2", ws, console);
    EXPECT_EQ(out, std::vector<std::string>{"42"});
    out.clear();
    handle_piped_sk_command("/sk print(1)\nassert false", ws, console);
    EXPECT_EQ(out, std::vector<std::string>{"1"});
    EXPECT_EQ(err, std::vector<std::string>{"Selkra assertion failed: false"});
    err.clear();
    handle_piped_sk_command("/sk lib/util.sk", ws, console);
    EXPECT_EQ(err, std::vector<std::string>{"  [ERROR] Selkra file not found in workspace: lib/util.sk"});
}

TEST_F(SelkraCommands, InteractiveSk) {
    handle_sk_command("/sk", ws, console);
    EXPECT_EQ(out, (std::vector<std::string>{"  Usage: /sk <file.sk | inline expression>", "  Examples:",
                                             "    /sk contoh/kata.sk", "    /sk print 40 + 2"}));
    out.clear();

    // Quotes are stripped for display only; the sandbox gets the text as typed.
    handle_sk_command("/sk \"print 1\"", ws, console);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "  \u25c6 selkra micro-sandbox");
    EXPECT_EQ(out[1], "    \u21b3 Mode: Gas-Metered Sandbox (Air-Gapped, Zero Shell Side Effects)");
    EXPECT_EQ(out[2], "    \u21b3 Code: print 1");
    EXPECT_TRUE(out[3].starts_with("    \u21b3 \u2714 exit 0 in ")) << out[3];
    EXPECT_TRUE(out[3].ends_with("ms"));
    out.clear();

    // A directory of that name is not a file: the argument runs as code.
    stdfs::create_directory(ws / "somedir");
    handle_sk_command("/sksomedir", ws, console);
    EXPECT_EQ(out[2], "    \u21b3 Code: somedir");
    EXPECT_TRUE(out[3].starts_with("    \u21b3 \u2716 exit 1 in ")) << out[3];
    EXPECT_EQ(err, std::vector<std::string>{"Undefined variable 'somedir'"});
    out.clear();
    err.clear();

    raw_ws.write("hello", "print(\"hi\")");
    handle_sk_command("/sk hello", ws, console);
    EXPECT_EQ(out[2], "    \u21b3 File: " + (ws / "hello").string());
    EXPECT_EQ(out.back(), "hi");
    out.clear();

    handle_sk_command("/sk lib/util.sk", ws, console);
    EXPECT_EQ(out.back(), "    \u21b3 \u2716 Selkra file not found in workspace: lib/util.sk");
}

}  // namespace
}  // namespace brenwick::selkra
