#include "quillstrip/extractor.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "session_store/temp_dir.hpp"
#include "support/trace_fixtures.hpp"

namespace brenwick::quillstrip {
namespace {

namespace stdfs = std::filesystem;
using testing::read_trace_fixture;

enum Member { Rust, Python, Js, Go, Java, Cpp, Php, CSharp, Ruby };

const TraceExtractor& member(Member m) { return *trace_extractors()[static_cast<size_t>(m)]; }

bool has_location(const std::vector<TraceLocation>& locs, const std::string& file, uint64_t line) {
    return std::find(locs.begin(), locs.end(), TraceLocation{file, line}) != locs.end();
}

TEST(TraceExtractors, RealTracesOfEachLanguage) {
    struct Case {
        const char* fixture;
        Member who;
        std::vector<TraceLocation> first;  // the leading locations, in order
    };
    const Case cases[] = {
        {"cargo_test.txt", Rust, {{"src/lib.rs", 2}}},
        {"pytest_native.txt", Python, {{"@WS@/tests/test_calc.py", 5}, {"@WS@/src/calc.py", 2}}},
        {"pytest_verbose.txt", Python, {{"tests/test_calc.py", 5}, {"src/calc.py", 2}}},
        {"node_throw.txt", Js, {{"@WS@/src/cart.js", 2}, {"@WS@/src/run.js", 2}}},
        {"go_test.txt", Go, {{"/usr/lib/go-1.19/src/testing/testing.go", 1396}}},
        {"java.txt", Java, {{"Main.java", 10}, {"Main.java", 3}, {"Main.java", 8}}},
    };
    for (const auto& c : cases) {
        std::string text = read_trace_fixture(c.fixture);
        ASSERT_TRUE(member(c.who).detect_trace(text)) << c.fixture;
        auto locs = member(c.who).extract_locations(text);
        ASSERT_GE(locs.size(), c.first.size()) << c.fixture;
        for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(locs[i], c.first[i]) << c.fixture << " #" << i;
    }
    auto rust = member(Rust).extract_locations(read_trace_fixture("cargo_test.txt"));
    EXPECT_TRUE(has_location(rust, "./src/lib.rs", 11));
    auto go = member(Go).extract_locations(testing::trace_fixture_at("go_test.txt", "/ws"));
    EXPECT_TRUE(has_location(go, "/ws/mathy.go", 4));
    EXPECT_TRUE(has_location(go, "/ws/mathy_test.go", 12));
    // node's own frames carry no file extension the pattern takes.
    for (const auto& l : member(Js).extract_locations(read_trace_fixture("node_throw.txt")))
        EXPECT_EQ(l.file.find("node:"), std::string::npos) << l.file;
}

TEST(TraceExtractors, JavaFrameworkFramesAndKotlin) {
    std::string text =
        "Exception in thread \"main\" java.lang.IllegalStateException: boom\n"
        "\tat com.example.AppKt.main(App.kt:7)\n"
        "\tat org.junit.runner.JUnitCore.run(JUnitCore.java:115)\n"
        "\tat java.base/java.lang.Thread.run(Thread.java:829)\n"
        "(Bare.java:3)\n";
    auto locs = member(Java).extract_locations(text);
    EXPECT_EQ(locs, (std::vector<TraceLocation>{{"App.kt", 7}, {"Bare.java", 3}}));
}

TEST(TraceExtractors, DetectionNeedsTheRightMarkers) {
    struct Case {
        Member who;
        const char* text;
        bool detected;
    };
    const Case cases[] = {
        {Js, "TypeError: x is undefined", false},
        {Js, "only a.js: here", false},
        {Js, "TypeError: x\n    at f (a.js:1:2)", true},
        {Php, "Stack trace:\n#0 main", false},
        {Php, "PHP Uncaught exception", true},
        {CSharp, "at X.cs:line 4", true},
        {CSharp, "Exception: boom in Program.cs", true},
        {CSharp, "Exception: boom Program.cs", false},
        {Ruby, "app.rb:3", false},
        {Ruby, "app.rb:3:in `run'", true},
        {Cpp, "main.c:3: oops", false},
        {Cpp, "Segmentation fault (core dumped)", true},
    };
    for (const auto& c : cases) EXPECT_EQ(member(c.who).detect_trace(c.text), c.detected) << c.text;
    for (const auto& m : trace_extractors()) {
        EXPECT_FALSE(m->detect_trace(""));
        EXPECT_TRUE(m->extract_locations("").empty());
    }
}

TEST(TraceExtractors, PatternEdges) {
    struct Case {
        Member who;
        std::string text;
        std::vector<TraceLocation> want;
    };
    const Case cases[] = {
        // A huge line number or non-ASCII digits drop only that match.
        {Rust, "a.rs:99999999999999999999 b.rs:3 c.rs:\xd9\xa3", {{"b.rs", 3}}},
        {Rust, "a.rs:1 a.rs:1", {{"a.rs", 1}, {"a.rs", 1}}},
        {Python, "File \"C:\\my dir\\app.py\", line 4", {{"C:\\my dir\\app.py", 4}}},
        {Python, "app.py:3 x.py:4 y(z.py:5", {{"app.py", 3}, {"x.py", 4}}},
        {Ruby, "x app.rb:3 more", {}},
        {Ruby, "x app.rb:3:in `f'", {{"app.rb", 3}}},
        {CSharp, "   at P.M() in C:\\src\\Prog.cs:line 12", {{"C:\\src\\Prog.cs", 12}}},
        {Go, "C:\\src\\main.go:9", {{"main.go", 9}}},
        {Cpp, "(main.cpp:3) \"a.cc:1\" main.cpp:4", {{"main.cpp", 4}}},
        {Js, "at file:///srv/app/a.mjs:3:1 (@scope/pkg/b.ts:4:2)", {{"/srv/app/a.mjs", 3}, {"@scope/pkg/b.ts", 4}}},
        {Php, "in /var/www/a.php:12 and #0 /var/www/b.php(7)", {{"/var/www/a.php", 12}, {"/var/www/b.php", 7}}},
    };
    for (const auto& c : cases) EXPECT_EQ(member(c.who).extract_locations(c.text), c.want) << c.text;
}

TEST(DependencyFilter, SegmentsPrefixesAndRuntimeMarkers) {
    const std::pair<const char*, bool> cases[] = {
        {"/home/u/venv/lib/x.py", true},
        {"/home/u/myvenv/lib/x.py", false},
        {"/usr/lib/python3.11/json/x.py", true},  // "usr/lib" is a segment even though lib/python is not
        {"C:\\App\\Node_Modules\\x.js", true},
        {"src/app.py", false},
        {"    at org.junit.runner.JUnitCore.run(JUnitCore.java:115)", true},
        {"... 42 common frames omitted", true},
        {"runtime.gopark(0x0)", true},
        {"#3 0x7f in _start (/bin/app+0x1)", true},
        {"node:internal/modules/cjs/loader:1521:14", true},
        {"src/vendored/x.rs", false},
    };
    for (auto [text, dep] : cases) EXPECT_EQ(is_dependency_path(text), dep) << text;
    EXPECT_FALSE(contains_segment("/usr/lib/python3.11/", "lib/python"));
    EXPECT_TRUE(contains_segment("(venv)", "venv"));
    EXPECT_FALSE(contains_segment("ven", "venv"));
}

TEST(NoisePruner, IdleGoroutinesAndCategories) {
    auto r = prune_goroutine_noise(
        "goroutine 7 [GC sweep wait]:\nruntime.gopark(0x1)\n\tmy/app.go:3\n\ngoroutine 1 [running]:\nmain.main()\n");
    EXPECT_EQ(r.text, "\ngoroutine 1 [running]:\nmain.main()");
    EXPECT_EQ(r.removed, 3u);
    EXPECT_EQ(format_prune_stats(r), "3 frames (go:idle_goroutines: 3)");

    const std::pair<const char*, const char*> cases[] = {
        {"/srv/app/node_modules/@babel/core/lib/index.js:12", "node_modules/@babel/core"},
        {"/srv/app/node_modules/express/lib/router.js:5", "node_modules/express"},
        {"/usr/lib/python3.11/site-packages/requests/api.py", "site-packages/requests"},
        {"/usr/lib/python3.11/asyncio/events.py", "python:asyncio"},
        {"/h/.cargo/registry/src/index.crates.io-6f17/fastwidget-core-2.1.0/src/a.rs:3", "cargo:fastwidget"},
        {"at org.springframework.web.servlet.DispatcherServlet.doDispatch(DispatcherServlet.java:1067)",
         "org.springframework"},
        {"at org.junit.runner.JUnitCore.run(JUnitCore.java:115)", "framework_noise"},
        {"/root/go/pkg/mod/github.com/gin-gonic/gin@v1/gin.go:9", "go:github.com/gin-gonic"},
    };
    for (auto [line, category] : cases) EXPECT_EQ(categorize_noise_line(line).value_or("<kept>"), category) << line;
    EXPECT_FALSE(categorize_noise_line("src/app.py:3").has_value());

    auto clean = prune_goroutine_noise("a\r\nb\n");
    EXPECT_EQ(clean.text, "a\nb");
    EXPECT_EQ(format_prune_stats(clean), "0 frames (lossless)");
    std::vector<std::string> custom = {"", "MyLib"};
    EXPECT_EQ(categorize_noise_line("at mylib.core", custom).value_or(""), "custom:MyLib");
}

TEST(NoisePruner, RealGoPanicKeepsTheUsersFrames) {
    auto r = prune_goroutine_noise(read_trace_fixture("go_test.txt"));
    EXPECT_NE(r.text.find("@WS@/mathy.go:4"), std::string::npos);
    EXPECT_EQ(r.text.find("testing.go:1396"), std::string::npos);
    EXPECT_EQ(format_prune_stats(r), "5 frames (usr/lib: 5)");
}

TEST(NoisePruner, RealGoroutineDumpLosesItsIdleGoroutines) {
    // go test -timeout with GOTRACEBACK=system: the runtime's own goroutines are listed too.
    auto r = prune_goroutine_noise(read_trace_fixture("go_timeout.txt"));
    EXPECT_EQ(r.categories.at("go:idle_goroutines"), 50u) << format_prune_stats(r);
    for (const char* idle : {"[force gc (idle)]", "[GC sweep wait]", "[GC scavenge wait]", "[finalizer wait]"})
        EXPECT_EQ(r.text.find(idle), std::string::npos) << idle;
    EXPECT_NE(r.text.find("goroutine 18 [chan receive]:"), std::string::npos);
    EXPECT_NE(r.text.find("@WS@/hang_test.go:7"), std::string::npos);
    EXPECT_EQ(r.text.find("/usr/lib/go-1.19/"), std::string::npos);
}

class TracePipeline : public ::testing::Test {
protected:
    void SetUp() override {
        ws_ = stdfs::canonical(tmp_.path()) / "py";
        testing::copy_trace_project("py", ws_);
    }
    brenwick::testing::TempDir tmp_;
    stdfs::path ws_;
};

TEST_F(TracePipeline, RendersWorkspaceSnippetsFromARealTraceback) {
    std::string out = testing::trace_fixture_at("pytest_native.txt", ws_);
    auto report = extract_trace_locations(out, 1, ws_);
    std::string calc = (ws_ / "src/calc.py").string(), test = (ws_ / "tests/test_calc.py").string();
    EXPECT_EQ(report.files, (std::vector<std::string>{test, calc}));
    EXPECT_NE(report.text.find("--- " + calc + " (Lines 1-3) ---\n1 | def ratio(total, count):\n2 |     return total / "
                               "count\n3 | \n\n"),
              std::string::npos)
        << report.text;
}

TEST_F(TracePipeline, BoundsDedupesAndRedacts) {
    std::ofstream(tmp_.path() / "outside.py") << "secret = 1\n";
    std::ofstream(ws_ / "keys.py") << "x = 1\ntoken = \"ghp_abcdefghijklmnopqrstuvwxyz0123456789\"\n";
    std::string text = "Traceback (most recent call last):\n"
                       "  File \"../outside.py\", line 1\n"
                       "  File \"" + (tmp_.path() / "outside.py").string() + "\", line 1\n"
                       "  File \"keys.py\", line 2\n"
                       "  File \"keys.py\", line 2\n"
                       "  File \"keys.py\", line 1\n"
                       "  File \"/x/.venv/lib/y.py\", line 1\n"
                       "  File \"missing.py\", line 1\n";
    auto report = extract_trace_locations(text, 0, ws_);
    EXPECT_EQ(report.files, (std::vector<std::string>{"keys.py"}));
    EXPECT_EQ(report.text.find("ghp_abcdefghijklmnopqrstuvwxyz"), std::string::npos) << report.text;
    EXPECT_EQ(report.text.find("secret"), std::string::npos);
    EXPECT_NE(report.text.find("--- keys.py (Lines 2-2) ---"), std::string::npos);
    EXPECT_NE(report.text.find("--- keys.py (Lines 1-1) ---\n1 | x = 1\n"), std::string::npos);
    // 3 and 4 context lines at the start and end of a file.
    auto ctx = extract_trace_locations("  File \"src/calc.py\", line 1\n", 4, ws_);
    EXPECT_NE(ctx.text.find("(Lines 1-5)"), std::string::npos) << ctx.text;
}

TEST_F(TracePipeline, FileSizeCap) {
    std::string big(kTraceFileCap, 'x');
    big[0] = '\n';
    std::ofstream(ws_ / "big.py") << big;
    EXPECT_TRUE(std::holds_alternative<std::string>(read_workspace_file(ws_, "big.py")));
    std::ofstream(ws_ / "big.py", std::ios::app) << "y";
    auto over = read_workspace_file(ws_, "big.py");
    ASSERT_TRUE(std::holds_alternative<TraceFileError>(over));
    EXPECT_EQ(std::get<TraceFileError>(over).message,
              "File 'big.py' exceeds 10MB size limit (10485761 bytes)");
    auto escape = resolve_within_workspace(ws_, "../nope/x.py");
    ASSERT_TRUE(std::holds_alternative<TraceFileError>(escape));
    EXPECT_EQ(std::get<TraceFileError>(escape).kind, TraceFileError::Kind::OutsideWorkspace);
    EXPECT_TRUE(std::holds_alternative<stdfs::path>(resolve_within_workspace(ws_, "new/dir/x.py")));
}

}  // namespace
}  // namespace brenwick::quillstrip
