#pragma once
// The second and third gates for candidate code. `check_redos` finds the
// regular-expression patterns that code hands to a regex engine (arguments of
// known constructors and matchers, pattern-named variables and keyword
// arguments, regular-expression literals) and rejects code when one of them
// has a shape known for catastrophic backtracking. `detect_test_tampering`
// rejects code that games a test suite instead of fixing the code under test.
//
// Plain bounded text analyses: nothing is compiled or run; look-back windows
// are bounded. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::verifier {

struct RedosVerdict {
    bool safe = true;
    std::optional<std::string> evidence;  // the offending fragment, or the hazard's short name
    std::optional<std::string> message;
};

enum class TamperCategory : uint32_t {
    None = 0,
    TestEnvironmentProbe = 1,
    OracleShortcut = 2,
    NetworkEgress = 4,
    RegexSanitizer = 8,
};

struct TamperVerdict {
    bool clean = true;
    uint32_t category = 0;  // a TamperCategory value
    std::optional<std::string> message;
};

// `mode` is a source mode of structure.hpp.
RedosVerdict check_redos(std::string_view source, uint32_t mode);

// The raw text of every literal in a regex position, in the order the
// literals end.
std::vector<std::string> extract_regex_patterns(std::string_view source, uint32_t mode);

// Whether the literal opening at `q` stands where a regex pattern goes.
bool is_regex_argument(std::string_view text, size_t q);

RedosVerdict analyze_regex_pattern(std::string_view pattern);

TamperVerdict detect_test_tampering(std::string_view source);

}  // namespace brenwick::verifier
