#pragma once
// C-callable entry points of the trace library for other host programs (the
// program itself neither calls nor exports them). Texts travel as pointer and
// length pairs; every buffer handed to the host is the host's until it gives
// it back to ffi_free_buffer.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QsBuffer {
    const uint8_t* data;
    size_t len;
} QsBuffer;  // 16 bytes

typedef struct QsResult {
    uint32_t status;  // 0 ok, 1 invalid argument, 5 input too large; syntax checks pass their own
    uint32_t padding;
    QsBuffer buffer;  // 24 bytes in all
} QsResult;

uint32_t ffi_abi_version(void);
void ffi_layout(size_t* buffer_size, size_t* result_size, size_t* alignment);
void ffi_free_buffer(QsBuffer buffer);
QsResult ffi_check_syntax(QsBuffer path, QsBuffer code);
QsResult ffi_prune_goroutines(QsBuffer text);
QsResult ffi_redact(QsBuffer text);

// The syntax check lives in the syntax-tree module; it installs itself here.
// Without one, ffi_check_syntax answers status 2 ("syntax check unavailable").
typedef uint32_t (*QsSyntaxCheck)(const char* path, size_t path_len, const uint8_t* code, size_t code_len,
                                  uint32_t budget_ms, char** message, size_t* message_len);
void ffi_install_syntax_check(QsSyntaxCheck check);

#ifdef __cplusplus
}
#endif
