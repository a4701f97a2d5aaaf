/*
 * Reads the process environment through getenv, copying each value before checking it. Invalid
 * UTF-8 looks unset to the value readers, while is_present still reports such a variable.
 */
#include "util/env.hpp"

#include <cstdlib>

#include "util/utf8.hpp"

namespace brenwick::env {

std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!utf8::is_valid(s)) return std::nullopt;
    return s;
}

std::optional<std::string> get_nonblank(const char* name) {
    auto v = get(name);
    if (!v) return std::nullopt;
    auto t = utf8::trim(*v);
    // A variable holding only blanks ends up like a missing one.
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool is_present(const char* name) { return std::getenv(name) != nullptr; }

void unset(const char* name) { ::unsetenv(name); }

}  // namespace brenwick::env
