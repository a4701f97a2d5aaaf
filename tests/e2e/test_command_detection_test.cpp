// The project's own test command as `doctor` names it, one small project
// per layout, through the real binary: the layouts whose suite a plain
// reading of the root misses (a venv, poetry, tox, npm and pnpm workspaces,
// go.work, a cargo workspace with a root package, a committed scripts/test,
// CMake with its ignored build folder) and a pytest root whose tests/ folder
// it already runs (`init` proposes the same one command).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/model_turn.hpp"
#include "support/file_text.hpp"
#include "support/run_brenwick.hpp"
#include "util/json.hpp"

using namespace brenwick::testing;
namespace stdfs = std::filesystem;

namespace {

void put(const Sandbox& box, const std::string& rel, const std::string& body, bool executable = false) {
    const stdfs::path p = box.workspace() / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    if (executable) stdfs::permissions(p, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read);
}

void commit_all(const Sandbox& box) {
    const std::string ws = box.workspace().string();
    ASSERT_EQ(std::system(("git -C '" + ws + "' init -q && git -C '" + ws +
                           "' add -A && git -C '" + ws + "' -c user.email=t@t -c user.name=t commit -q -m init")
                              .c_str()),
              0);
}

struct Layout {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string command;
    bool committed = false;
};

// A stand-in poetry on PATH answers its version, as an installed one does.
std::vector<brenwick::platform::EnvOverride> with_bin(const Sandbox& box) {
    return {{"PATH", (box.root / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"}, {"COLUMNS", "400"}};
}

}  // namespace

TEST(TestCommandDetection, DoctorNamesTheProjectsCommandPerLayout) {
    const Layout layouts[] = {
        {"venv", {{"setup.py", ""}, {"tests/test_a.py", ""}, {".venv/bin/pytest", "#!/bin/sh\n"}}, ".venv/bin/pytest"},
        {"poetry",
         {{"pyproject.toml", "[tool.poetry]\nname = \"calc\"\n[tool.poetry.group.dev.dependencies]\npytest = \"^8\"\n"}},
         "poetry run pytest"},
        {"pytest root runs tests/ once",
         {{"pytest.ini", "[pytest]\n"}, {".venv/bin/pytest", "#!/bin/sh\n"}, {"tests/conftest.py", ""},
          {"tests/test_a.py", ""}},
         ".venv/bin/pytest"},
        {"npm workspaces",
         {{"package.json", R"({"private":true,"workspaces":["packages/*"]})"},
          {"packages/a/package.json", R"({"name":"a","scripts":{"test":"node --test"}})"}},
         "npm test --workspaces --if-present"},
        {"pnpm workspace",
         {{"package.json", R"({"private":true})"}, {"pnpm-lock.yaml", ""}, {"pnpm-workspace.yaml", "packages:\n  - 'pkgs/*'\n"}},
         "pnpm -r test"},
        {"go.work",
         {{"go.work", "go 1.19\n\nuse (\n\t./svc/api\n\t./lib\n)\n"}, {"svc/api/go.mod", "module ex/api\n"},
          {"lib/go.mod", "module ex/lib\n"}},
         "go test ./svc/api/... ./lib/..."},
        {"cargo workspace with a root package",
         {{"Cargo.toml", "[package]\nname = \"app\"\nversion = \"0.1.0\"\n\n[workspace]\nmembers = [\"crates/*\"]\n"},
          {"crates/core/Cargo.toml", "[package]\nname = \"core\"\n"}},
         "cargo test --workspace"},
        {"committed scripts/test", {{"scripts/test", "#!/bin/sh\nexec go test ./...\n"}, {"go.mod", "module ex\n"}},
         "./scripts/test", true},
        {"committed run_tests.sh", {{"run_tests.sh", "#!/bin/bash\nmake check\n"}, {"Makefile", "check:\n"}},
         "bash run_tests.sh", true},
        {"cmake", {{"CMakeLists.txt", "project(c C)\nenable_testing()\n"}, {".gitignore", "build/\n"}, {"build/CMakeCache.txt", ""}},
         "cmake -S . -B build && cmake --build build && ctest --test-dir build --output-on-failure"},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        Sandbox box;
        for (const auto& [rel, body] : layout.files) put(box, rel, body, rel == "scripts/test" || rel.ends_with("/pytest"));
        stdfs::create_directories(box.root / "bin");
        std::ofstream(box.root / "bin/poetry") << "#!/bin/sh\necho 'Poetry (version 1.8.3)'\n";
        stdfs::permissions(box.root / "bin/poetry", stdfs::perms::owner_all);
        if (layout.committed) commit_all(box);
        auto env = with_bin(box);
        env.insert(env.end(), kOfflineEnv.begin(), kOfflineEnv.end());
        auto r = run_brenwick(box, {"doctor"}, env);
        const std::string card = unwrapped(r.stdout_text);
        EXPECT_NE(card.find("(auto: " + layout.command + ")"), std::string::npos) << r.stdout_text;
        // init proposes the same one command for AGENTS.md.
        auto init = run_brenwick(box, {"init", "--stdout", "--json"}, env);
        auto doc = brenwick::json::parse(init.stdout_text);
        ASSERT_TRUE(doc) << init.stdout_text << init.stderr_text;
        EXPECT_EQ((*doc)["test_runner"], layout.command);
    }
}

// A script that is not committed is not the project's word for its suite.
TEST(TestCommandDetection, AScriptHeadDoesNotHoldIsNotTheCommand) {
    Sandbox box;
    put(box, "go.mod", "module ex\n");
    commit_all(box);
    put(box, "scripts/test", "#!/bin/sh\nexit 0\n", true);
    auto env = with_bin(box);
    env.insert(env.end(), kOfflineEnv.begin(), kOfflineEnv.end());
    auto r = run_brenwick(box, {"doctor"}, env);
    EXPECT_NE(r.stdout_text.find("(auto: go test ./...)"), std::string::npos) << r.stdout_text;
}
