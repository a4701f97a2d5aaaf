#pragma once
// `doctor`: whether this workspace and machine are ready for the agent —
// project kind, git state, developer tools, back-end reachability and the
// test command in use — shown as a card or one JSON document, and condensed
// into a one-line note for the conversation. No model is called, nothing is
// written.
//
// The tool probes, the git state and the back-end check are independent and
// run in parallel. Cancellation: the stop token (Ctrl+C) ends the back-end
// check; the run then gives an error of kind Cancelled and prints no report.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "doctor/backend.hpp"
#include "doctor/toolchain.hpp"
#include "http/client.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick::doctor {

inline constexpr std::string_view kDoctorEventPrefix = "[Local UI Event: User ran /doctor]";

struct NamedProbe {
    std::string name;  // the display name
    ToolProbe probe;
};

struct DoctorReport {
    std::string workspace;
    std::string project_label;
    std::vector<NamedProbe> tools;  // table order
    bool is_git_repo = false;
    std::string branch;
    bool clean = false;
    // The top of the repository git uses when it is not the workspace itself
    // (a folder inside a larger repository).
    std::optional<std::string> repository_root;
    // Why git may not use the repository the workspace's `.git` leads to.
    std::optional<std::string> git_refusal;
    BackendCheck backend;
    std::string toolchain_summary;
    std::string test_command_text;
    std::string summary;
};

struct DoctorInputs {
    std::string workspace;           // canonical display text
    bool workspace_trusted = false;  // may the probes start the workspace's own programs
};

// Gathers the facts without printing anything.
DoctorReport gather_doctor_report(const DoctorInputs& in, const http::HttpClient& client, const Cli& settings,
                                  std::stop_token stop = {}, const CheckClock& clock = {});

void print_doctor_card(const DoctorReport& report, const Cli& settings);
json::Json build_doctor_json(const DoctorReport& report, const Cli& settings);

// Shows a spinner (not under --json), gathers, prints the card or the JSON
// document and gives the summary note. Cancelled when `stop` fired.
Result<std::string> run_doctor_diagnostics(const DoctorInputs& in, const http::HttpClient& client,
                                           const Cli& settings, std::stop_token stop = {});

// The command-line route's work: the diagnostics with the summary dropped.
// The caller races it against Ctrl+C.
Status run_doctor_command(const DoctorInputs& in, const http::HttpClient& client, const Cli& settings,
                          std::stop_token stop);

// The interactive route: the summary to record, or none when Ctrl+C won (the
// interrupt line has then been printed) or the run failed.
std::optional<std::string> run_doctor_blocking(const DoctorInputs& in, const http::HttpClient& client,
                                               const Cli& settings);

// Shortens to `limit` characters with "..." when longer (limit >= 4).
std::string shorten_chars(std::string_view text, std::size_t limit);

}  // namespace brenwick::doctor
