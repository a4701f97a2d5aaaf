/*
 * Wraps the syntax check, the goroutine pruner and the redactor for C hosts. Arguments are tested
 * for null pointers and size limits first, then the library does its work, and result() copies the
 * answer into an allocated buffer. The host owns that buffer and gives it back through
 * ffi_free_buffer. These wrappers keep no state between calls.
 */
#include "quillstrip/ffi.h"
#include "ffi_syntax.hpp"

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
constexpr uint32_t kOk = 0, kInvalid = 1, kTooLarge = 5;
// The parse budget a host gets: 250 ms.
constexpr uint64_t kParseBudgetSeconds = 0;
constexpr uint32_t kParseBudgetNanos = 250'000'000;

// The bytes are copied into malloc memory because ffi_free_buffer releases them with std::free. No
// terminating NUL is added, so the host must go by `len`. Empty text becomes a null pointer with
// length 0, which needs no release.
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
    // The length is tested before the pointer, so {null, 0} counts as empty text and gives status
    // 0 with an empty buffer.
    if (in.len == 0) {
        early = result(kOk);
        return false;
    }
    if (!in.data) {
        early = result(kInvalid, "text pointer is null with non-zero length");
        return false;
    }
    // The limit counts the raw bytes, before the conversion below: 1048576 bytes pass, 1048577
    // give status 5.
    if (in.len > kMaxText) {
        early = result(kTooLarge, "text exceeds maximum input size");
        return false;
    }
    text = brenwick::utf8::lossy(std::string_view(reinterpret_cast<const char*>(in.data), in.len));
    return true;
}

}  // namespace

namespace brenwick::quillstrip {

QsResult check_syntax_entry(QsBuffer path, QsBuffer code, const ast::SteadyNow& now) {
    if (!path.data || path.len == 0) return result(kInvalid, "path must be non-empty");
    if (path.len > kMaxPath) return result(kTooLarge, "path exceeds maximum length");
    // Empty code may come with a null pointer and still reaches the check, while an empty path is
    // refused above.
    if (!code.data && code.len > 0) return result(kInvalid, "code pointer is null with non-zero length");
    if (code.len > kMaxCode) return result(kTooLarge, "code exceeds maximum input size");
    // The bytes go to the check as they are: it judges their encoding itself.
    const std::string_view path_text(reinterpret_cast<const char*>(path.data), path.len);
    const std::string_view code_text = code.len ? std::string_view(reinterpret_cast<const char*>(code.data), code.len)
                                                : std::string_view();
    const ast::SyntaxCheckResult checked =
        ast::check_syntax(path_text, code_text, kParseBudgetSeconds, kParseBudgetNanos, now);
    return result(static_cast<uint32_t>(checked.status), checked.message);
}

}  // namespace brenwick::quillstrip

extern "C" {

uint32_t ffi_abi_version(void) { return 1; }

void ffi_layout(size_t* buffer_size, size_t* result_size, size_t* alignment) {
    if (buffer_size) *buffer_size = sizeof(QsBuffer);
    if (result_size) *result_size = sizeof(QsResult);
    if (alignment) *alignment = alignof(QsResult);
}

void ffi_free_buffer(QsBuffer buffer) {
    // This mirrors owned(): a null or zero-length buffer was never allocated there, so handing one
    // back does nothing.
    if (buffer.data && buffer.len) std::free(const_cast<uint8_t*>(buffer.data));
}

QsResult ffi_check_syntax(QsBuffer path, QsBuffer code) {
    return brenwick::quillstrip::check_syntax_entry(path, code, {});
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
