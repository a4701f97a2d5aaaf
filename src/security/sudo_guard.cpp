#include "security/sudo_guard.hpp"

#include <algorithm>
#include <iterator>

#include "tool_contract/markers.hpp"
#include "security/shell_scan.hpp"
#include "util/text.hpp"

namespace brenwick::security {

namespace {

constexpr unsigned kDepthLimit = 5;

const std::string& non_interactive_message() {
    static const std::string m = markers::concat(
        {markers::kSecurityBlockLead,
         "Non-interactive sudo password injection (-S / --stdin / -A / --askpass) is blocked. Use the interactive "
         "TTY privilege gate instead."});
    return m;
}

const std::string& askpass_message() {
    static const std::string m =
        markers::concat({markers::kSecurityBlockLead, "Overriding SUDO_ASKPASS is blocked. Use the interactive TTY privilege gate instead."});
    return m;
}

bool takes_argument(std::string_view a) {
    static constexpr std::string_view kWithArg[] = {
        "-u",     "-g",     "-h",     "-p",      "-t",      "-r",      "-C",           "-T",           "-U",
        "-D",     "-R",     "-a",     "-c",      "--user",  "--host",  "--type",       "--role",       "--auth",
        "--group", "--chdir", "--prompt", "--chroot", "--close-from", "--other-user", "--login-class",
        "--command-timeout"};
    return std::find(std::begin(kWithArg), std::end(kWithArg), a) != std::end(kWithArg);
}

// Walks sudo's options starting at `j`: a finding when an option makes sudo
// read the password without the terminal, otherwise the index of the command
// that sudo runs.
CommandWalk::Decision sudo_options(const std::vector<std::string>& words, size_t j) {
    CommandWalk::Decision d;
    while (j < words.size()) {
        const std::string& a = words[j];
        if (a == "--") {
            ++j;
            break;
        }
        if (a.empty() || a[0] != '-') break;
        if (a == "--askpass" || a == "--stdin" ||
            (!text::starts_with(a, "--") && a.find_first_of("AS", 1) != std::string::npos)) {
            d.kind = CommandWalk::Kind::Found;
            d.finding = non_interactive_message();
            return d;
        }
        j += takes_argument(a) ? 2 : 1;
    }
    d.kind = CommandWalk::Kind::ContinueAt;
    d.next = std::min(j, words.size());
    return d;
}

}  // namespace

bool is_sudo_askpass_assignment(std::string_view word) {
    return is_env_assignment(word) && word.find('=') == 12 && text::ascii_upper(word.substr(0, 12)) == "SUDO_ASKPASS";
}

SecurityVerdict check_sudo_injection(std::string_view command, unsigned depth) {
    if (depth >= kDepthLimit) return SecurityVerdict::allowed();
    for (const auto& sub : extract_command_substitutions(command)) {
        auto v = check_sudo_injection(sub, depth + 1);
        if (v.is_blocked()) return v;
    }
    CommandWalk walk;
    walk.on_assignment = [](std::string_view w) -> std::optional<std::string> {
        if (is_sudo_askpass_assignment(w)) return askpass_message();
        return std::nullopt;
    };
    walk.on_trace_env = walk.on_assignment;
    walk.on_name = [](const std::string& name, const std::vector<std::string>& words, size_t i) {
        if (name == "sudo" || name == "sudoedit") return sudo_options(words, i + 1);
        CommandWalk::Decision d;
        if (name == "export") {
            for (size_t k = i + 1; k < words.size(); ++k) {
                const std::string& a = words[k];
                if ((a.empty() || a[0] != '-') && is_sudo_askpass_assignment(a)) {
                    d.kind = CommandWalk::Kind::Found;
                    d.finding = askpass_message();
                    return d;
                }
            }
            d.kind = CommandWalk::Kind::EndSegment;
        }
        return d;
    };
    walk.nested = [depth](std::string_view text) -> std::optional<std::string> {
        auto v = check_sudo_injection(text, depth + 1);
        if (v.is_blocked()) return v.message();
        return std::nullopt;
    };
    for (const auto& segment : split_command_segments(command)) {
        if (auto found = walk.run(segment)) return SecurityVerdict::blocked(std::move(*found));
    }
    return SecurityVerdict::allowed();
}

}  // namespace brenwick::security
