#pragma once
// The line scanner's verdict on one target function, without a parser: an
// unguarded division whose divisor may be zero, or (in Rust) an .unwrap(),
// makes it vulnerable; otherwise it is hardened. Comments and literals are
// masked first, so text in them neither raises nor guards a hazard.
// Pure; appends exactly one finding (none for a blank "<module>" target).
#include <cstdint>
#include <string_view>

#include "ast_parser/audit_report.hpp"

namespace brenwick::kernel {

void detect_line_hazard(audit::FileAuditReport& tally, std::string_view function_name, uint64_t first_line,
                        std::string_view body);

// The leading run of ASCII letters, digits, '_' and '.'.
std::string_view leading_dotted_identifier(std::string_view text);

}  // namespace brenwick::kernel
