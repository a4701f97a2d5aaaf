#pragma once
// The shells that read sh's language: a command string after -c, a script
// operand, or their standard input. One table for every rule that asks
// whether a program is such a shell: the walk, the pipe and deletion rules,
// the test-run decision, the dry run and the commit guard's hook check.
//
// Thread-safety: the table is built once and only read.
#include <string_view>

namespace brenwick::security {

// `base`: a program's base name, lower-cased ("bash", not "/bin/bash").
bool is_shell_program(std::string_view base);

}  // namespace brenwick::security
