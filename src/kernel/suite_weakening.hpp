#pragma once
// The guard against weakening tests: compares one file's text before and
// after a change and lists every weakening found (assertions removed,
// commented out or turned into strings; skips and always-true assertions
// added). Counting happens on comment- and literal-masked text. A file is
// held to the test-file rule when its path names a test (either rule below)
// or, for the stretch its syntax marks as test code (kernel/suite_code), when
// that stretch loses assertions.
//
// Pure function; any thread. Fix replay, the tool dispatcher and the guards
// refuse a change whose report did not pass.
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::kernel {

struct TestWeakeningReport {
    std::vector<std::string> violations;
    bool passed = true;
};

TestWeakeningReport detect_test_weakening(std::string_view before, std::string_view after, std::string_view path);

// The shape of fix replay's `ReplayGuards::weakens_test` hook: true when the
// change from `before` to `after` weakens a test (the report did not pass).
bool weakens_test(std::string_view rel_path, std::string_view before, std::string_view after);

// A file the change removed and one it made whose texts share most lines
// (counted as git counts renames: the shared lines, blank ones aside, are at
// least half of both files' lines together, each line once per occurrence)
// is one file moved, its assertions with it: the weakening check compares
// its old text with its new one under the new path, not the old text with
// nothing. Each file is paired at most once, the best match first, in the
// order `gone` lists them.
struct FileMove {
    std::string from;
    std::string to;
    bool operator==(const FileMove&) const = default;
};
struct NamedText {
    std::string path;
    std::string_view text;
};
std::vector<FileMove> pair_moves(const std::vector<NamedText>& gone, const std::vector<NamedText>& made);

// True when the path names a test file (by folder or by file name): this
// check's own, older rule, kept beside kernel::is_test_path.
bool is_test_file_path(std::string_view path);

}  // namespace brenwick::kernel
