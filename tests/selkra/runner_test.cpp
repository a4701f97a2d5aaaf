#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "selkra/runner.hpp"
#include "support.hpp"

namespace brenwick::selkra {
namespace {

using selkra_test::ScopedEnv;
using selkra_test::TempDir;
namespace stdfs = std::filesystem;

// A machine without Selkra installed, scratch folders in a private TMPDIR,
// and the offline switches off. `install()` puts the stand-in compiler and VM
// outside the workspace and names them through the environment.
class Runner : public ::testing::Test {
protected:
    TempDir home, bin, tmp, tools, ws;
    ScopedEnv vm_env{"BRENWICK_SKVM_PATH", std::nullopt};
    ScopedEnv skc_env{"BRENWICK_SKC_PATH", std::nullopt};
    ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv path_env{"PATH", bin.path().string()};
    ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
    ScopedEnv air{"BRENWICK_AIR_GAPPED", std::nullopt};
    ScopedEnv offline{"BRENWICK_OFFLINE", std::nullopt};
    ScopedEnv mode{"SELKRA_STAND_IN_MODE", std::nullopt};

    // Either tool can be left out to test a half install. Call it once for each tool in a test:
    // `create_symlink` throws when the link is already there.
    void install(bool vm = true, bool compiler = true) {
        if (vm) {
            stdfs::create_symlink(SELKRA_STAND_IN, tools.path() / "skvm");
            ::setenv("BRENWICK_SKVM_PATH", (tools.path() / "skvm").c_str(), 1);
        }
        if (compiler) {
            stdfs::create_symlink(SELKRA_STAND_IN, tools.path() / "skc");
            ::setenv("BRENWICK_SKC_PATH", (tools.path() / "skc").c_str(), 1);
        }
    }
    static void stand_in(const char* m) { ::setenv("SELKRA_STAND_IN_MODE", m, 1); }

    // TMPDIR points at `tmp` for the whole test, so a script folder that was not removed shows up
    // here.
    bool scratch_left() const { return !stdfs::is_empty(tmp.path()); }

    VmRunLimits limits(bool fs = false, bool net = false) const {
        VmRunLimits l;
        l.allow_fs = fs;
        l.allow_net = net;
        return l;
    }
};

TEST_F(Runner, FileErrors) {
    auto dir = run_selkra_file(limits(), ws.path(), ws.path());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "Selkra file not found: " + ws.path().string());
    stdfs::create_symlink(ws.path() / "nowhere", ws.path() / "dangling.sk");
    auto dangling = run_selkra_file(limits(), ws.path() / "dangling.sk", ws.path());
    ASSERT_FALSE(dangling);
    EXPECT_TRUE(dangling.error().message().starts_with("Selkra file not found: "));
    // The byte 0xFF cannot occur in UTF-8, so a source file holding it is refused when read and is
    // not run with the byte replaced.
    const auto bad = ws.write("bad.sk", "print(\"\xff\")");
    auto invalid = run_selkra_file(limits(), bad, ws.path());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(),
              "Failed to read Selkra source file " + bad.string() + ": stream did not contain valid UTF-8");
}

TEST_F(Runner, CompiledFilesWithTheMagicRunInProcess) {
    install();
    for (const char* name : {"p.skb", "p.skc"}) {
        // An external VM is installed, yet the magic at the start of the file sends it to the
        // embedded engine, under either extension.
        auto r = run_selkra_file(limits(), ws.write(name, selkra_test::push_42_module()), ws.path());
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->engine, kEngineEmbedded) << name;
        EXPECT_TRUE(r->stdout_text.find("stack_top=Some(42)") != std::string::npos);
    }
    // A refused compiled file never runs anywhere.
    std::string vfs("SKB\x01" "\x40\x00\x00\x00\x00", 9);
    auto refused = run_selkra_file(limits(), ws.write("vfs.skc", vfs), ws.path());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->engine, kEnginePolicyGuard);
    EXPECT_EQ(refused->exit_code, 1);
    EXPECT_EQ(refused->stderr_text, "Security violation: VFS bytecode opcode VfsRead denied (allow_fs=false)");
    EXPECT_EQ(refused->elapsed_ms, 0u);
}

TEST_F(Runner, CompiledFileWithoutMagicAndWithoutVm) {
    auto r = run_selkra_file(limits(), ws.write("x.skc", "not bytecode"), ws.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->engine, kEngineEmbedded);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->stderr_text, "Invalid Selkra magic binary header");
    // The extension is case-sensitive: an upper-case one is a source file.
    auto upper = run_selkra_file(limits(), ws.write("y.SKC", "print(7)"), ws.path());
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->stdout_text, "7");
}

