/*
 * Returns a default-constructed ShellScript for any text.
 */
#include "security/shell_syntax.hpp"

namespace brenwick::security {

ShellScript parse_shell(std::string_view text) {
    ShellScript script;
    (void)text;
    return script;
}

}  // namespace brenwick::security
