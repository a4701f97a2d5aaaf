/*
 * Two independent, stateless helpers that look only at the bytes of one word; neither removes
 * quotes nor expands anything.
 */
#include "shell/shell_scan.hpp"

#include <cctype>

#include "util/text.hpp"

namespace brenwick::security {

bool is_env_assignment(std::string_view w) {
    if (w.empty() || w[0] == '-') return false;
    size_t eq = w.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    for (size_t i = 0; i < eq; ++i) {
        unsigned char c = static_cast<unsigned char>(w[i]);
        // The cast keeps isalnum defined for bytes above 127; the 0x80 test rejects those a locale
        // counts as letters.
        if (!(std::isalnum(c) && c < 0x80) && c != '_') return false;
    }
    return true;
}

std::string normalize_command_word(std::string_view w) {
    while (!w.empty() && (w[0] == '!' || w[0] == '(' || w[0] == '{' || w[0] == '@')) w.remove_prefix(1);
    // After the last '/' or '\', found from the end: a name is short, its path may not be.
    for (size_t at = w.size(); at-- > 0;) {
        if (w[at] == '/' || w[at] == '\\') {
            // A word ending in a separator, such as "bin/", becomes empty here.
            w.remove_prefix(at + 1);
            break;
        }
    }
    constexpr size_t kExtension = 4;  // ".exe", ".cmd", ".bat"
    if (w.size() >= kExtension && w[w.size() - kExtension] == '.') {
        const std::string ext = text::ascii_lower(w.substr(w.size() - kExtension));
        // Just one extension goes: "a.exe.cmd" gives "a.exe", and "(/usr/bin/Sudo.EXE" ends as
        // "sudo".
        if (ext == ".exe" || ext == ".cmd" || ext == ".bat") w.remove_suffix(kExtension);
    }
    return text::ascii_lower(w);
}

}  // namespace brenwick::security
