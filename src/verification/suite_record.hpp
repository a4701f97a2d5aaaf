#pragma once
// What the tests were when a turn began, so that the program's own run of
// the project's test command can stand on them whatever the turn did.
//
// The record holds the content of every file of the test-code union (the
// gate's test files, kernel::SuiteFiles, plus whatever the caller's runner
// table names inside the workspace: pytest.ini, package.json, ...), found
// through git's index and its untracked, non-ignored files (a walk where the
// folder is no repository), never by reading every file. It has a budget of
// its own, independent of the turn's checkpoint: past `kRecordBudgetBytes`
// of content it keeps nothing and says why, and the turn is not verified.
//
// Ownership: the record owns its texts. Reads the file system and runs git
// once per call; not thread-safe per object, any thread otherwise.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::verification {

// The most test code the record keeps.
inline constexpr std::uint64_t kRecordBudgetBytes = 20u << 20;
// The most files a walk of a folder that is no repository looks at.
inline constexpr std::size_t kRecordWalkLimit = 200'000;

// Which files besides the test files the record keeps (a workspace-relative,
// '/'-separated path): the runner files the caller's table names.
using RecordScope = std::function<bool(std::string_view rel)>;

// One file of the union that differs between the record and the workspace.
struct SuiteChange {
    enum class Kind { Changed, Created, Deleted };
    Kind kind = Kind::Changed;
    std::string path;       // workspace-relative, '/' separated
    std::string before;     // empty when created
    bool runner_file = false;  // a runner file of the scope, not test code
    // What the view puts at `path`: the text as it stood; none removes it.
    std::optional<std::string> restore;
};

class SuiteRecord {
public:
    static SuiteRecord take(const std::filesystem::path& root, const RecordScope& scope);

    // Why the record cannot stand for the tests as they stood (past its
    // budget, no listing); none when it can.
    const std::optional<std::string>& unusable() const { return unusable_; }
    // The files of the union now differing from the record, in path order.
    std::vector<SuiteChange> changes(const RecordScope& scope) const;
    std::uint64_t bytes() const { return bytes_; }

private:
    std::filesystem::path root_;
    std::map<std::string, std::string> files_;
    std::uint64_t bytes_ = 0;
    std::optional<std::string> unusable_;
};

}  // namespace brenwick::verification
