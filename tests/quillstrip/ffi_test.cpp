#include "quillstrip/ffi.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(Owned(ffi_check_syntax(buf("a.py"), buf("x")))->status, 2u);  // no syntax check installed
    ffi_install_syntax_check([](const char*, size_t, const uint8_t*, size_t code_len, uint32_t budget, char** msg,
                                size_t* len) -> uint32_t {
        if (budget != 250 || code_len != 0) return 9;
        *msg = static_cast<char*>(std::malloc(2));
        std::memcpy(*msg, "ok", 2);
        *len = 2;
        return 0;
    });
    Owned ran = ffi_check_syntax(buf(path4096), {nullptr, 0});
    EXPECT_EQ(ran->status, 0u);
    EXPECT_EQ(text_of(ran), "ok");
    ffi_install_syntax_check(nullptr);
}

}  // namespace
