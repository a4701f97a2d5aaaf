#include "security/privilege.hpp"

#include <array>
#include <utility>

#include "security/shell_scan.hpp"

namespace brenwick::security {

namespace {

constexpr unsigned kMaxDepth = 4;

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

std::optional<std::string_view> find_at(std::string_view command, unsigned depth) {
    if (depth > kMaxDepth) return std::nullopt;
    for (const auto& sub : extract_command_substitutions(command)) {
        if (auto w = find_at(sub, depth + 1)) return w;
    }
    CommandWalk walk;
    walk.on_name = [](const std::string& name, const std::vector<std::string>&, size_t) {
        CommandWalk::Decision d;
        if (auto w = privilege_word(name)) {
            d.kind = CommandWalk::Kind::Found;
            d.finding = std::string(*w);
        }
        return d;
    };
    walk.nested = [depth](std::string_view text) -> std::optional<std::string> {
        if (auto w = find_at(text, depth + 1)) return std::string(*w);
        return std::nullopt;
    };
    for (const auto& segment : split_command_segments(command)) {
        if (auto found = walk.run(segment)) return privilege_word(*found);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> find_privilege_command(std::string_view command) {
    return find_at(command, 0);
}

}  // namespace brenwick::security
