#pragma once
// A user's source file that holds trial rewrites (a one-line mutant under
// test) for a while, and the journal that gets it back after a crash.
//
// Promises:
// - Before the first mutant is written, the file's original bytes are saved
//   in the journal folder of the state folder, and before every mutant its
//   SHA-256 is added to the record: a trial never writes a file the journal
//   does not cover. When the journal cannot be written, no mutant is.
// - The original bytes go back on every way out the process controls: an
//   explicit `restore`, destruction without `keep`, and the exit clean-up
//   (normal exit, SIGTERM/SIGHUP, crash). The record is dropped once the file
//   holds its original again (or `keep` accepted the current text).
// - A process killed outright (SIGKILL) leaves its record behind:
//   `recover_interrupted_trials`, run at the next start, puts the original
//   back only for a file inside the workspace that start runs in, and only
//   where the file is still the trial's own write: one of the recorded
//   mutants, byte for byte, with the inode and times recorded right after the
//   write. A file written since (even with the same text) is never
//   overwritten: it is reported, with the place where its pre-trial content
//   is kept. Records of files outside that workspace wait for a start there.
// - The owner of a record is whoever holds the lock on its saved copy: the
//   kernel drops it when the owner dies, whatever PID namespace it runs in.
//   A record whose lock is held (another brenwick in the middle of a trial)
//   is left alone. Records of earlier builds carry only a process id, which
//   cannot be checked across namespaces: unless that process is visibly
//   running here, they are reported and their saved copy kept, never restored.
//
// Thread-safety: one TrialFile per file and thread; recovery may run
// alongside trials of other processes. Files and folders are private (0600,
// 0700): the saved bytes are the user's source.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/file_lock.hpp"

namespace brenwick::kernel {

// Where the records live: <state folder>/trial_journal.
std::filesystem::path trial_journal_dir();

class TrialFile {
public:
    // Remembers `original` as the file's bytes; writes nothing yet.
    TrialFile(std::filesystem::path path, std::string original,
              std::filesystem::path journal_dir = trial_journal_dir());
    TrialFile(const TrialFile&) = delete;
    TrialFile& operator=(const TrialFile&) = delete;
    ~TrialFile();

    // Journals the mutant, then writes it over the file.
    Status write_mutant(std::string_view text);
    // Writes the original bytes back and drops the record.
    Status restore();
    // The file keeps the text it holds now (an accepted fix); drops the record.
    void keep();

    const std::filesystem::path& path() const { return path_; }
    const std::string& original() const { return original_; }

private:
    Status write_record();
    void drop_record();
    void record_own_write();

    std::filesystem::path path_;
    std::string original_;
    std::filesystem::path journal_dir_;
    std::string id_;
    std::vector<std::string> mutant_hashes_;
    // The file as the last mutant write left it.
    std::optional<fs::FileIdentity> written_;
    // Held on the saved copy while the record exists: tells recovery we live.
    fs::FileLock owner_lock_;
    bool dirty_ = false;
    bool recorded_ = false;
    std::uint64_t cleanup_id_ = 0;
};

struct RecoveredTrial {
    enum class Outcome {
        Restored,      // the file held a recorded mutant and has its original back
        ChangedSince,  // the file changed after the trial: left as it is
        Unverifiable,  // a record that cannot show the file is still the trial's write: left as it is
    };
    Outcome outcome = Outcome::Restored;
    std::filesystem::path file;
    // ChangedSince, Unverifiable: the saved pre-trial bytes, kept for the user.
    std::filesystem::path saved_copy;
};

// Settles the records of trials whose process is gone and whose file lies in
// `workspace`, as the header says. Records of a file that already holds its
// original are dropped silently.
std::vector<RecoveredTrial> recover_interrupted_trials(const std::filesystem::path& workspace,
                                                       const std::filesystem::path& journal_dir = trial_journal_dir());

// The line that tells the user what recovery did with one file.
std::string recovered_trial_line(const RecoveredTrial& r);

}  // namespace brenwick::kernel
