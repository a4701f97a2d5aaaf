// Prints one of the session's cards or greetings to a real terminal, for the
// tmux tests that compare the screen with the expected lines.
//
//   hud_print_driver <help|status|telemetry|usage|greeting|step> <workspace>
//
// After the output it prints "DRIVER DONE".
#include <cstdio>
#include <string>

#include "hud/banners.hpp"
#include "../demo_inputs.hpp"
#include "hud/pages.hpp"
#include "telemetry/telemetry_cards.hpp"
#include "tui/output_lock.hpp"
#include "tui/step_tree.hpp"

using namespace brenwick;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string what = argv[1];
    const Cli settings = hud::testing::demo_settings(argv[2]);
    const auto t = hud::testing::demo_telemetry(std::chrono::steady_clock::now());
    const auto custom = hud::testing::demo_custom_commands();
    const std::vector<AgentsInstruction> files;
    if (what == "help") {
        hud::print_help_cockpit(custom);
    } else if (what == "status") {
        hud::print_status_page({settings, argv[2], files, custom, t});
    } else if (what == "telemetry") {
        telemetry::print_session_telemetry_card(t);
    } else if (what == "usage") {
        telemetry::print_usage_quota_card({}, t, "test-route");
    } else if (what == "greeting") {
        hud::print_session_greeting({argv[2], "Generic Workspace", 1, 2}, settings);
    } else if (what == "step") {
        auto step = tui::begin_tool_step(ParsedToolCall{"run_command", json::Json{{"command", "make"}}, false}, std::nullopt);
        tui::finish_tool_step(std::move(step), "exit_code: 1\nerror: \x1b[2J\x1b]0;title\x07 broke");
    }
    tui::write_stdout_line("DRIVER DONE");
    std::fflush(stdout);
    return 0;
}
