#include "quillstrip/ffi.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "quillstrip/extractor.hpp"
#include "quillstrip/redact.hpp"
#include "util/utf8.hpp"

namespace {

constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxCode = 131072;
constexpr size_t kMaxText = 1048576;
constexpr uint32_t kOk = 0, kInvalid = 1, kUnavailable = 2, kTooLarge = 5;

std::atomic<QsSyntaxCheck> g_syntax_check{nullptr};

QsBuffer owned(std::string_view text) {
    if (text.empty()) return {nullptr, 0};
    auto* data = static_cast<uint8_t*>(std::malloc(text.size()));
    if (!data) return {nullptr, 0};
    std::memcpy(data, text.data(), text.size());
    return {data, text.size()};
}

QsResult result(uint32_t status, std::string_view message = {}) { return {status, 0, owned(message)}; }

// The shared checks of the two text entry points; no value means "go on".
bool text_argument(QsBuffer in, QsResult& early, std::string& text) {
    if (in.len == 0) {
        early = result(kOk);
        return false;
    }
    if (!in.data) {
        early = result(kInvalid, "text pointer is null with non-zero length");
        return false;
    }
    if (in.len > kMaxText) {
        early = result(kTooLarge, "text exceeds maximum input size");
        return false;
    }
    text = brenwick::utf8::lossy(std::string_view(reinterpret_cast<const char*>(in.data), in.len));
    return true;
}

}  // namespace

extern "C" {

uint32_t ffi_abi_version(void) { return 1; }

void ffi_layout(size_t* buffer_size, size_t* result_size, size_t* alignment) {
    if (buffer_size) *buffer_size = sizeof(QsBuffer);
    if (result_size) *result_size = sizeof(QsResult);
    if (alignment) *alignment = alignof(QsResult);
}

void ffi_free_buffer(QsBuffer buffer) {
    if (buffer.data && buffer.len) std::free(const_cast<uint8_t*>(buffer.data));
}

void ffi_install_syntax_check(QsSyntaxCheck check) { g_syntax_check.store(check); }

QsResult ffi_check_syntax(QsBuffer path, QsBuffer code) {
    if (!path.data || path.len == 0) return result(kInvalid, "path must be non-empty");
    if (path.len > kMaxPath) return result(kTooLarge, "path exceeds maximum length");
    if (!code.data && code.len > 0) return result(kInvalid, "code pointer is null with non-zero length");
    if (code.len > kMaxCode) return result(kTooLarge, "code exceeds maximum input size");
    QsSyntaxCheck check = g_syntax_check.load();
    if (!check) return result(kUnavailable, "syntax check unavailable");
    char* message = nullptr;
    size_t message_len = 0;
    uint32_t status = check(reinterpret_cast<const char*>(path.data), path.len, code.data, code.len, 250, &message,
                            &message_len);
    QsResult r = result(status, message ? std::string_view(message, message_len) : std::string_view());
    std::free(message);
    return r;
}

QsResult ffi_prune_goroutines(QsBuffer in) {
    QsResult early{};
    std::string text;
    if (!text_argument(in, early, text)) return early;
    return result(kOk, brenwick::quillstrip::prune_goroutine_text(text));
}

QsResult ffi_redact(QsBuffer in) {
    QsResult early{};
    std::string text;
    if (!text_argument(in, early, text)) return early;
    return result(kOk, brenwick::quillstrip::redact_text(text).text);
}

}  // extern "C"
