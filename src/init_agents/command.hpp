#pragma once
// `init`: generate AGENTS.md and write it inside the workspace, refusing to
// overwrite an existing file unless forced, or preview it on standard output;
// report as a card or as JSON. The file is written only after the whole
// analysis succeeded, atomically, so a failure leaves the workspace as it was.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "init_agents/report.hpp"
#include "util/error.hpp"

namespace brenwick::init_agents {

inline constexpr std::string_view kInitEventPrefix = "[Local UI Event: User ran /init]";

struct InitOptions {
    std::optional<std::string> output;  // relative to the workspace; none: "AGENTS.md"
    bool force = false;
    bool stdout = false;
    bool json = false;
};

Result<InitReport> run_init_agents(const std::filesystem::path& workspace, const InitOptions& options);

void print_init_report(const InitReport& report);
std::string init_ui_event_note(const InitReport& report);

// The words of an "/init" line: "--force" and "--stdout", exact; none when
// the line is not an /init command ("/initx" is not).
std::optional<InitOptions> parse_init_line(std::string_view line);

// What a run prints on success: the JSON form with `json`, the document
// exactly with `stdout`, else the card.
void print_init_outcome(const InitReport& report, const InitOptions& options);

// The interactive /init handler: runs, prints, and gives the note for the
// conversation (none after a failure, which it prints as a "[FAIL]" line).
std::optional<std::string> run_init_slash_command(const std::filesystem::path& workspace, std::string_view line);

}  // namespace brenwick::init_agents
