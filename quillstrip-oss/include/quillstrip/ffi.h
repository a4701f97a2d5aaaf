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
    uint32_t status;  // 0 ok, 1 invalid argument, 5 input too large; ffi_check_syntax passes the check's own
    uint32_t padding;
    QsBuffer buffer;  // 24 bytes in all
} QsResult;

uint32_t ffi_abi_version(void);
void ffi_layout(size_t* buffer_size, size_t* result_size, size_t* alignment);
void ffi_free_buffer(QsBuffer buffer);
// The program's syntax check of `code` in the language of `path`, with a
// 250 ms parse budget; its status and message come back unchanged (2 an
// unsupported language, 3 a syntax error, 4 a lazy placeholder comment, 6 the
// budget overrun, ...).
QsResult ffi_check_syntax(QsBuffer path, QsBuffer code);
QsResult ffi_prune_goroutines(QsBuffer text);
QsResult ffi_redact(QsBuffer text);

#ifdef __cplusplus
}
#endif
