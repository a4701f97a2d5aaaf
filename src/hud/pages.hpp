#pragma once
// Two cards of the session's slash commands: the help cockpit ("COMMAND
// COCKPIT", for /help and in place of the palette without a terminal) and the
// status page ("STATUS: Platform Topology & Telemetry", for /status and
// /stats). The *_lines forms return the card's lines for a given width; the
// printers take the card width themselves.
//
// Custom-command descriptions and instruction-file paths are outside text and
// pass the terminal sanitiser with the rest of each card line.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "prompt_engine/agents.hpp"
#include "telemetry/session_telemetry.hpp"
#include "tui/command_palette.hpp"

namespace brenwick::hud {

// The command cell: command (bold bright white), optional argument (dim),
// filler spaces up to 15 characters.
std::string format_help_cell(std::string_view command, std::optional<std::string_view> argument);
std::vector<std::string> help_cockpit_lines(const std::vector<tui::CustomCommand>& custom, size_t width);
void print_help_cockpit(const std::vector<tui::CustomCommand>& custom);

struct StatusInputs {
    const Cli& settings;
    std::filesystem::path workspace;
    const std::vector<AgentsInstruction>& instructions;
    const std::vector<tui::CustomCommand>& custom;
    const telemetry::SessionTelemetry& telemetry;  // a copy taken under the record's lock
};
// `trusted` and `stored_token` are what the page would look up itself.
std::vector<std::string> status_page_lines(const StatusInputs& in, size_t width, bool trusted,
                                           const std::optional<std::string>& stored_token,
                                           std::chrono::steady_clock::time_point now);
void print_status_page(const StatusInputs& in);

}  // namespace brenwick::hud
