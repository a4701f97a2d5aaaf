#include "quillstrip/ffi.h"

#include "extractor/ffi_syntax.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

QsBuffer buf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// Gives every returned buffer back, as a host must.
struct Owned {
    QsResult r;
    Owned(QsResult res) : r(res) {}
    ~Owned() { ffi_free_buffer(r.buffer); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    const QsResult* operator->() const { return &r; }
};

std::string text_of(const Owned& o) {
    const QsResult& r = o.r;
    return r.buffer.data ? std::string(reinterpret_cast<const char*>(r.buffer.data), r.buffer.len) : std::string();
}

TEST(TraceLibraryEntryPoints, LayoutAndLimits) {
    EXPECT_EQ(ffi_abi_version(), 1u);
    size_t b = 0, r = 0, a = 0;
    ffi_layout(&b, &r, &a);
    EXPECT_EQ(b, 16u);
    EXPECT_EQ(r, 24u);
    EXPECT_EQ(a, 8u);
    ffi_layout(nullptr, nullptr, nullptr);
    ffi_free_buffer({nullptr, 5});

    std::string exact(1048576, 'a'), over(1048577, 'a');
    for (auto fn : {&ffi_prune_goroutines, &ffi_redact}) {
        Owned ok = fn(buf(exact));
        EXPECT_EQ(ok->status, 0u);
        EXPECT_EQ(ok->buffer.len, exact.size());
        EXPECT_EQ(Owned(fn(buf(over)))->status, 5u);
        EXPECT_EQ(Owned(fn({nullptr, 3}))->status, 1u);
        Owned empty = fn({nullptr, 0});
        EXPECT_EQ(empty->status, 0u);
        EXPECT_EQ(empty->buffer.data, nullptr);
    }
    Owned red = ffi_redact(buf("token=ghp_abcdefghijklmnopqrstuvwxyz0123456789"));
    EXPECT_EQ(text_of(red).find("ghp_abcdefghijklmnop"), std::string::npos);
    Owned pruned = ffi_prune_goroutines(buf("goroutine 2 [finalizer wait]:\nx\n\nmain.go:3"));
    EXPECT_EQ(text_of(pruned), "\nmain.go:3");
}

TEST(TraceLibraryEntryPoints, SyntaxCheckArguments) {
    std::string path4096(4096, 'p'), path4097(4097, 'p');
    Owned empty = ffi_check_syntax({nullptr, 0}, buf("x"));
    EXPECT_EQ(empty->status, 1u);
    EXPECT_EQ(text_of(empty), "path must be non-empty");
    Owned long_path = ffi_check_syntax(buf(path4097), buf("x"));
    EXPECT_EQ(long_path->status, 5u);
    EXPECT_EQ(text_of(long_path), "path exceeds maximum length");
    EXPECT_EQ(Owned(ffi_check_syntax(buf("a.py"), {nullptr, 2}))->status, 1u);
    EXPECT_EQ(Owned(ffi_check_syntax(buf("a.py"), buf(std::string(131073, 'x'))))->status, 5u);
    // A 4,096-byte path is checked (its language is none the check knows).
    EXPECT_EQ(Owned(ffi_check_syntax(buf(path4096), {nullptr, 0}))->status, 2u);
}

// The program's syntax check answers, status and message unchanged.
TEST(TraceLibraryEntryPoints, SyntaxCheckPassesTheChecksAnswerThrough) {
    Owned ok = ffi_check_syntax(buf("a.py"), buf("def f(x):\n    return x + 1\n"));
    EXPECT_EQ(ok->status, 0u);
    EXPECT_EQ(ok->buffer.data, nullptr);
    Owned broken = ffi_check_syntax(buf("a.py"), buf("def f(x:\n    return\n"));
    EXPECT_EQ(broken->status, 3u);
    EXPECT_FALSE(text_of(broken).empty());
    EXPECT_EQ(Owned(ffi_check_syntax(buf("a.go"), buf("package main\n")))->status, 2u);
    Owned lazy = ffi_check_syntax(buf("a.py"), buf("# ... existing code\n"));
    EXPECT_EQ(lazy->status, 4u);
    EXPECT_EQ(text_of(lazy), "anti-hallucination violation: lazy placeholder comment detected");
}

// The parse budget is 250 ms: a clock that has moved 240 ms after the start
// is in time, one that has moved 260 ms is over it (status 6).
TEST(TraceLibraryEntryPoints, SyntaxCheckParseBudget) {
    std::string code;
    for (int i = 0; i < 3000; ++i) code += "x = [1, 2, 3]\n";
    auto clock_after = [](std::chrono::milliseconds later) {
        return [later, first = true]() mutable {
            const auto start = std::chrono::steady_clock::time_point{};
            if (first) {
                first = false;
                return start;
            }
            return start + later;
        };
    };
    using brenwick::quillstrip::check_syntax_entry;
    Owned in_time = check_syntax_entry(buf("a.py"), buf(code), clock_after(std::chrono::milliseconds(240)));
    EXPECT_EQ(in_time->status, 0u) << text_of(in_time);
    Owned over = check_syntax_entry(buf("a.py"), buf(code), clock_after(std::chrono::milliseconds(260)));
    EXPECT_EQ(over->status, 6u);
    EXPECT_EQ(text_of(over), "AST parse exceeded timeout budget");
}

}  // namespace
