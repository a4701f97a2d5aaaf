/*
 * Goes through the commands of a reading in order and returns the first block it finds.
 * check_reading looks at a command's assignments, then at the options of sudo and of the programs
 * that set variables for others. check_foreign_shell turns a command line held in a command's
 * words into a new reading and sends it back through check_reading one level deeper.
 */
#include "security/sudo_guard.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "tool_contract/markers.hpp"
#include "security/command_reading.hpp"
#include "shell/shell_scan.hpp"
#include "util/text.hpp"

namespace brenwick::security {

namespace {

// Also ends the recursion between check_reading and check_foreign_shell, as commands at this depth
// are skipped before their words are looked at.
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

// Matches whole words only: `-u` takes the next word, while `--user=root` and `-uroot` carry their
// value and count as one.
bool takes_argument(std::string_view a) {
    static constexpr std::string_view kWithArg[] = {
        "-u",     "-g",     "-h",     "-p",      "-t",      "-r",      "-C",           "-T",           "-U",
        "-D",     "-R",     "-a",     "-c",      "--user",  "--host",  "--type",       "--role",       "--auth",
        "--group", "--chdir", "--prompt", "--chroot", "--close-from", "--other-user", "--login-class",
        "--command-timeout"};
    return std::find(std::begin(kWithArg), std::end(kWithArg), a) != std::end(kWithArg);
}

// Whether sudo's options, from words[j] on, make it read the password
// without the terminal. The options end at "--", an empty word or one not
// beginning with '-'.
bool sudo_reads_password_elsewhere(const ReadFields& words, size_t j) {
    while (j < words.size()) {
        const std::string& a = words[j].value;
        if (a == "--" || a.empty() || a[0] != '-') return false;
        // Short options can be clustered, so the letters are looked for throughout the word: `-kS`
        // counts like `-S`.
        if (a == "--askpass" || a == "--stdin" ||
            (!text::starts_with(a, "--") && a.find_first_of("AS", 1) != std::string::npos))
            return true;
        // In `sudo -u root -S id` this jumps from `-u` to `-S`; stopping at `root` would end the
        // options too early.
        j += takes_argument(a) ? 2 : 1;
    }
    return false;
}

bool any_askpass_assignment(const ReadFields& words, size_t from) {
    // Does not stop at the program env starts, so `env make SUDO_ASKPASS=x` matches too.
    for (size_t k = from; k < words.size(); ++k) {
        const std::string& a = words[k].value;
        if ((a.empty() || a[0] != '-') && is_sudo_askpass_assignment(a)) return true;
    }
    return false;
}

// strace and ltrace set a variable for the traced program with -E NAME=value.
bool traces_with_askpass(const ReadFields& words) {
    for (size_t k = 1; k + 1 < words.size(); ++k) {
        const std::string& a = words[k].value;
        if (a == "--" || a.empty() || a[0] != '-') return false;
        if (a == "-E" && is_sudo_askpass_assignment(words[k + 1].value)) return true;
    }
    return false;
}

// Declared ahead because check_foreign_shell and check_reading call each other.
SecurityVerdict check_reading(const CommandReading& reading, unsigned base_depth);

// cmd's "/c" and PowerShell's "-Command" hand the rest of their words to a
// command line of their own, which the shell walk does not know.
SecurityVerdict check_foreign_shell(const ReadCommand& c, const std::string& name, unsigned depth) {
    if (auto rest = foreign_shell_line(c, name)) return check_reading(CommandReading(*rest), depth + 1);
    return SecurityVerdict::allowed();
}

SecurityVerdict check_reading(const CommandReading& reading, unsigned base_depth) {
    for (const auto& c : reading.commands()) {
        // Depths add up across readings: a line found at depth 3 is read with base 4, so a command
        // at depth 1 inside it counts as 5 and is skipped.
        const unsigned depth = base_depth + static_cast<unsigned>(c.depth);
        if (depth >= kDepthLimit) continue;
        // Must come before the check for empty fields, since a bare `SUDO_ASKPASS=x` is a command
        // with no words.
        for (const auto& a : c.assignments) {
            if (is_sudo_askpass_assignment(a)) return SecurityVerdict::blocked(askpass_message());
        }
        if (c.fields.empty()) continue;
        const std::string name = normalize_command_word(c.fields[0].value);
        if ((name == "sudo" || name == "sudoedit") && sudo_reads_password_elsewhere(c.fields, 1))
            return SecurityVerdict::blocked(non_interactive_message());
        if ((name == "env" || name == "export") && any_askpass_assignment(c.fields, 1))
            return SecurityVerdict::blocked(askpass_message());
        if ((name == "strace" || name == "ltrace") && traces_with_askpass(c.fields))
            return SecurityVerdict::blocked(askpass_message());
        if (auto v = check_foreign_shell(c, name, depth); v.is_blocked()) return v;
    }
    return SecurityVerdict::allowed();
}

}  // namespace

bool is_sudo_askpass_assignment(std::string_view word) {
    // The name has 12 letters, so the first '=' must be at index 12; `SUDO_ASKPASS_X=1`, with it
    // at 14, fails before any letters are compared.
    return is_env_assignment(word) && word.find('=') == 12 && text::ascii_upper(word.substr(0, 12)) == "SUDO_ASKPASS";
}

SecurityVerdict check_sudo_injection(const CommandReading& reading) { return check_reading(reading, 0); }

}  // namespace brenwick::security
