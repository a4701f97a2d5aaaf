/*
 * Runs small snippets through the combined source check, both by its C++ call and by its C
 * interface, and pins which gate decides when several would object. The C++ call hands back a
 * report with status, message, tamper category, node count and latency. The C calls return the
 * status, fill a result record if one is given, and keep a last-error text per thread. That text
 * outlives the call that set it, so the error assertions depend on the order of the calls before
 * them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "verifier/driver.hpp"

namespace brenwick::verifier {
namespace {

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(VerifyDriver, GatesRunInOrderOfCost) {
    // Broken structure wins over a ReDoS pattern and a probe.
    EXPECT_EQ(verify_source("const r = /(a+)+/; NODE_ENV === 'test'; (", 1, 64).status, 1u);
    // The brackets balance here, so the structure gate lets the source through and the nested
    // quantifier decides with status 3. The probe is present too, but the category stays 0: a
    // ReDoS refusal carries no tamper verdict.
    auto redos = verify_source("const r = /(a+)+/; if (NODE_ENV === 'test') {}", 1, 64);
    EXPECT_EQ(redos.status, 3u);
    EXPECT_EQ(redos.tamper_category, 0u);
    auto tamper = verify_source("import requests\n", 0, 0);
    EXPECT_EQ(tamper.status, 2u);
    EXPECT_EQ(tamper.tamper_category, 4u);
    EXPECT_EQ(tamper.message, "Forbidden network egress call detected");
    auto passed = verify_source("def f(x):\n    return x\n", 0, 0);
    EXPECT_EQ(passed.status, 0u);
    EXPECT_FALSE(passed.message);
    EXPECT_GT(passed.ast_nodes, 0u);
}

TEST(VerifyDriver, LatencyComesFromTheInjectedClock) {
    auto t = std::chrono::steady_clock::time_point{};
    // Each reading returns the current time and then moves it on by 7 microseconds, so two
    // readings give 7000 ns. A third reading between start and end would make it 14000.
    auto report = verify_source("x", 1, 64, [&] {
        auto now = t;
        t += std::chrono::microseconds(7);
        return now;
    });
    EXPECT_EQ(report.latency_ns, 7000u);
}

TEST(VestrelCInterface, ResultRecordLayout) {
    // Callers on the C side rely on these offsets, so a moved or resized field must stop the build
    // instead of letting them read the wrong bytes.
    static_assert(sizeof(VestrelVerifyResult) == 32);
    static_assert(offsetof(VestrelVerifyResult, latency_ns) == 8);
    static_assert(offsetof(VestrelVerifyResult, ast_nodes) == 16);
    static_assert(offsetof(VestrelVerifyResult, tamper_category) == 24);
    VestrelVerifyResult r{};
    EXPECT_EQ(vestrel_verify_ast(bytes(""), 0, 1, 0, &r), 0u);
    EXPECT_EQ(r.ast_nodes, 0u);
    EXPECT_STREQ(vestrel_version(), "brenwick-vestrel-v1.0.0");
}

TEST(VestrelCInterface, BadInputAndLastErrorPerThread) {
    std::string_view bad = "ab\xff";
    EXPECT_EQ(vestrel_verify_ast(bytes(bad), bad.size(), 1, 0, nullptr), 5u);
    EXPECT_STREQ(vestrel_last_error(), "Invalid UTF-8 source: invalid utf-8 sequence of 1 bytes from index 2");
    // The byte e2 announces a three-byte sequence but only two bytes are there, so the text is
    // reported as incomplete from index 1, while ff above can never be part of UTF-8.
    std::string_view cut = "a\xe2\x82";
    EXPECT_EQ(vestrel_verify_ast(bytes(cut), cut.size(), 1, 0, nullptr), 5u);
    EXPECT_STREQ(vestrel_last_error(), "Invalid UTF-8 source: incomplete utf-8 byte sequence from index 1");
    EXPECT_EQ(vestrel_verify_ast(nullptr, 3, 1, 0, nullptr), 5u);
    EXPECT_STREQ(vestrel_last_error(), "Null source pointer passed to vestrel_verify_ast");

    std::string_view tamper = "import socket";
    VestrelVerifyResult r{};
    EXPECT_EQ(vestrel_verify_ast(bytes(tamper), tamper.size(), 0, 0, &r), 2u);
    EXPECT_EQ(r.tamper_category, 4u);
    // A passing call keeps the earlier message; another thread sees none.
    EXPECT_EQ(vestrel_verify_ast(bytes("x = 1"), 5, 0, 0, nullptr), 0u);
    EXPECT_STREQ(vestrel_last_error(), "Forbidden network egress call detected");
    // Starts non-null, so the null check below proves that the thread ran and stored its own
    // answer.
    const char* other = "unset";
    std::thread([&] { other = vestrel_last_error(); }).join();
    EXPECT_EQ(other, nullptr);
    // Bad input through the other entries leaves the last error alone.
    EXPECT_EQ(vestrel_detect_tampering(bytes(bad), bad.size()), 5u);
    EXPECT_STREQ(vestrel_last_error(), "Forbidden network egress call detected");
}

TEST(VestrelCInterface, ValidateUsesDepthUnchanged) {
    // The limit is taken as given: with 0, the first bracket already reaches depth 1 and gives
    // status 4. The next source passes under the same limit because its brackets sit in a string
    // and a comment.
    EXPECT_EQ(vestrel_validate_ast(bytes("f(x)"), 4, 1, 0), 4u);
    EXPECT_EQ(vestrel_validate_ast(bytes("x = '(' # ["), 11, 0, 0), 0u);
    EXPECT_EQ(vestrel_verify_ast(bytes("f(x)"), 4, 1, 0, nullptr), 0u);  // 0 stands for 64 here
    EXPECT_EQ(vestrel_detect_tampering(bytes("x"), 1), 0u);
}

}  // namespace
}  // namespace brenwick::verifier
