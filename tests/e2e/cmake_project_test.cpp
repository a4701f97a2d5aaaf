// A small CMake project through the real binary: `fix` runs its tests where
// the build is (configuring build/ the first time), so a failing test is
// reported failing and a passing one green, and no Testing/ folder is left
// in the source folder; `doctor` and `init` name the same command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/run_brenwick.hpp"
#include "util/json.hpp"

namespace brenwick {
namespace {

namespace stdfs = std::filesystem;
using testing::run_brenwick;
using testing::Sandbox;

const char* const kFirstRun =
    "cmake -S . -B build && cmake --build build && ctest --test-dir build --output-on-failure";
// The build folder is ignored, so the line configures it every time.
const char* const kLaterRuns = kFirstRun;

void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

void make_cmake_project(const Sandbox& box, bool passing) {
    write(box.workspace() / "CMakeLists.txt",
          "cmake_minimum_required(VERSION 3.16)\nproject(calc C)\nenable_testing()\n"
          "add_executable(test_calc test_calc.c calc.c)\nadd_test(NAME calc COMMAND test_calc)\n");
    write(box.workspace() / "calc.c", passing ? "int add(int a, int b) { return a + b; }\n"
                                              : "int add(int a, int b) { return a - b; }\n");
    write(box.workspace() / "test_calc.c",
          "#include <stdio.h>\nint add(int, int);\n"
          "int main(void) { if (add(2, 3) != 5) { puts(\"add(2, 3) != 5\"); return 1; } return 0; }\n");
}

// No model answers: the run rests on the test command alone.
const std::vector<std::string> kNoModel = {"--backend", "openai", "--openai-url", "http://127.0.0.1:9/v1",
                                           "--openai-key", "sk-test", "-m", "m", "--no-symbolic"};

std::vector<std::string> with_no_model(std::vector<std::string> rest) {
    std::vector<std::string> a = kNoModel;
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
}

TEST(CMakeProject, FixReportsAFailingTestFailing) {
    Sandbox box;
    make_cmake_project(box, false);
    auto r = run_brenwick(box, with_no_model({"fix", "-n", "1"}));
    EXPECT_NE(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("Suite already green"), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("FAILING -> FAILING"), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("calc (Failed)"), std::string::npos) << r.stdout_text;
    EXPECT_FALSE(stdfs::exists(box.workspace() / "Testing"));
    EXPECT_TRUE(stdfs::exists(box.workspace() / "build/Testing"));
}

TEST(CMakeProject, FixReportsAPassingSuiteGreenInTheExistingBuild) {
    Sandbox box;
    make_cmake_project(box, true);
    auto first = run_brenwick(box, with_no_model({"fix", "-n", "1"}));
    EXPECT_EQ(first.exit_code, 0) << first.stdout_text << first.stderr_text;
    EXPECT_NE(first.stdout_text.find("Baseline check: All test suites passing"), std::string::npos)
        << first.stdout_text;
    // The build folder is there now: the next run rebuilds and tests it.
    auto second = run_brenwick(box, with_no_model({"fix", "-n", "1"}));
    EXPECT_EQ(second.exit_code, 0) << second.stdout_text << second.stderr_text;
    EXPECT_NE(second.stdout_text.find("PASSING -> PASSING"), std::string::npos) << second.stdout_text;
    EXPECT_NE(second.stdout_text.find("cmake --build build"), std::string::npos) << second.stdout_text;
    EXPECT_FALSE(stdfs::exists(box.workspace() / "Testing"));

    // A source change that breaks the test is seen: the line rebuilds first.
    write(box.workspace() / "calc.c", "int add(int a, int b) { return a * b; }\n");
    auto third = run_brenwick(box, with_no_model({"fix", "-n", "1"}));
    EXPECT_NE(third.exit_code, 0) << third.stdout_text;
    EXPECT_NE(third.stdout_text.find("calc (Failed)"), std::string::npos) << third.stdout_text;
}

// A setting that still holds the old source-folder line runs the same way.
TEST(CMakeProject, OldSettingRunsInTheBuildFolder) {
    Sandbox box;
    make_cmake_project(box, false);
    auto r = run_brenwick(box, with_no_model({"--test-cmd", "ctest --output-on-failure", "fix", "-n", "1"}));
    EXPECT_NE(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("calc (Failed)"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("Suite already green"), std::string::npos) << r.stdout_text;
    EXPECT_FALSE(stdfs::exists(box.workspace() / "Testing"));
}

TEST(CMakeProject, DoctorAndInitNameTheBuildFolderCommand) {
    Sandbox box;
    make_cmake_project(box, true);
    auto doctor = run_brenwick(box, with_no_model({"--json", "doctor"}));
    ASSERT_EQ(doctor.exit_code, 0) << doctor.stderr_text;
    auto init = run_brenwick(box, {"init", "--stdout", "--json"});
    ASSERT_EQ(init.exit_code, 0) << init.stderr_text;
    auto doc = json::parse(init.stdout_text);
    ASSERT_TRUE(doc) << init.stdout_text;
    EXPECT_EQ((*doc)["test_runner"], kFirstRun);
    auto card = run_brenwick(box, with_no_model({"doctor"}));
    EXPECT_NE(card.stdout_text.find("(auto: cmake -S . -B build"), std::string::npos) << card.stdout_text;

    stdfs::create_directories(box.workspace() / "build");
    write(box.workspace() / "build/CMakeCache.txt", "");
    auto again = run_brenwick(box, {"init", "--stdout", "--json"});
    auto doc2 = json::parse(again.stdout_text);
    ASSERT_TRUE(doc2) << again.stdout_text;
    EXPECT_EQ((*doc2)["test_runner"], kLaterRuns);
}

}  // namespace
}  // namespace brenwick
