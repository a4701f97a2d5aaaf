// The fixed refusal texts other modules return on the gates' behalf.
#include <gtest/gtest.h>

#include "tool_contract/markers.hpp"

namespace brenwick::markers {
namespace {

// Compares each text in full, because a changed word, quote or prefix would alter what the calling
// modules return. The file name or command is placed between single quotes exactly as given.
// Neighbouring string literals join without a separator, so a space at the end of one piece
// belongs to the text. EXPECT_EQ lets the loop go on after a mismatch, so one run reports every
// text that differs.
TEST(Markers, RefusalTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {critical_write_denied("Cargo.toml"),
         "Security Gate: write_file to critical project file 'Cargo.toml' was denied by user."},
        {critical_patch_denied("go.mod"),
         "Security Gate: apply_patch modification to critical project file 'go.mod' was denied by user."},
        {interactive_handoff_declined("python app.py"),
         "Approval Gate: Interactive terminal handoff for 'python app.py' was declined by operator."},
        {interactive_not_possible("python app.py"),
         "error: Interactive stdin command 'python app.py' cannot execute in non-interactive mode (stdin is disabled "
         "to prevent deadlock)."},
        {interactive_auto_run_skipped("npm init"),
         "[Skipped interactive auto-run: 'npm init' requires interactive terminal stdin and the user did not ask to "
         "execute it. Tell the user how to run it manually.]"},
        {dry_run_command_skipped("rm x"), "[DRY-RUN] Command 'rm x' was skipped because dry-run mode is enabled."},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace brenwick::markers
