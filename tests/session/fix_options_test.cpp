#include <gtest/gtest.h>

#include "session/fix_options.hpp"

namespace brenwick::session {
namespace {

TEST(FixLineOptions, ReadsTheOptionsAfterTheCommandWord) {
    struct Case {
        std::string_view line;
        std::uint64_t max_iterations;
        std::optional<std::string> test_cmd;
        bool json, quiet, dry_run;
    };
    const Case cases[] = {
        {"/fix 5", 5, {}, false, false, false},
        {"/loop 0", 1, {}, false, false, false},
        {"/fix -n --json", 25, {}, false, false, false},  // --json is the (bad) value of -n
        {"/fix --test-cmd make check --quiet", 25, "make check", false, true, false},
        {"/fix --test-cmd=", 25, {}, false, false, false},
        {"/fix \"--test-cmd=  go test  \"", 25, "go test", false, false, false},
        {"/fix --test-cmd \"C:\\tools\\run.bat\"", 25, "C:\\tools\\run.bat", false, false, false},
        {"/fix --max-iterations=+12", 12, {}, false, false, false},
        {"/fix --max-iterations=99999999999999999999", 25, {}, false, false, false},
        {"--dry-run 3", 3, {}, false, false, false},  // the first word is never an option
        {"fix --dry-run -n 3 --json", 3, {}, true, false, true},
    };
    for (const Case& c : cases) {
        Cli s;
        apply_fix_line_options(c.line, s);
        EXPECT_EQ(s.max_iterations, c.max_iterations) << c.line;
        EXPECT_EQ(s.test_cmd, c.test_cmd) << c.line;
        EXPECT_EQ(s.json, c.json) << c.line;
        EXPECT_EQ(s.quiet, c.quiet) << c.line;
        EXPECT_EQ(s.dry_run, c.dry_run) << c.line;
    }
}

TEST(QuotedWords, QuotesGroupWithoutSplitting) {
    EXPECT_EQ(split_quoted_words("add a'b c'd \"x\\\"y\" '' -- cmd"),
              (std::vector<std::string>{"add", "ab cd", "x\"y", "--", "cmd"}));
    EXPECT_EQ(split_quoted_words("run \"unclosed rest"), (std::vector<std::string>{"run", "unclosed rest"}));
}

}  // namespace
}  // namespace brenwick::session
