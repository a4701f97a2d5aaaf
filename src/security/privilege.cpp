#include "security/privilege.hpp"

#include <array>
#include <string>
#include <utility>

#include "security/command_reading.hpp"
#include "shell/shell_scan.hpp"
#include "util/text.hpp"

namespace brenwick::security {

namespace {

// Nested text is examined to this depth: deeper levels report nothing.
constexpr size_t kMaxDepth = 4;

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPrivilegeWords{{
    {"sudo", "sudo"},
    {"sudoedit", "sudo"},
    {"su", "su"},
    {"doas", "doas"},
    {"pkexec", "pkexec"},
    {"runas", "runas"},
    {"gsudo", "gsudo"},
}};

std::optional<std::string_view> privilege_word(std::string_view name) {
    for (const auto& [n, word] : kPrivilegeWords) {
        if (n == name) return word;
    }
    return std::nullopt;
}

std::optional<std::string_view> find_in(const CommandReading& reading, size_t base_depth);

// cmd's "/c" and PowerShell's "-Command" take the rest of the words as a
// command line of their own, which the shell walk does not know.
std::optional<std::string_view> foreign_shell_word(const ReadCommand& c, const std::string& name, size_t depth) {
    if (auto rest = foreign_shell_line(c, name)) return find_in(CommandReading(*rest), depth + 1);
    return std::nullopt;
}

std::optional<std::string_view> find_in(const CommandReading& reading, size_t base_depth) {
    for (const auto& c : reading.commands()) {
        const size_t depth = base_depth + c.depth;
        if (depth > kMaxDepth || c.fields.empty()) continue;
        const std::string name = normalize_command_word(c.fields[0].value);
        if (auto w = privilege_word(name)) return w;
        if (auto w = foreign_shell_word(c, name, depth)) return w;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> find_privilege_command(const CommandReading& reading) { return find_in(reading, 0); }

std::optional<std::string_view> find_privilege_command(std::string_view command) {
    return find_privilege_command(read_command_line(command));
}

}  // namespace brenwick::security
