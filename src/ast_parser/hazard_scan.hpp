#pragma once
// The syntax-tree hazard audit of one file: division by a divisor that may
// be zero, dynamic code execution, Rust .unwrap(), Python open() outside a
// with block, and literal-index access to a parameter never proven
// non-empty. Every named function is listed, with its findings or as one
// clean entry. Reads only the given text; keeps no state between calls.
#include <optional>
#include <string_view>

#include "ast_parser/audit_report.hpp"

namespace brenwick::ast {

// None when the path has no parser language or the parser gives no tree; the
// caller then audits the file by other means. One tree walk gathers the
// binding facts and sets the rule candidates aside with their paths; a second
// pass walks those paths once as a stack, carrying the guards it passes, and
// judges each candidate as it is reached, so the cost grows linearly with the
// file.
std::optional<audit::FileAuditReport> scan_ast_hazards(std::string_view path, std::string_view source);

}  // namespace brenwick::ast
