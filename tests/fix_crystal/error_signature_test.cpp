/*
 * Feeds test-runner output to the signature builder and its helpers and checks what survives: an
 * error kind, a normalized text, a hash, keywords and a preview. Details that differ between runs
 * of one failure, such as directories, line numbers, addresses and durations, have to go before
 * hashing, or the same error would get a new hash on each run. The last test checks that a
 * credential in the output stays out of the result.
 */
#include "fix_crystal/error_signature.hpp"

#include <gtest/gtest.h>

namespace brenwick {
namespace {

TEST(ErrorSignature, StableAcrossRunsThatDifferInNumbers) {
    // The same failure as run2, but with colour codes, another checkout directory and other
    // numbers.
    const std::string run1 =
        "\x1b[31mFAILED\x1b[0m tests/test_app.py::test_div - ZeroDivisionError: division by zero\n"
        "  File \"/home/a/proj/app.py\", line 12, in div\n"
        "app.py:12:5: at 0xdeadbeef after 0.52s\n";
    const std::string run2 =
        "FAILED tests/test_app.py::test_div - ZeroDivisionError: division by zero\n"
        "  File \"/srv/ci/proj/app.py\", line 40, in div\n"
        "app.py:40:9: at 0x00c0ffee after 1.07s\n";
    auto a = build_error_signature(run1);
    auto b = build_error_signature(run2);
    EXPECT_EQ(a.error_kind, "ZeroDivisionError");
    EXPECT_EQ(a.normalized_error, b.normalized_error);
    EXPECT_EQ(a.error_sig_hash, b.error_sig_hash);
    EXPECT_EQ(a.error_sig_hash.size(), 16u);
    // Line and column collapse together, so app.py:12:5 and app.py:40:9 both give app.py:<N>.
    EXPECT_EQ(a.normalized_error,
              "FAILED tests/test_app.py::test_div - ZeroDivisionError: division by zero | "
              "File \"app.py\"\", line <N>, in div | app.py:<N>: at <HEX> after <TIME>");
}

TEST(ErrorSignature, KindPrecedence) {
    struct Case {
        std::string output, kind;
    };
    // Rank decides, not position: the second row names ModuleNotFoundError first and still gives
    // ImportError, and error[E0599] beats the TypeError on the line before it. Output that matches
    // no pattern ends as VerifiedFix.
    const Case cases[] = {
        {"ImportError and ModuleNotFoundError", "ImportError"},
        {"ModuleNotFoundError then ImportError", "ImportError"},
        {"TypeError: x\nerror[E0599]: no method", "error[E0599]"},
        {"src/a.ts(3,1): error TS2345: bad", "TS2345"},
        {"thread 'main' PANICKED AT src/lib.rs", "PanicHazard"},
        {"Assertion of things FAILED", "AssertionFailed"},
        {"error: cannot find value `x`", "CompileError"},
        {"1 test Failed", "TestFailure"},
        {"all good", "VerifiedFix"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_error_signature(c.output).error_kind, c.kind) << c.output;
}

TEST(ErrorSignature, PytestLineClassesAndFallback) {
    const std::string out =
        "Running tests\n"
        "==== test session starts ====\n"
        "  File \"/x/y/test_m.py\", line 7, in test_f\n"
        "some other detail line\n"
        "FAILED test_m.py::test_f\n"
        "E   assert 1 == 2\n"
        "E   AssertionError\n";
    auto sig = build_error_signature(out);
    EXPECT_EQ(sig.error_kind, "AssertionError");
    // Lines are regrouped by class: the E lines lead although FAILED precedes them in the output,
    // and the frame line goes last. Banner, progress and unclassified lines drop out.
    EXPECT_EQ(sig.normalized_error,
              "E assert 1 == 2 | E AssertionError | FAILED test_m.py::test_f | File \"test_m.py\"\", line <N>, in test_f");

    // With nothing but noise lines the text itself is used, so the signature is not empty.
    auto fallback = build_error_signature("==== header\n---- line\nRunning x\nCollecting y\n");
    EXPECT_EQ(fallback.normalized_error, "==== header ---- line Running x Collecting y");
    std::string long_text(500, 'z');
    EXPECT_LE(build_error_signature("==== " + long_text).normalized_error.size(), 240u);
}

TEST(ErrorSignature, FrameLineAndKeywords) {
    EXPECT_EQ(normalize_frame_line("File \"/a/b/c.py\", line 7, in f"), "File \"c.py\"\", line <N>, in f");
    EXPECT_EQ(normalize_frame_line("no marker here 0x1234"), "no marker here <HEX>");
    EXPECT_EQ(normalize_error_text("  Line 42 \t of   x:3 "), "line <N> of x:<N>");
    EXPECT_EQ(extract_error_keywords("TypeError: foo_bar() got 2 args"),
              (std::vector<std::string>{"typeerror", "foo_bar", "got", "args"}));
    // Common words, the number and the two-letter ab are dropped; the non-ASCII bytes split the
    // last word, leaving caf and a lone s that is dropped too.
    EXPECT_EQ(extract_error_keywords("the 1234 ab test failed caf\xC3\xA9s"), (std::vector<std::string>{"caf"}));
}

TEST(ErrorSignature, SecretsNeverReachTheSignature) {
    std::string token = "abcdefghijklmnopqrstuvwxyz0123";
    auto sig = build_error_signature("FAILED request with Authorization: Bearer " + token + "\nTypeError: boom");
    EXPECT_EQ(sig.normalized_error.find(token), std::string::npos);
    EXPECT_EQ(sig.preview.find(token), std::string::npos);
    // Searches for a prefix, since a keyword could hold just a piece of the token.
    for (const auto& k : sig.keywords) EXPECT_EQ(k.find("abcdefghij"), std::string::npos);
}

}  // namespace
}  // namespace brenwick
