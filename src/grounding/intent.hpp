#pragma once
// The identity of a tool call. Two spellings of the same call (a path with
// "./" or a doubled slash, options reordered or in long form, a directory
// change followed by a relative path) get the same call key, so the
// breakers and the recorder recognise a repeated call. Also the test that
// recognises a refusal by a security or approval gate.
//
// Pure functions; only `canonicalize_home_refs` reads the environment
// variable HOME.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace brenwick::grounding {

// One shell word: quotes and escapes removed, with whether a quoted part
// occurred in it.
struct IntentWord {
    std::string text;
    bool single_quoted = false;
    bool double_quoted = false;
    bool operator==(const IntentWord&) const = default;
};

// A word after home and path normalisation, with the word it came from.
struct NormalizedWord {
    std::string text;
    const IntentWord* source = nullptr;
};

// "<tool>:<argument text>": the canonical command intent for run_command,
// the compact JSON of the arguments (keys in byte order, "path" normalised)
// for every other tool.
std::string tool_call_key(std::string_view tool_name, const json::Json& arguments);

// A canonical text of what a shell command line does; "" when it holds no
// words.
std::string canonical_command_intent(std::string_view command);

// Whether a tool output begins (after leading white space) with the prefix
// of a security, privilege, approval or offline gate refusal.
bool is_gate_refusal(std::string_view output);

// Trimmed, backslashes turned into "/", every leading "./" removed.
std::string normalize_call_path(std::string_view text);
// "//" and "/./" collapsed, leading "./" and trailing "/" removed; URLs,
// "-", "." and ".." unchanged.
std::string normalize_path_arg(std::string_view text);
// "$HOME", "${HOME}", "~" and the value of HOME written as "${home}".
std::string canonicalize_home_refs(std::string_view text, bool single_quoted, bool double_quoted);
std::vector<NormalizedWord> normalize_intent_paths(const std::vector<IntentWord>& words);
std::string resolve_against_cwd(std::string_view text, const std::optional<std::string>& tracked_dir, bool& joined,
                                bool force);
std::string join_cwd_path(std::string_view dir, std::string_view path);
bool short_option_takes_value(std::string_view command, char letter);

}  // namespace brenwick::grounding
