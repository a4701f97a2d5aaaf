// The turn's rules for when its own test run stands and when the program
// runs the project's command, on inputs the turn loop hands over. No run is
// made here: the cases are those decided before one would start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/run_evidence.hpp"
#include "agent/turn_outcome.hpp"
#include "support/file_text.hpp"
#include "util/fs.hpp"
#include "verification/suite_check.hpp"

namespace brenwick::agent {
namespace {

namespace stdfs = std::filesystem;

struct Workspace {
    stdfs::path root;
    Workspace() : root(*fs::make_private_temp_dir("turn-outcome-test-")) {
        testing::write_text(root / "calc.py", "x = 1\n");
        testing::write_text(root / "tests/test_calc.py", "def test_a():\n    assert True\n");
    }
    ~Workspace() {
        std::error_code ec;
        stdfs::remove_all(root, ec);
    }
};

const verification::RecordScope kScope = [](std::string_view rel) { return is_runner_configuration(rel); };

TEST(TurnOutcome, WhenTheModelsRunStandsAndWhenTheProgramWouldRun) {
    struct Case {
        const char* name;
        bool test_ran;
        bool passed;
        const char* model_note;  // "" for a whole-suite run
        bool change_tests;
        bool command_known;
        const char* outcome;
        const char* note;  // "" for none
        bool announced;    // the program's run was to start
        const char* program = "pytest";  // what decided the model's line
    };
    const Case cases[] = {
        {"no test after the change", false, false, "", false, true, "APPLIED_NO_TEST_GATE", "", false},
        {"the model's whole-suite pass over the tests as they were", true, true, "", false, true, "VERIFIED", "",
         false},
        {"the model's failing run needs no second run", true, false, "", true, true, "UNRESOLVED", "", false},
        {"a narrowed pass with no command known", true, true, "the run selected tests with -k a", false, false,
         "APPLIED_NO_TEST_GATE",
         "the run selected tests with -k a; no test command is known for this workspace (set `test_command`)", false},
        {"a whole-suite pass over changed tests with no command known", true, true, "", true, false,
         "APPLIED_NO_TEST_GATE", "no test command is known for this workspace (set `test_command`)", false},
        // A wrapper's words do not tell what ran: the program's run decides
        // (here refused before it starts).
        {"a wrapper's pass", true, true, "", false, true, "APPLIED_NO_TEST_GATE", "not the suite", false, "make"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        const verification::SuiteRecord record = verification::SuiteRecord::take(w.root, kScope);
        testing::write_text(w.root / "calc.py", "x = 2\n");
        if (c.change_tests) testing::write_text(w.root / "tests/conftest.py", "import calc\n");
        telemetry::SharedTelemetry session;
        TurnOutcomeInputs in;
        in.workspace = w.root;
        in.files_edited = true;
        in.touched_files = {"calc.py"};
        if (c.test_ran) in.last_test_command = "pytest -q";
        in.test_program = c.program;
        in.last_test_ok = c.passed && std::string(c.model_note).empty();
        if (*c.model_note) in.last_test_note = c.model_note;
        in.suite_record = &record;
        in.project_test_command = [&]() -> std::optional<std::string> {
            return c.command_known ? std::optional<std::string>("true") : std::nullopt;
        };
        bool announced = false;
        in.announce = [&](std::string_view) { announced = true; };
        // A known command is refused before it starts, so no case runs it.
        in.command_not_whole = [](const std::string&) { return std::optional<std::string>("not the suite"); };
        const TurnOutcome out = finish_turn_bookkeeping(in, session);
        ASSERT_TRUE(out.receipt);
        EXPECT_EQ(out.receipt->outcome, c.outcome);
        EXPECT_EQ(out.receipt->unverified_note.value_or(""), c.note);
        EXPECT_EQ(announced, c.announced);
    }
}

}  // namespace
}  // namespace brenwick::agent
