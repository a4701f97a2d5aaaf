#include "kernel/trial_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "session_store/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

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

// Rewrites `p` in place (same inode) with the same text until the kernel
// has given it new times: a user saving the very text the trial wrote.
void rewrite_in_place(const stdfs::path& p) {
    const auto before = fs::file_identity(p);
    ASSERT_TRUE(before);
    const std::string text = read(p);
    constexpr int kTries = 100000;
    for (int i = 0; i < kTries; ++i) {
        ASSERT_TRUE(fs::write_file_nofollow(p, text));
        const auto now = fs::file_identity(p);
        if (now && *now != *before) return;
    }
    FAIL() << "the file's times never changed";
}

class TrialJournal : public ::testing::Test {
protected:
    stdfs::path workspace() const { return tmp_.path() / "ws"; }
    stdfs::path file() const { return workspace() / "calc.py"; }
    stdfs::path journal() const { return tmp_.path() / "journal"; }
    void SetUp() override {
        stdfs::create_directories(workspace());
        write(file(), kOriginal);
    }
    std::vector<RecoveredTrial> recover() const { return recover_interrupted_trials(workspace(), journal()); }

    // A process that writes the mutant through a TrialFile and then is killed
    // outright (SIGKILL in the middle of a trial) or, with `alive`, waits
    // until `alive` is closed and is killed then.
    pid_t trial_in_child(const stdfs::path& target, int alive = -1, int other_end = -1) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (other_end >= 0) ::close(other_end);
            TrialFile trial(target, std::string(kOriginal), journal());
            if (!trial.write_mutant(kMutant)) ::_exit(3);
            if (alive >= 0) {
                char c;
                (void)!::read(alive, &c, 1);
            }
            ::raise(SIGKILL);
            ::_exit(4);
        }
        return pid;
    }
    void killed_mid_trial(const stdfs::path& target) {
        const pid_t pid = trial_in_child(target);
        ASSERT_GE(pid, 0);
        reap_killed(pid);
        ASSERT_EQ(read(target), kMutant);
    }
    static void reap_killed(pid_t pid) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    TempDir tmp_;
};

TEST_F(TrialJournal, AKilledTrialIsRestoredOnlyWhereTheFileIsStillItsOwnWrite) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> after_kill;
        std::optional<RecoveredTrial::Outcome> outcome;
        std::string_view final_text;
    };
    using O = RecoveredTrial::Outcome;
    const Case cases[] = {
        {"untouched since", [](const stdfs::path&) {}, O::Restored, kOriginal},
        {"edited by the user", [](const stdfs::path& f) { write(f, "def within(i, n):\n    return True\n"); },
         O::ChangedSince, "def within(i, n):\n    return True\n"},
        // The user made the trial's very change by hand: same bytes, not the
        // trial's write, so not the trial's to undo.
        {"same text saved by the user", [](const stdfs::path& f) { write(f, kMutant); }, O::ChangedSince, kMutant},
        {"same text saved in place", rewrite_in_place, O::ChangedSince, kMutant},
        {"deleted by the user", [](const stdfs::path& f) { stdfs::remove(f); }, O::ChangedSince, "<missing>"},
        {"already put back", [](const stdfs::path& f) { write(f, kOriginal); }, std::nullopt, kOriginal},
    };
    for (const Case& c : cases) {
        write(file(), kOriginal);
        killed_mid_trial(file());
        c.after_kill(file());
        auto recovered = recover();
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
        if (*c.outcome != O::Restored) {
            // The user's text wins; the pre-trial bytes are kept for them and
            // named, and the report is not repeated.
            EXPECT_EQ(read(recovered[0].saved_copy), kOriginal) << c.name;
            EXPECT_NE(line.find(recovered[0].saved_copy.string()), std::string::npos) << line;
            EXPECT_TRUE(recover().empty()) << c.name;
            stdfs::remove(recovered[0].saved_copy);
        }
        EXPECT_EQ(entries(journal()), 0u) << c.name;
    }
}

