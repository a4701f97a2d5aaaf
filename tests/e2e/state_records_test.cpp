// What a run does with the records it keeps in its state folder when they
// cannot be taken at face value: a trial-edit record left by an earlier build,
// and a session record that cannot be written.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/fake_model/fake_model.hpp"
#include "support/run_brenwick.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

void write(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "<missing>";
    return {std::istreambuf_iterator<char>(in), {}};
}

const std::string kOriginal = "def average(total, count):\n    return total / count\n";
const std::string kTrialText = "def average(total, count):\n    return total // count\n";

// A record of an earlier build names its owner only by process id and start
// time (here pid 1, which is never the owner of a trial), and has no note of
// how the trial's write left the file. Returns the saved copy's path.
stdfs::path plant_earlier_build_record(const stdfs::path& state, const stdfs::path& file) {
    const stdfs::path journal = state / "trial_journal";
    stdfs::create_directories(journal);
    stdfs::permissions(journal, stdfs::perms::owner_all, stdfs::perm_options::replace);
    const stdfs::path saved = journal / "1-0-1.orig";
    write(saved, kOriginal);
    const json::Json record{{"file", file.string()},
                            {"original_sha256", hash::sha256_hex(kOriginal)},
                            {"mutants", {hash::sha256_hex(kTrialText)}},
                            {"pid", 1},
                            {"start_time", 0}};
    write(journal / "1-0-1.json", json::dump(record));
    return saved;
}

// An earlier build's record whose file now holds a third text (the user's,
// neither the original nor the trial's) is reported at the next start as a
// file changed since, naming where the pre-trial text is kept; one whose file
// still holds the trial's text is reported as unverifiable. Neither file is
// touched, and the pre-trial text stays where the report says.
TEST(TrialJournal, AnEarlierBuildsRecordIsReportedByWhatTheFileHoldsNow) {
    const struct {
        const char* name;
        std::string now;
        std::string report;
    } cases[] = {
        {"the user's own text", "def average(total, count):\n    return total / count if count else 0\n",
         " changed after an interrupted run left a trial edit in it; its content from before the trial is kept in "},
        {"the trial's text", kTrialText,
         " may still hold a trial edit of an interrupted run, but its record cannot show the file was not written "
         "since; its content from before the trial is kept in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const stdfs::path calc = box.workspace() / "calc.py";
        write(calc, c.now);
        const stdfs::path saved = plant_earlier_build_record(box.home() / "state", calc);

        auto r = run_brenwick(box, {"knowledge", "search", "nothing"});
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
        EXPECT_NE(r.stderr_text.find("Not restored: " + calc.string() + c.report + saved.string() + "."),
                  std::string::npos)
            << r.stderr_text;
        EXPECT_EQ(read(calc), c.now);
        EXPECT_EQ(read(saved), kOriginal);
    }
}

// A piped turn whose session cannot be stored (a file stands where the
// sessions folder belongs) still answers, and says on standard error that the
// session was not saved: a later resume would otherwise miss this turn.
TEST(PipedTurn, ASessionThatCannotBeSavedIsReportedOnStandardError) {
    Sandbox box;
    const stdfs::path state = box.home() / "state";
    stdfs::create_directories(state);
    write(state / "sessions", "a file where the sessions folder belongs");
    FakeModelServer model;
    FakeReply answer;
    answer.pieces = {sse_body({openai_delta("The release adds two fixes.")})};
    model.script("/v1/chat/completions", {answer});

    auto r = run_brenwick(box,
                          {"--backend", "openai", "--openai-url", model.base_url() + "/v1", "--openai-key", "sk-test",
                           "-m", "gpt-test"},
                          {}, std::string("summarise the release notes\n"));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("The release adds two fixes."), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stderr_text.find("[FAIL] Session not saved: "), std::string::npos) << r.stderr_text;
    EXPECT_EQ(r.stdout_text.find("Session not saved"), std::string::npos) << r.stdout_text;
    EXPECT_TRUE(stdfs::is_regular_file(state / "sessions"));
}

}  // namespace
}  // namespace brenwick::testing
