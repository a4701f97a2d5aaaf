#pragma once
// Version texts of releases: reading "v1.4.0-rc.2" into numbers, ordering two
// releases, and reading the version a program reports about itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::updater {

struct VersionTriple {
    std::uint32_t major = 0, minor = 0, patch = 0;
    friend constexpr auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

// Trimmed, leading "v"s dropped, then "<major>.<minor>.<patch…>": the first two
// pieces whole decimal numbers (a leading "+" allowed), the third starting
// with digits; whatever follows the patch digits is ignored. "1.3" gives none.
std::optional<VersionTriple> parse_version(std::string_view text);

// True when `candidate` names a later release than `reference`. Equal numbers:
// a release beats its own pre-release ("1.3.0" over "1.3.0-rc.1") and two
// pre-releases compare their suffixes byte by byte. Unreadable texts: false.
bool is_newer_version(std::string_view candidate, std::string_view reference);

// The version text a program printed for --version ("brenwick 1.4.0\n" gives
// "1.4.0"): the last word of the first non-blank line, leading "v"s dropped.
// None when that word is no version.
std::optional<std::string> version_from_output(std::string_view output);

// Two version texts name the same release: equal once leading "v"s and
// surrounding white space are dropped.
bool same_release(std::string_view a, std::string_view b);

}  // namespace brenwick::updater
