// `fix` without a model on real projects of the layouts a plain reading of
// the root misses: an npm workspaces root running jest in its members, a
// unittest suite with no manifest, and a C program whose only word on the
// crash line is the sanitizer's report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/file_text.hpp"
#include "support/pinned_jest.hpp"
#include "support/run_brenwick.hpp"

using namespace brenwick::testing;
namespace stdfs = std::filesystem;

namespace {

bool installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

void put_files(const Sandbox& box, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [rel, body] : files) {
        stdfs::create_directories((box.workspace() / rel).parent_path());
        std::ofstream(box.workspace() / rel, std::ios::binary) << body;
    }
}

}  // namespace

// jest prints its frames relative to the member npm ran it in; `fix` at
// the root still pinpoints the member's source line.
TEST(Ecosystems, FixAtAnNpmWorkspacesRootFindsTheMembersLine) {
    if (!installed("node") || !installed("npm")) GTEST_SKIP() << "node and npm are not installed";
    ASSERT_TRUE(stdfs::exists(kPinnedJest)) << kPinnedJest << " is missing; run scripts/bootstrap --test";
    Sandbox box;
    put_files(box, {
                       {"package.json", R"({"name":"root","private":true,"workspaces":["packages/*"],)"
                                        R"("scripts":{"test":"npm test --workspaces"}})"},
                       {"packages/cart/package.json", R"({"name":"cart","version":"1.0.0","scripts":{"test":"jest"}})"},
                       {"packages/cart/src/cart.js", "function firstName(items) {\n"
                                                     "  return items[0].name;\n"
                                                     "}\n"
                                                     "module.exports = { firstName };\n"},
                       {"packages/cart/src/cart.test.js", "const { firstName } = require('./cart');\n"
                                                          "test('empty cart', () => {\n"
                                                          "  expect(firstName([])).toBe(undefined);\n"
                                                          "});\n"},
                   });
    install_pinned_jest(box.workspace());
    auto r = run_brenwick(box, {"fix"}, jest_env(box));
    EXPECT_NE(r.stdout_text.find("Vestrel pinpointed fault frame: cart.js:2\n"), std::string::npos)
        << r.stdout_text << r.stderr_text;
}

// No manifest at the root: the unittest files say how the suite runs, and
// the zero-model pass repairs the division they exercise.
TEST(Ecosystems, FixRunsAUnittestSuiteWithNoManifest) {
    if (!installed("python3")) GTEST_SKIP() << "python3 is not installed";
    Sandbox box;
    put_files(box, {
                       {"src/ratio.py", "def ratio(a, b):\n    return a / b\n"},
                       {"tests/test_ratio.py", "import os, sys, unittest\n"
                                               "sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'src'))\n"
                                               "import ratio\n\n"
                                               "class RatioTest(unittest.TestCase):\n"
                                               "    def test_zero(self):\n"
                                               "        self.assertEqual(ratio.ratio(4, 0), 0)\n"
                                               "    def test_half(self):\n"
                                               "        self.assertEqual(ratio.ratio(1, 2), 0.5)\n"},
                   });
    auto doctor = run_brenwick(box, {"doctor"});
    EXPECT_NE(doctor.stdout_text.find("(auto: python3 -m unittest discover -v -s tests)"), std::string::npos)
        << doctor.stdout_text;
    auto r = run_brenwick(box, {"fix"});
    EXPECT_NE(r.stdout_text.find("Vestrel pinpointed fault frame: ratio.py:2\n"), std::string::npos)
        << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("Zero-LLM Symbolic APR Succeeded"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    EXPECT_NE(read_text(box.workspace() / "src/ratio.py"), "def ratio(a, b):\n    return a / b\n");
}

// A C program built with AddressSanitizer: the report's first frame is the
// off-by-one loop, and the boundary mutation repairs it without a model.
TEST(Ecosystems, FixReadsTheSanitizerReportOfACProgram) {
    if (!installed("gcc") || !installed("make")) GTEST_SKIP() << "gcc and make are not installed";
    Sandbox box;
    const std::string sum = "#include \"sum.h\"\n"
                            "int sum(const int *v, int n) {\n"
                            "    int s = 0;\n"
                            "    for (int i = 0; i <= n; i++) s += v[i];\n"
                            "    return s;\n"
                            "}\n";
    put_files(box, {
                       {"sum.h", "int sum(const int *v, int n);\n"},
                       {"sum.c", sum},
                       // A status of 0 alone proves no pass: the program prints its count.
                       {"test_sum.c", "#include <stdio.h>\n#include <stdlib.h>\n#include \"sum.h\"\n"
                                      "int main(void) {\n"
                                      "    int *v = calloc(4, sizeof(int));\n"
                                      "    v[3] = 2;\n"
                                      "    int ok = sum(v, 4) == 2;\n"
                                      "    free(v);\n"
                                      "    printf(\"%d of 1 tests passed\\n\", ok);\n"
                                      "    return ok ? 0 : 1;\n"
                                      "}\n"},
                       {"Makefile", "test:\n\tgcc -g -fsanitize=address -o test_sum sum.c test_sum.c && ./test_sum\n"},
                   });
    auto r = run_brenwick(box, {"fix"});
    EXPECT_NE(r.stdout_text.find("Vestrel pinpointed fault frame: sum.c:4\n"), std::string::npos)
        << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("BoundaryShiftInclusiveToStrict"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    EXPECT_NE(read_text(box.workspace() / "sum.c").find("i < n;"), std::string::npos) << read_text(box.workspace() / "sum.c");
}

// A CommonJS module exports by assignment; the receipt of its repair counts
// the test that requires it as a caller.
TEST(Ecosystems, ReceiptCountsCallersThroughRequire) {
    if (!installed("node") || !installed("npm")) GTEST_SKIP() << "node and npm are not installed";
    Sandbox box;
    put_files(box, {
                       {"package.json", R"({"name":"calc","scripts":{"test":"node --test"}})"},
                       {"calc.js", "exports.check = (n) => {\n"
                                   "  if (n >= 3) throw new RangeError('too big');\n"
                                   "  return n;\n"
                                   "};\n"},
                       {"test/calc.test.js", "const test = require('node:test');\n"
                                             "const assert = require('node:assert');\n"
                                             "const { check } = require('../calc');\n\n"
                                             "test('three is fine', () => assert.strictEqual(check(3), 3));\n"
                                             "test('four is too big', () => assert.throws(() => check(4)));\n"},
                   });
    auto r = run_brenwick(box, {"fix"}, jest_env(box));
    EXPECT_NE(r.stdout_text.find("Zero-LLM Symbolic APR Succeeded"), std::string::npos) << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("1 file(s) \xC2\xB7 Risk MEDIUM \xC2\xB7 1 caller file(s) [check]"), std::string::npos)
        << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("test/calc.test.js"), std::string::npos) << r.stdout_text;
}

// A plain C test program that prints only "1 passed" (`make test` running
// `./test_sum`): no runner summary the table knows, so the zero-model routes
// rest on their own command and baseline. The same command failed before
// (AddressSanitizer's report of the off-by-one), and exits 0 with the right
// fix: `fix`, `/apr` and `watch` each repair the line.
TEST(Ecosystems, ZeroModelRoutesRepairACProgramThatPrintsItsOwnCount) {
    if (!installed("gcc") || !installed("make")) GTEST_SKIP() << "gcc and make are not installed";
    const std::string buggy = "#include \"sum.h\"\n"
                              "int sum(const int *v, int n) {\n"
                              "    int s = 0;\n"
                              "    for (int i = 0; i <= n; i++) s += v[i];\n"
                              "    return s;\n"
                              "}\n";
    auto make_project = [&](const Sandbox& box) {
        put_files(box, {
                           {"sum.h", "int sum(const int *v, int n);\n"},
                           {"sum.c", buggy},
                           {"test_sum.c", "#include <stdio.h>\n#include <stdlib.h>\n#include \"sum.h\"\n"
                                          "int main(void) {\n"
                                          "    int *v = calloc(4, sizeof(int));\n"
                                          "    v[3] = 2;\n"
                                          "    int ok = sum(v, 4) == 2;\n"
                                          "    free(v);\n"
                                          "    if (!ok) { puts(\"1 failed\"); return 1; }\n"
                                          "    puts(\"1 passed\");\n"
                                          "    return 0;\n"
                                          "}\n"},
                           {"Makefile", "test:\n\tgcc -g -fsanitize=address -o test_sum sum.c test_sum.c && ./test_sum\n"},
                       });
    };
    const std::string fixed_line = "for (int i = 0; i < n; i++)";
    const struct {
        const char* route;
        std::vector<std::string> args;
        std::optional<std::string> input;
        const char* success;
    } routes[] = {
        {"fix", {"fix"}, std::nullopt, "RECEIPT \xC2\xB7 VERIFIED"},
        {"/apr", {}, std::string("/apr\n"), "SYMBOLIC APR \xC2\xB7 VERIFIED PATCH"},
        {"watch", {"watch", "--once", "--yes"}, std::nullopt, "Applied verified fix to `sum.c`"},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.route);
        Sandbox box;
        make_project(box);
        auto r = run_brenwick_in_sandbox(box, route.args, {}, route.input);
        EXPECT_NE(r.stdout_text.find(route.success), std::string::npos) << r.stdout_text << r.stderr_text;
        EXPECT_NE(r.stdout_text.find("BoundaryShiftInclusiveToStrict"), std::string::npos) << r.stdout_text;
        EXPECT_NE(read_text(box.workspace() / "sum.c").find(fixed_line), std::string::npos)
            << read_text(box.workspace() / "sum.c");
    }
    // Still no pass where the program says a test failed under a status of 0.
    Sandbox box;
    make_project(box);
    put_files(box, {{"Makefile", "test:\n\tgcc -g -fsanitize=address -o test_sum sum.c test_sum.c && ./test_sum"
                                 " ; echo '1 failed'; true\n"}});
    auto r = run_brenwick_in_sandbox(box, {"fix"}, {}, std::nullopt);
    EXPECT_EQ(r.stdout_text.find("RECEIPT \xC2\xB7 VERIFIED"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(read_text(box.workspace() / "sum.c"), buggy);
}
