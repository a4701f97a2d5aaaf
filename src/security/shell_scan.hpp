#pragma once
// Small shell-structure scanners shared by the privilege detection, the
// non-interactive sudo guard and the mutation classifier. Each has its own,
// deliberately simple quoting rules; none runs a shell or expands anything.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::security {

// Inner command texts of "$( )", "<( )", ">( )" and backtick substitutions,
// in order of opening. Arithmetic "$((" and anything in single quotes are
// skipped; nested substitutions stay inside their outer text.
std::vector<std::string> extract_command_substitutions(std::string_view command);

// Simple commands cut at newline, ";", "&", "&&", "|" and "||" outside
// quotes. Quotes and backslashes stay in the texts; blank pieces are dropped.
std::vector<std::string> split_command_segments(std::string_view command);

// Shell words of one segment with quotes and backslash escapes resolved; an
// empty pair of quotes gives an empty word.
std::vector<std::string> split_shell_words(std::string_view segment);

// The -c command string among the words that follow a shell's name.
std::optional<std::string> find_shell_command_string(const std::vector<std::string>& words_after_shell);

// NAME=value with NAME of ASCII letters, digits and "_" (not an option).
bool is_env_assignment(std::string_view word);

// if, do, then, elif, else, while, until, coproc.
bool is_shell_keyword(std::string_view word);

// Program name of a command word: leading "!({@" removed, directory dropped,
// ASCII lower-cased, a final ".exe", ".cmd" or ".bat" removed.
std::string normalize_command_word(std::string_view word);

// The command walk over one segment. It skips keywords, assignments and the
// wrapper commands (env, time, nice, xargs, timeout, shells with -c, eval...),
// handing nested command texts to `nested`. A visitor settles the names it
// cares about; a finding (any text) ends the whole walk.
struct CommandWalk {
    enum class Kind { NotSettled, EndSegment, ContinueAt, Found };
    struct Decision {
        Kind kind = Kind::NotSettled;
        size_t next = 0;       // ContinueAt: index of the next word to examine
        std::string finding;   // Found
    };
    // A word that is an environment assignment (before the command or among
    // env's options); a finding stops the walk.
    std::function<std::optional<std::string>(std::string_view word)> on_assignment;
    // A command name at words[index]; may settle it.
    std::function<Decision(const std::string& name, const std::vector<std::string>& words, size_t index)> on_name;
    // The argument of strace/ltrace "-E".
    std::function<std::optional<std::string>(std::string_view value)> on_trace_env;
    // Examines a nested command text one level deeper.
    std::function<std::optional<std::string>(std::string_view text)> nested;

    // Walks one segment; returns the first finding, if any.
    std::optional<std::string> run(std::string_view segment) const;
};

}  // namespace brenwick::security