TEST_F(Runner, ExternalVmCommandLine) {
    install();
    ::setenv("BRENWICK_OFFLINE", "1", 1);
    const auto file = ws.write("x.skc", "raw compiled\n");
    // Both permissions are granted here, so the missing --allow-net below comes from the offline
    // switch alone. The three numbers differ so that a value under the wrong flag would show.
    VmRunLimits l = limits(true, true);
    l.max_instr = 123;
    l.max_mem = 456;
    l.max_time = 7;
    auto r = run_selkra_file(l, file, ws.path());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->engine, kEngineVm);
    EXPECT_TRUE(r->success);
    // Offline: no --allow-net, and the flags come before the file.
    EXPECT_EQ(r->stdout_text, "cwd=" + stdfs::canonical(ws.path()).string() +
                                  "\narg=--max-instr\narg=123\narg=--max-mem\narg=456\narg=--max-time\narg=7"
                                  "\narg=--allow-fs\narg=" +
                                  file.string() + "\nfile-first-line=raw compiled\n");
}

TEST_F(Runner, ExternalVmResults) {
    install();
    const auto file = ws.write("x.skc", "raw");
    stand_in("vm-exit3");
    auto failed = run_selkra_file(limits(), file, ws.path());
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->exit_code, 3);
    EXPECT_EQ(failed->stderr_text, "script failed\n");

    stand_in("vm-bad-utf8");
    auto lossy = run_selkra_file(limits(), file, ws.path());
    ASSERT_TRUE(lossy);
    // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split because
    // `b` is a hex digit and would be read as part of the last escape.
    EXPECT_EQ(lossy->stdout_text, "a\xEF\xBF\xBD" "b");

    stand_in("vm-sleep");
    VmRunLimits quick = limits();
    quick.max_time = 0;  // waited one second more
    auto slow = run_selkra_file(quick, file, ws.path());
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message(), "Selkra VM (skvm) timed out after 1s and was killed by OS watchdog");

    ::setenv("BRENWICK_SKVM_PATH", (ws.path() / "missing-vm").c_str(), 1);
    // The variable now names no file and this link is left dangling; with the HOME and PATH
    // folders empty too, there is no VM to find.
    stdfs::remove(tools.path() / "skvm");
    stdfs::create_symlink(ws.path() / "gone", tools.path() / "skvm");
    auto none = run_selkra_file(limits(), file, ws.path());
    ASSERT_TRUE(none);  // no VM: the bytecode VM judges the file
    EXPECT_EQ(none->engine, kEngineEmbedded);
}

TEST_F(Runner, VmThatCannotStart) {
    // A regular file is enough to be found; the missing execute bit matters when the VM is
    // started. That failure is an error, with no fall back to the embedded engine.
    const auto not_exec = tools.write("skvm", "plain text, no execute bit");
    ::setenv("BRENWICK_SKVM_PATH", not_exec.c_str(), 1);
    auto r = run_selkra_file(limits(), ws.write("x.skc", "raw"), ws.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to execute Selkra VM (skvm): Permission denied (os error 13)");
}

TEST_F(Runner, CodeCompiledAndRunExternally) {
    install();
    auto r = run_selkra_code(limits(), "x = 1; print(x)", ws.path());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->engine, kEngineVm);
    EXPECT_NE(r->stdout_text.find("file-first-line=COMPILED"), std::string::npos) << r->stdout_text;
    EXPECT_NE(r->stdout_text.find("/script.skc\n"), std::string::npos);
    EXPECT_FALSE(scratch_left());

    stand_in("compile-fail-stdout");
    // The embedded interpreter can run a plain `print`, but once both tools are found the
    // compiler's refusal is final.
    auto rejected = run_selkra_code(limits(), "print(1)", ws.path());
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message(), "Selkra compiler (skc) failed: line 1: unexpected token");
    EXPECT_FALSE(scratch_left());

    stand_in("compile-no-output");
    // An exit status of 0 does not make this compile a success. There is no compiler text to
    // quote, so the message is built from the status.
    auto silent = run_selkra_code(limits(), "print(1)", ws.path());
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(),
              "Selkra compiler (skc) failed: exited with status 0 (resource limit or signal termination)");
    EXPECT_FALSE(scratch_left());
}

TEST_F(Runner, CodeFallsBackToTheEmbeddedInterpreter) {
    install(true, false);  // a VM but no compiler
    // Source needs both tools: without a compiler the VM is left aside and the text is interpreted
    // here, so 40 + 2 prints 42.
    auto r = run_selkra_code(limits(), "print 40 + 2", ws.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->engine, kEngineEmbedded);
    EXPECT_EQ(r->stdout_text, "42");

    auto refused = run_selkra_code(limits(), "use net", ws.path());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->engine, kEnginePolicyGuard);
    EXPECT_EQ(refused->stderr_text,
              "Security violation: network module 'use net' denied (allow_net=false or air-gapped mode)");
}

TEST_F(Runner, InterruptedRunLeavesNothingBehind) {
    install();
    stand_in("compile-hang");
    std::stop_source stop;
    // The stop comes from a second thread 300 ms in. `stop` is declared first so that it outlives
    // the thread, which `jthread` joins at the end of the test.
    std::jthread trigger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    auto r = run_selkra_code(limits(), "print(1)", ws.path(), stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
    EXPECT_FALSE(scratch_left());
}

}  // namespace
}  // namespace brenwick::selkra
