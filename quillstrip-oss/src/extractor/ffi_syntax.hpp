#pragma once
// The body of ffi_check_syntax with the clock of its parse budget passed in,
// so that an overrun can be shown without waiting. Library-internal.
#include "ast_parser/syntax_check.hpp"
#include "quillstrip/ffi.h"

namespace brenwick::quillstrip {

// An empty `now` reads the steady clock.
QsResult check_syntax_entry(QsBuffer path, QsBuffer code, const ast::SteadyNow& now);

}  // namespace brenwick::quillstrip
