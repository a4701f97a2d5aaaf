/*
 * Builds one quoted shell word; an empty word yields '' and so stays an argument.
 */
#include "util/list_helpers.hpp"

namespace brenwick {

std::string shell_quote(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out += "'";
    return out;
}

}  // namespace brenwick
