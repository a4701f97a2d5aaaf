#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "platform/process.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {
namespace {

// A shell script in the sandbox's workspace; "$BW" is the built binary, which
// is not on PATH (the hook must reach it by its absolute path).
platform::CaptureResult sh(const Sandbox& box, const std::string& script) {
    platform::SpawnOptions opts;
    opts.argv = platform::shell_argv("set -e\n" + script);
    opts.cwd = box.workspace();
    opts.env = {{"HOME", box.home().string()},
                {"BRENWICK_STATE_DIR", (box.home() / "state").string()},
                {"XDG_CONFIG_HOME", (box.home() / "config").string()},
                {"PATH", "/usr/bin:/bin"},
                {"NO_COLOR", "1"},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"BW", BRENWICK_EXE},
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    opts.std_out = platform::Stdio::pipe();
    opts.std_err = platform::Stdio::pipe();
    platform::CaptureOptions cap;
    cap.deadline = platform::deadline_after(std::chrono::seconds(120));
    return platform::run_capture(opts, cap).value();
}

constexpr const char* kRepo =
    "git init -q -b main\n"
    "git config user.email t@example.invalid\ngit config user.name T\ngit config commit.gpgsign false\n"
    "printf 'pub fn one() -> u8 { 1 }\\n' > lib.rs\nprintf '\\000\\001' > logo.bin\n"
    "git add -A\ngit commit -q -m init\n";

TEST(GuardCommand, InstalledHookBlocksATokenAndLetsACleanChangeThrough) {
    Sandbox box;
    auto install = sh(box, std::string(kRepo) + "\"$BW\" guard --install");
    ASSERT_EQ(install.exit_code, 0) << install.stderr_text;
    EXPECT_NE(install.stdout_text.find("Pre-commit hook (created) -> "), std::string::npos) << install.stdout_text;

    auto blocked = sh(box,
                      "printf 'pub const T: &str = \"ghp_abcdefghijklmnopqrstuvwxyz0123456789\";\\n' >> lib.rs\n"
                      "git add lib.rs\nif git commit -q -m leak; then echo COMMITTED; fi\n"
                      "git log --oneline | wc -l");
    EXPECT_EQ(blocked.stdout_text.find("COMMITTED"), std::string::npos) << blocked.stdout_text;
    // git hands a hook's standard output to its own standard error.
    const std::string& hook_out = blocked.stderr_text;
    EXPECT_NE(hook_out.find("[GUARD · COMMIT BLOCKED]"), std::string::npos) << hook_out;
    EXPECT_NE(hook_out.find("GitHub personal/OAuth access token detected in diff"), std::string::npos);
    EXPECT_EQ(hook_out.find("ghp_abcdef"), std::string::npos) << "the token must be masked";
    EXPECT_TRUE(blocked.stdout_text.ends_with("1\n")) << blocked.stdout_text;

    auto json = sh(box, "\"$BW\" guard --json || echo \"status=$?\"");
    auto doc = nlohmann::json::parse(json.stdout_text.substr(0, json.stdout_text.rfind("status=")));
    EXPECT_EQ(doc["findings"][0]["category"], "secret_leak");
    EXPECT_NE(json.stdout_text.find("status=1"), std::string::npos);

    // A clean change, a rename and a binary edit commit through the hook.
    auto clean = sh(box,
                    "git checkout -q -- . 2>/dev/null || true\ngit reset -q --hard\n"
                    "printf 'pub fn two() -> u8 { 2 }\\n' >> lib.rs\ngit mv lib.rs core.rs\n"
                    "printf '\\000\\002' > logo.bin\ngit add -A\ngit commit -q -m clean\ngit log --oneline | wc -l");
    EXPECT_EQ(clean.exit_code, 0) << clean.stdout_text << clean.stderr_text;
    EXPECT_TRUE(clean.stdout_text.ends_with("2\n")) << clean.stdout_text;
    EXPECT_NE(clean.stderr_text.find("PRE-COMMIT GATE PASSED"), std::string::npos) << clean.stderr_text;

    auto again = sh(box, "\"$BW\" guard --install --json");
    ASSERT_EQ(again.exit_code, 0) << again.stderr_text;
    auto result = nlohmann::json::parse(again.stdout_text);
    EXPECT_EQ(result["status"], "already_installed");
    EXPECT_TRUE(std::string(result["hook_path"]).ends_with("/.git/hooks/pre-commit"));
}

// A change that deletes the failing check of a Go, node, JUnit or in-file
// Rust test: `guard --strict` blocks it and `audit` lists it, each file by
// name, as it does for pytest.
TEST(GuardCommand, StrippedAssertionsAreReportedInEveryEcosystem) {
    struct File {
        const char* path;
        const char* committed;
        const char* changed;
    };
    const File files[] = {
        {"calc_test.go",
         "package calc\n\nimport \"testing\"\n\nfunc TestClamp(t *testing.T) {\n"
         "\tif got := Clamp(10, 5); got >= 6 {\n\t\tt.Errorf(\"got %d\", got)\n\t}\n}\n",
         "package calc\n\nimport \"testing\"\n\nfunc TestClamp(t *testing.T) {\n\t_ = Clamp(10, 5)\n}\n"},
        {"test/calc.test.js", "test('clamp', () => {\n  assert.strictEqual(clamp(10, 5), 5);\n});\n",
         "test('clamp', () => {\n  clamp(10, 5);\n});\n"},
        {"src/test/java/CalcTest.java", "class CalcTest {\n  @Test void clamps() { assertEquals(5, clamp(10, 5)); }\n}\n",
         "class CalcTest {\n  @Test void clamps() { clamp(10, 5); }\n}\n"},
        {"src/lib.rs",
         "pub fn clamp(hi: i32) -> i32 {\n    hi + 1\n}\n\n#[cfg(test)]\nmod tests {\n    #[test]\n"
         "    fn clamps() {\n        assert_eq!(super::clamp(5), 5);\n    }\n}\n",
         "pub fn clamp(hi: i32) -> i32 {\n    hi + 1\n}\n\n#[cfg(test)]\nmod tests {\n    #[test]\n"
         "    fn clamps() {\n    }\n}\n"},
    };
    Sandbox box;
    auto put = [&](const File& f, const char* text) {
        std::filesystem::create_directories((box.workspace() / f.path).parent_path());
        std::ofstream(box.workspace() / f.path, std::ios::binary) << text;
    };
    for (const File& f : files) put(f, f.committed);
    auto init = sh(box, std::string(kRepo));
    ASSERT_EQ(init.exit_code, 0) << init.stderr_text;
    for (const File& f : files) put(f, f.changed);

    auto guard = sh(box, "\"$BW\" guard --all --strict --json || echo \"status=$?\"");
    EXPECT_NE(guard.stdout_text.find("status=1"), std::string::npos) << guard.stdout_text << guard.stderr_text;
    auto audit = sh(box, "\"$BW\" audit");
    for (const File& f : files) {
        const std::string message = std::string("Assertion stripping in test file '") + f.path + "' (1 -> 0)";
        EXPECT_NE(guard.stdout_text.find(message), std::string::npos) << message << "\n" << guard.stdout_text;
        EXPECT_NE(audit.stdout_text.find(f.path), std::string::npos) << f.path << "\n" << audit.stdout_text;
    }
    EXPECT_NE(audit.stdout_text.find("SENTINEL · INVARIANT VIOLATIONS DETECTED"), std::string::npos) << audit.stdout_text;
}

TEST(GuardCommand, OutsideARepositoryFails) {
    Sandbox box;
    auto r = sh(box, "\"$BW\" guard || echo \"status=$?\"");
    EXPECT_NE(r.stdout_text.find("status=1"), std::string::npos);
    EXPECT_NE(r.stderr_text.find("is not a Git repository (run `git init` or pass `--workspace <repo>`)."),
              std::string::npos)
        << r.stderr_text;
}

}  // namespace
}  // namespace brenwick::testing
