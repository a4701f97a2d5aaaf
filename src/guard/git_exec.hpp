#pragma once
// How the guard starts git, and the one batched reader of staged and
// committed file texts. Every run is a read-only run of the one git runner
// (git/run.hpp): nothing the repository's configuration names runs and no
// optional lock is taken. The environment (GIT_INDEX_FILE, GIT_DIR in hooks)
// is inherited.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/guard.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"

namespace brenwick::guard::detail {

struct GitOutput {
    int status = 0;
    std::string out;  // raw bytes
    std::string err;
    bool ok() const { return status == 0; }
};

// Fails only when git cannot be started.
Result<GitOutput> run_git(const std::filesystem::path& dir, std::vector<std::string> args);

// Texts of git objects (":path", "HEAD:path") through one long-lived
// `git cat-file --batch`, started on first use in `dir`. Not thread-safe; one
// reader per scan. A reader whose git died answers nothing from then on.
class BlobReader {
public:
    explicit BlobReader(std::filesystem::path dir) : dir_(std::move(dir)) {}
    BlobReader(const BlobReader&) = delete;
    BlobReader& operator=(const BlobReader&) = delete;
    ~BlobReader();

    // The blob's bytes; none for a missing object, a non-blob or a broken reader.
    std::optional<std::string> read(std::string_view object_name);

private:
    bool start();
    bool fill(size_t want);
    std::optional<std::string> take_line();

    std::filesystem::path dir_;
    std::optional<platform::Child> child_;
    std::string buffer_;
    bool broken_ = false;
};

// The same object through the reader when it can carry the name (no line
// feed), else through `git show`. Decoded lossily as UTF-8.
std::optional<std::string> show_text(BlobReader& reader, const std::filesystem::path& dir, std::string_view name);

}  // namespace brenwick::guard::detail

namespace brenwick::guard::detail {

// read_new_file_text through a scan's reader.
std::optional<std::string> read_new_file_text(BlobReader& reader, const std::filesystem::path& root,
                                              std::string_view path, bool all);

}  // namespace brenwick::guard::detail

namespace brenwick::guard::detail {

// The scan's forms of the two change readers, sharing its blob reader.
bool diff_touches_tests(BlobReader& reader, const std::filesystem::path& dir, const std::vector<DiffFile>& files,
                        bool staged);
std::vector<GuardFinding> find_new_panic_hazards(BlobReader& reader, const std::filesystem::path& root,
                                                 std::string_view path, const DiffFile& file, bool all);

}  // namespace brenwick::guard::detail

namespace brenwick::guard::detail {

// Edits to heavily used symbols: HIGH/CRITICAL `untested_high_blast` findings
// for the blast candidates, in diff order.
std::vector<GuardFinding> untested_high_blast_findings(BlobReader& reader, const std::filesystem::path& work_dir,
                                                       const std::filesystem::path& root,
                                                       const std::vector<DiffFile>& files, bool all);

}  // namespace brenwick::guard::detail

namespace brenwick::guard::detail {

// Lines split at line feeds, a carriage return before one dropped; the empty
// rest after a final line feed is no line.
std::vector<std::string_view> split_text_lines(std::string_view text);

// Every backslash turned into "/".
std::string forward_slashes(std::string_view path);

}  // namespace brenwick::guard::detail

namespace brenwick::guard::detail {

// The secret findings of one changed file of a scan: its added lines, or for
// a file git shows as binary the printable runs of its new content (the
// staged blob, or the working tree with `all`) that the old one lacks, of
// the first few megabytes of each (a large file is never read whole).
std::vector<GuardFinding> changed_file_secret_findings(const std::filesystem::path& root, const DiffFile& file,
                                                       bool all);

}  // namespace brenwick::guard::detail
