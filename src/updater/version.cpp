/*
 * Turns release version texts into comparable numbers. The other public functions build on the
 * same trimming and "v" stripping; ordering and output reading also go through parse_version, so a
 * text it rejects is never newer and never reported. Nothing here keeps state, and unreadable
 * input yields an empty optional or false.
 */
#include "updater/version.hpp"

#include <charconv>
#include <limits>

namespace brenwick::updater {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view strip_v(std::string_view s) {
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    return s;
}

std::optional<std::uint32_t> whole_number(std::string_view s) {
    // from_chars takes no leading plus, so one is dropped here; a second one, or a minus, still
    // fails below.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Trailing characters fail as well as overflow, so "3x" and "4294967296" are both refused.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
    std::string_view s = strip_v(trim(text));
    size_t first = s.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    size_t second = s.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto major = whole_number(s.substr(0, first));
    auto minor = whole_number(s.substr(first + 1, second - first - 1));
    if (!major || !minor) return std::nullopt;
    std::string_view third = s.substr(second + 1);
    size_t digits = 0;
    while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
    // "1.3." and "1.3.x" end here; "v1.4.0-rc.2" leaves "0-rc.2", whose one digit gives patch 0.
    if (digits == 0) return std::nullopt;
    std::uint32_t patch = 0;
    auto [end, ec] = std::from_chars(third.data(), third.data() + digits, patch);
    // With at least one digit present, only a patch too large for 32 bits can fail.
    if (ec != std::errc()) return std::nullopt;
    return VersionTriple{*major, *minor, patch};
}

bool is_newer_version(std::string_view candidate, std::string_view reference) {
    auto c = parse_version(candidate);
    auto r = parse_version(reference);
    if (!c || !r) return false;
    // Suffixes matter only between equal numbers: 1.4.0-rc.1 beats 1.3.9 here.
    if (*c != *r) return *c > *r;
    size_t cdash = candidate.find('-');
    size_t rdash = reference.find('-');
    // A candidate without a dash wins only over a pre-release; two plain equal versions give
    // false, so neither is newer.
    if (cdash == std::string_view::npos) return rdash != std::string_view::npos;
    if (rdash == std::string_view::npos) return false;
    // Byte order, the longer text winning a shared prefix: what string_view's
    // comparison does over unsigned bytes.
    return candidate.substr(cdash + 1) > reference.substr(rdash + 1);
}

std::optional<std::string> version_from_output(std::string_view output) {
    while (!output.empty()) {
        size_t nl = output.find('\n');
        std::string_view line = trim(output.substr(0, nl));
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        if (line.empty()) continue;
        // The line is already trimmed, so the word after the last blank is never empty.
        size_t cut = line.find_last_of(" \t");
        std::string_view word = strip_v(cut == std::string_view::npos ? line : line.substr(cut + 1));
        // Only the first non-blank line counts: a banner there ends the search even if a version
        // follows.
        if (!parse_version(word)) return std::nullopt;
        return std::string(word);
    }
    return std::nullopt;
}

bool same_release(std::string_view a, std::string_view b) { return strip_v(trim(a)) == strip_v(trim(b)); }

}  // namespace brenwick::updater
