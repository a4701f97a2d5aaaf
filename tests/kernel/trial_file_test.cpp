#include "kernel/trial_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "session_store/temp_dir.hpp"
#include "util/fs.hpp"

namespace brenwick::kernel {
namespace {

namespace stdfs = std::filesystem;
using brenwick::testing::TempDir;

std::string read(const stdfs::path& p) { return fs::read_regular_file(p, fs::kSourceFileCap).value_or("<missing>"); }
void write(const stdfs::path& p, std::string_view text) { ASSERT_TRUE(fs::atomic_write(p, text)); }

size_t entries(const stdfs::path& dir) {
    std::error_code ec;
    if (!stdfs::exists(dir, ec)) return 0;
    return static_cast<size_t>(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
}

constexpr std::string_view kOriginal = "def within(i, n):\n    assert i < n\n";
constexpr std::string_view kMutant = "def within(i, n):\n    assert i <= n\n";

class TrialJournal : public ::testing::Test {
protected:
    stdfs::path file() const { return tmp_.path() / "calc.py"; }
    stdfs::path journal() const { return tmp_.path() / "journal"; }
    void SetUp() override { write(file(), kOriginal); }

    // A process that writes the mutant through a TrialFile and is then
    // killed outright, as SIGKILL in the middle of a trial would.
    void killed_mid_trial() {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TrialFile trial(file(), std::string(kOriginal), journal());
            if (!trial.write_mutant(kMutant)) ::_exit(3);
            ::raise(SIGKILL);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_EQ(read(file()), kMutant);
    }

    TempDir tmp_;
};

TEST_F(TrialJournal, AKilledTrialIsRestoredOnlyWhereTheFileStillHoldsTheMutant) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> after_kill;
        std::optional<RecoveredTrial::Outcome> outcome;
        std::string_view final_text;
    };
    const Case cases[] = {
        {"untouched since", [](const stdfs::path&) {}, RecoveredTrial::Outcome::Restored, kOriginal},
        {"edited by the user", [](const stdfs::path& f) { write(f, "def within(i, n):\n    return True\n"); },
         RecoveredTrial::Outcome::ChangedSince, "def within(i, n):\n    return True\n"},
        {"deleted by the user", [](const stdfs::path& f) { stdfs::remove(f); }, RecoveredTrial::Outcome::ChangedSince,
         "<missing>"},
        {"already put back", [](const stdfs::path& f) { write(f, kOriginal); }, std::nullopt, kOriginal},
    };
    for (const Case& c : cases) {
        write(file(), kOriginal);
        killed_mid_trial();
        c.after_kill(file());
        auto recovered = recover_interrupted_trials(journal());
        EXPECT_EQ(read(file()), c.final_text) << c.name;
        if (!c.outcome) {
            EXPECT_TRUE(recovered.empty()) << c.name;
            EXPECT_EQ(entries(journal()), 0u) << c.name;
            continue;
        }
        ASSERT_EQ(recovered.size(), 1u) << c.name;
        EXPECT_EQ(recovered[0].outcome, *c.outcome) << c.name;
        EXPECT_EQ(recovered[0].file, file()) << c.name;
        const std::string line = recovered_trial_line(recovered[0]);
        EXPECT_NE(line.find(file().string()), std::string::npos) << line;
        if (*c.outcome == RecoveredTrial::Outcome::ChangedSince) {
            // The user's text wins; the pre-trial bytes are kept for them and
            // named, and the report is not repeated.
            EXPECT_EQ(read(recovered[0].saved_copy), kOriginal) << c.name;
            EXPECT_NE(line.find(recovered[0].saved_copy.string()), std::string::npos) << line;
            EXPECT_TRUE(recover_interrupted_trials(journal()).empty()) << c.name;
            stdfs::remove(recovered[0].saved_copy);
        }
        EXPECT_EQ(entries(journal()), 0u) << c.name;
    }
}

// A record whose process is still running belongs to a trial in progress:
// another start leaves it and the file alone.
TEST_F(TrialJournal, ARunningTrialIsLeftAloneAndCleansUpAfterItself) {
    {
        TrialFile trial(file(), std::string(kOriginal), journal());
        ASSERT_TRUE(trial.write_mutant(kMutant));
        EXPECT_EQ(entries(journal()), 2u);  // the record and the saved bytes
        EXPECT_TRUE(recover_interrupted_trials(journal()).empty());
        EXPECT_EQ(read(file()), kMutant);
        ASSERT_TRUE(trial.restore());
        EXPECT_EQ(read(file()), kOriginal);
        EXPECT_EQ(entries(journal()), 0u);
        // A second trial of the same mutant is journaled again.
        ASSERT_TRUE(trial.write_mutant(kMutant));
        EXPECT_EQ(entries(journal()), 2u);
    }
    // Dropped without restore: the original is back and the record gone.
    EXPECT_EQ(read(file()), kOriginal);
    EXPECT_EQ(entries(journal()), 0u);

    {
        TrialFile winner(file(), std::string(kOriginal), journal());
        ASSERT_TRUE(winner.write_mutant(kMutant));
        winner.keep();
    }
    EXPECT_EQ(read(file()), kMutant);
    EXPECT_EQ(entries(journal()), 0u);
}

// No journal, no trial: the user's file is never rewritten uncovered.
TEST_F(TrialJournal, AJournalThatCannotBeWrittenStopsTheTrial) {
    write(tmp_.path() / "blocker", "a file where the journal folder should be");
    TrialFile trial(file(), std::string(kOriginal), tmp_.path() / "blocker" / "journal");
    EXPECT_FALSE(trial.write_mutant(kMutant));
    EXPECT_EQ(read(file()), kOriginal);
}

}  // namespace
}  // namespace brenwick::kernel
