// Syntax verdicts, input limits, placeholder comments and the time budget.
#include "ast_parser/syntax_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenwick::ast {
namespace {

constexpr uint32_t kBudget = 250'000'000;

// Leaves out the clock argument. The time budget test calls check_syntax directly because it needs
// a budget and a clock of its own.
SyntaxCheckResult check(std::string_view path, std::string_view code) { return check_syntax(path, code, 0, kBudget); }

// Some rows break two rules at once to fix the order of the checks. An empty path with oversized
// code reports the path, so the path is judged before the code, and a path that is too long and
// also holds a NUL reports its length first. A success carries status 0 and an empty message.
TEST(SyntaxCheck, InputChecksInOrder) {
    std::string big(kMaxSyntaxCheckCode + 1, 'x');
    // The three characters taken off make room for ".py", so long_path is exactly
    // kMaxSyntaxCheckPath long and still accepted. The row that adds one "x" is the first length
    // refused.
    std::string long_path(kMaxSyntaxCheckPath - 3, 'a');
    long_path += ".py";
    struct Case {
        std::string path;
        std::string code;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"", big, 1, "path must be non-empty"},
        {long_path, "", 0, ""},
        {long_path + "x", "", 5, "path exceeds maximum length"},
        {std::string(kMaxSyntaxCheckPath, 'a') + std::string(1, '\0'), "", 5, "path exceeds maximum length"},
        {"a.py", big, 5, "code exceeds maximum input size"},
        {"a.py", std::string(kMaxSyntaxCheckCode, ' '), 0, ""},
        {std::string("a\0.py", 5), "", 1, "path contains embedded NUL byte"},
        {"a\xFF.py", "", 1, "path is not valid UTF-8"},
        {"a.py", std::string("x\0", 2), 1, "code contains embedded NUL byte"},
        {"a.py", "x = '\xFF'", 1, "code is not valid UTF-8"},
        {"a.txt", "x", 2, "unsupported or disabled language extension"},
        {"a.go", "package p", 2, "unsupported or disabled language extension"},
        {"a.pyw", "x = 1", 2, "unsupported or disabled language extension"},
        {"a.pyi", "def f() -> int: ...\n", 0, ""},
        {"A.TSX", "const a = <div></div>;\n", 0, ""},
        {"a.rs", "", 0, ""},
    };
    for (const auto& c : cases) {
        auto r = check(c.path, c.code);
        // Only 20 characters of the path go into the failure text, because some rows hold a path
        // at the length limit.
        EXPECT_EQ(r.status, c.status) << c.path.substr(0, 20) << " " << c.message;
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(SyntaxCheck, SyntaxErrorsNameTheFirstOffendingNode) {
    auto py = check("a.py", "def f(:\n");
    EXPECT_EQ(py.status, 3);
    // Columns count from 1: in "def f(:" the colon is the seventh character.
    EXPECT_TRUE(py.message.ends_with(" at line 1, column 7")) << py.message;
    auto rs = check("a.rs", "fn main() { let x = 1 }\n");
    EXPECT_EQ(rs.status, 3);
    // A missing token has no text of its own, so the place reported is where it was expected:
    // column 22 is just after the "1" in column 21, where the semicolon belongs.
    EXPECT_EQ(rs.message, "missing expected token at line 1, column 22");
    auto js = check("b.js", "let a = 1;\nfunction f( { return ]; }\n");
    EXPECT_EQ(js.status, 3);
    EXPECT_TRUE(js.message.find("at line 2, column") != std::string::npos) << js.message;
}

TEST(SyntaxCheck, LazyPlaceholders) {
    EXPECT_EQ(check("a.rs", "fn main() {\n    // ... rest of the code\n}\n").status, 4);
    // The same placeholder as above, but with the parameter list left open. The syntax error wins,
    // so status 4 is given only for code that parses.
    EXPECT_EQ(check("a.rs", "fn main( {\n    // ... rest of the code\n}\n").status, 3);
    EXPECT_EQ(check("a.js", "/* ... existing code */\nlet a = 1;\n").status, 4);
    EXPECT_EQ(check("a.py", "# ... UNCHANGED\nx = 1\n").status, 4);
    EXPECT_EQ(check("a.py", "# rest of the code\nx = 1\n").status, 0);
    EXPECT_EQ(check("a.py", "#...\n rest of file\n").status, 3);  // still a syntax error first
    EXPECT_EQ(check("a.ts", "/* ...\n   rest of the implementation */\nlet a = 1;\n").status, 4);
    // Two line comments are judged separately, so dots in one and the phrase in the next do not
    // add up to a placeholder. The block comment above holds both in one comment and is refused.
    EXPECT_EQ(check("a.ts", "// ...\n// rest of the implementation\nlet a = 1;\n").status, 0);
    auto r = check("a.py", "# ... existing code\n");
    EXPECT_EQ(r.message, "anti-hallucination violation: lazy placeholder comment detected");
}

TEST(SyntaxCheck, TimeBudget) {
    std::string code;
    // 3000 lines of 14 bytes make 42,000 bytes of valid Python, so only the budget and the clock
    // decide between status 6 and 0.
    for (int i = 0; i < 3000; ++i) code += "x = [1, 2, 3]\n";
    auto zero = check_syntax("a.py", code, 0, 0);
    EXPECT_EQ(zero.status, 6);
    EXPECT_EQ(zero.message, "AST parse exceeded timeout budget");
    // A clock that jumps one second per reading: over any sub-second budget.
    auto t = std::chrono::steady_clock::time_point{};
    // The lambda holds t by reference, so the time keeps growing from one reading to the next.
    auto jumping = [&t] { return t += std::chrono::seconds(1); };
    EXPECT_EQ(check_syntax("a.py", code, 0, kBudget, jumping).status, 6);
    // The parser is reset after a time-out: the next check on the thread passes.
    auto frozen = [] { return std::chrono::steady_clock::time_point{}; };
    // With a clock that never moves no time passes, so the result does not depend on the speed of
    // the machine.
    EXPECT_EQ(check_syntax("a.py", code, 0, kBudget, frozen).status, 0);
    EXPECT_EQ(check_syntax("a.py", code, 0, 1, frozen).status, 0);  // equal to the start is still in time
}

}  // namespace
}  // namespace brenwick::ast
