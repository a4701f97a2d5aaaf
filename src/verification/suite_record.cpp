#include "verification/suite_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "git/run.hpp"
#include "kernel/suite_code.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::verification {
namespace {

namespace stdfs = std::filesystem;

// Folders no suite keeps its own tests in: installed packages, virtual
// environments, caches. Their files are the runners' and the tools', not the
// project's tests, and a folder of them can hold a hundred thousand files.
constexpr std::array<std::string_view, 11> kNeverRecorded = {
    ".git",  "node_modules", ".venv",       "venv",          "__pycache__", "target",
    ".tox", ".nox",         ".pytest_cache", ".mypy_cache", ".ruff_cache",
};

bool in_unrecorded_folder(std::string_view rel) {
    for (size_t at = 0, slash; (slash = rel.find('/', at)) != std::string_view::npos; at = slash + 1)
        if (std::find(kNeverRecorded.begin(), kNeverRecorded.end(), rel.substr(at, slash - at)) != kNeverRecorded.end())
            return true;
    return false;
}

// The last component of a '/'-separated path.
std::string_view file_name(std::string_view rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// A CMake build tree (a folder holding CMakeCache.txt): its CTest files are
// the build's output, which the runner-file stamps follow, not test code.
constexpr std::string_view kBuildTreeMark = "CMakeCache.txt";

// The listing without the files of build trees.
std::vector<std::string> without_build_trees(std::vector<std::string> files) {
    std::vector<std::string> trees;
    for (const auto& f : files)
        if (file_name(f) == kBuildTreeMark) trees.push_back(f.substr(0, f.size() - kBuildTreeMark.size()));
    if (trees.empty()) return files;
    std::erase_if(files, [&](const std::string& f) {
        return std::any_of(trees.begin(), trees.end(), [&](const std::string& t) { return f.starts_with(t); });
    });
    return files;
}

// The workspace's files as git knows them (tracked, and untracked ones that
// are not ignored), else by a bounded walk. None when neither can list them.
std::optional<std::vector<std::string>> list_files(const stdfs::path& root) {
    if (auto out = git::git_stdout(root, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"})) {
        // Each path once: a file is either in the index or untracked.
        std::vector<std::string> files;
        std::string_view rest = *out;
        for (size_t end; !rest.empty(); rest.remove_prefix(std::min(rest.size(), end + 1))) {
            end = rest.find('\0');
            const std::string_view f = rest.substr(0, end);
            if (!f.empty() && !in_unrecorded_folder(f)) files.emplace_back(f);
        }
        return without_build_trees(std::move(files));
    }
    std::vector<std::string> files;
    std::error_code ec;
    stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = utf8::lossy(it->path().filename().string());
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            if (std::find(kNeverRecorded.begin(), kNeverRecorded.end(), name) != kNeverRecorded.end() ||
                stdfs::exists(it->path() / kBuildTreeMark, ec))
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec)) continue;
        if (files.size() >= kRecordWalkLimit) return std::nullopt;
        files.push_back(utf8::lossy(it->path().lexically_relative(root).generic_string()));
    }
    return files;
}

// The gate's test files of a listing: its CMake lists name the sources of
// the programs CTest runs.
kernel::SuiteFiles suite_files(const stdfs::path& root, const std::vector<std::string>& files) {
    kernel::SuiteFiles suite;
    for (const auto& rel : files)
        if (file_name(rel) == "CMakeLists.txt")
            if (auto text = fs::read_regular_file(root / rel, kRecordBudgetBytes)) suite.add_cmake_lists(rel, *text);
    return suite;
}

bool in_union(const kernel::SuiteFiles& suite, const RecordScope& scope, std::string_view rel, bool* runner) {
    const bool test = suite.is_test_file(rel);
    const bool listed = scope && scope(rel);
    if (runner) *runner = !test && listed;
    return test || listed;
}

}  // namespace

SuiteRecord SuiteRecord::take(const std::filesystem::path& root, const RecordScope& scope) {
    SuiteRecord r;
    r.root_ = root;
    const auto files = list_files(root);
    if (!files) {
        r.unusable_ = "the workspace's files could not be listed when the turn began";
        return r;
    }
    const kernel::SuiteFiles suite = suite_files(root, *files);
    for (const auto& rel : *files) {
        if (!in_union(suite, scope, rel, nullptr)) continue;
        std::error_code ec;
        const std::uintmax_t size = stdfs::is_regular_file(root / rel, ec) ? stdfs::file_size(root / rel, ec) : 0;
        if (!ec && r.bytes_ + size > kRecordBudgetBytes) {
            // A file left out would read as new at the turn's end, and the
            // view would remove it: past the budget nothing stands for the
            // tests as they stood.
            r.files_.clear();
            r.unusable_ = fmt::format("the test code exceeds the {} MiB the record of the tests keeps",
                                      kRecordBudgetBytes >> 20);
            return r;
        }
        auto text = fs::read_regular_file(root / rel, kRecordBudgetBytes - r.bytes_);
        if (!text) continue;  // gone, a folder (a submodule), or no regular file
        r.bytes_ += text->size();
        r.files_.emplace(rel, std::move(*text));
    }
    return r;
}

std::vector<SuiteChange> SuiteRecord::changes(const RecordScope& scope) const {
    std::vector<SuiteChange> out;
    if (unusable_) return out;
    std::map<std::string, SuiteChange> found;
    std::vector<std::string> now = list_files(root_).value_or(std::vector<std::string>());
    const kernel::SuiteFiles suite = suite_files(root_, now);
    for (const auto& [rel, before] : files_) {
        bool runner = false;
        in_union(suite, scope, rel, &runner);
        auto text = fs::read_regular_file(root_ / rel, kRecordBudgetBytes);
        if (text && *text == before) continue;
        SuiteChange c;
        c.kind = text ? SuiteChange::Kind::Changed : SuiteChange::Kind::Deleted;
        c.path = rel;
        c.before = before;
        c.runner_file = runner;
        c.restore = before;
        found.emplace(rel, std::move(c));
    }
    for (const auto& rel : now) {
        bool runner = false;
        if (files_.count(rel) || !in_union(suite, scope, rel, &runner)) continue;
        SuiteChange c;
        c.kind = SuiteChange::Kind::Created;
        c.path = rel;
        c.runner_file = runner;
        found.emplace(rel, std::move(c));
    }
    for (auto& [_, c] : found) out.push_back(std::move(c));
    return out;
}

}  // namespace brenwick::verification
