#pragma once
// The three cards of watch mode (banner, failure card, fix-ready card with its
// one-hunk inline diff) and two small text helpers. Texts are styled before
// they reach the shared card printers; outside text (test output, paths) is
// neutralised by those printers. Output goes to standard output.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::watch {

struct WatchFix;

struct DiffLine {
    enum class Kind { Header, Context, Removed, Added };
    std::string text;
    Kind kind = Kind::Context;
    bool operator==(const DiffLine&) const = default;
};

// Lines of a text: split at '\n', a '\r' before it dropped, no empty line
// after a final line end.
std::vector<std::string_view> split_text_lines(std::string_view text);

std::vector<DiffLine> build_inline_diff(std::string_view relative_path, std::string_view old_text,
                                        std::string_view new_text);

// The first `n` paths as texts with '/' separators.
std::vector<std::string> slash_path_texts(const std::vector<std::filesystem::path>& paths, std::size_t n);

// "HH:MM:SS" in UTC of `seconds_since_epoch`, and of now.
std::string utc_clock_text(std::int64_t seconds_since_epoch);
std::string utc_clock_text();

void print_watch_banner(std::string_view workspace, std::string_view project, std::string_view test_command,
                        std::uint64_t poll_ms, std::uint64_t debounce_ms, std::string_view mode);
void print_failure_card(const std::vector<std::filesystem::path>& changed, std::string_view test_command,
                        int exit_code, std::uint64_t duration_ms, std::string_view pruned,
                        std::string_view summary);
void print_fix_ready_card(const WatchFix& fix);

}  // namespace brenwick::watch