// A record is acted on only from the workspace its file lies in: a start in
// another folder leaves it (and the file) for a start there. A link inside
// the workspace leading out of it counts as outside.
TEST_F(TrialJournal, RecoveryWritesOnlyInsideTheWorkspaceItStartsIn) {
    const stdfs::path elsewhere = tmp_.path() / "elsewhere";
    stdfs::create_directories(elsewhere);
    for (const char* name : {"profile.sh", "linked.sh"}) write(elsewhere / name, kOriginal);
    killed_mid_trial(elsewhere / "profile.sh");
    stdfs::create_symlink(elsewhere / "linked.sh", workspace() / "linked.sh");
    killed_mid_trial(workspace() / "linked.sh");

    EXPECT_TRUE(recover().empty());
    for (const char* name : {"profile.sh", "linked.sh"}) EXPECT_EQ(read(elsewhere / name), kMutant) << name;
    EXPECT_EQ(entries(journal()), 4u) << "both records wait, with their saved copies";

    auto there = recover_interrupted_trials(elsewhere, journal());
    EXPECT_EQ(there.size(), 2u);
    for (const char* name : {"profile.sh", "linked.sh"}) EXPECT_EQ(read(elsewhere / name), kOriginal) << name;
    EXPECT_EQ(entries(journal()), 0u);
}

// The owner of a record is told by the lock it holds, not by a process id: a
// trial that is alive in another process is never restored underneath, and
// once the kernel has dropped its lock (SIGKILL) the next start restores.
TEST_F(TrialJournal, ARecordIsSettledOnlyOnceItsOwnerIsGone) {
    int alive[2];
    ASSERT_EQ(::pipe(alive), 0);
    const pid_t pid = trial_in_child(file(), alive[0], alive[1]);
    ASSERT_GE(pid, 0);
    ::close(alive[0]);
    EXPECT_TRUE(::brenwick::testing::eventually([&] { return read(file()) == kMutant && entries(journal()) == 2; }));
    EXPECT_TRUE(recover().empty());
    EXPECT_EQ(read(file()), kMutant);
    ::close(alive[1]);
    reap_killed(pid);
    auto recovered = recover();
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].outcome, RecoveredTrial::Outcome::Restored);
    EXPECT_EQ(read(file()), kOriginal);
}

// Records of earlier builds name only a process id and start time, which mean
// nothing across PID namespaces: never restored, reported with the saved copy.
TEST_F(TrialJournal, RecordsOfEarlierBuildsAreReportedNotRestored) {
    ASSERT_TRUE(fs::create_dirs(journal(), 0700));
    write(file(), kMutant);
    write(journal() / "1-0-1.orig", kOriginal);
    const json::Json record{{"file", file().native()},
                            {"original_sha256", hash::sha256_hex(kOriginal)},
                            {"mutants", {hash::sha256_hex(kMutant)}},
                            {"pid", 1},
                            {"start_time", 0}};
    write(journal() / "1-0-1.json", json::dump(record));
    auto recovered = recover();
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].outcome, RecoveredTrial::Outcome::Unverifiable);
    EXPECT_EQ(read(file()), kMutant);
    EXPECT_EQ(read(recovered[0].saved_copy), kOriginal);
    EXPECT_NE(recovered_trial_line(recovered[0]).find(recovered[0].saved_copy.string()), std::string::npos);
    EXPECT_TRUE(recover().empty()) << "reported once";
}

// A record whose process is still running belongs to a trial in progress:
// another start leaves it and the file alone.
TEST_F(TrialJournal, ARunningTrialIsLeftAloneAndCleansUpAfterItself) {
    {
        TrialFile trial(file(), std::string(kOriginal), journal());
        ASSERT_TRUE(trial.write_mutant(kMutant));
        EXPECT_EQ(entries(journal()), 2u);  // the record and the saved bytes
        EXPECT_TRUE(recover().empty());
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
