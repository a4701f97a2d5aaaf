/*
 * Answers questions about a workspace from marker files, file names and one git query. The label
 * and the test command both consult the same marker table first and fall back to loose Python test
 * files in the root, so the two agree for a given folder. Nothing is cached: each call looks at
 * the disk again, or starts git again.
 */
#include "watch/project.hpp"

#include <array>

#include "platform/process.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::watch {
namespace fs = std::filesystem;
namespace {

struct ProjectKind {
    std::string_view marker;  // a file in the workspace root
    std::string_view label;
    std::string_view test_command;
};

// First match wins; Python last because its markers are the loosest.
constexpr std::array<ProjectKind, 8> kProjectKinds{{
    {"Cargo.toml", "Rust", "cargo test"},
    {"go.mod", "Go", "go test ./..."},
    {"package.json", "Node.js", "npm test"},
    {"pyproject.toml", "Python", "python3 -m pytest"},
    {"setup.py", "Python", "python3 -m pytest"},
    {"setup.cfg", "Python", "python3 -m pytest"},
    {"pytest.ini", "Python", "python3 -m pytest"},
    {"requirements.txt", "Python", "python3 -m pytest"},
}};

// Table order settles a mixed workspace: with both Cargo.toml and package.json present, the Rust
// row is returned. A marker that cannot be examined counts as absent. The pointer refers to the
// static table, so it stays valid and is not owned by the caller.
const ProjectKind* project_kind(const fs::path& workspace) {
    for (const ProjectKind& k : kProjectKinds) {
        std::error_code ec;
        if (fs::is_regular_file(workspace / k.marker, ec)) return &k;
    }
    return nullptr;
}

// Loose Python test files in the root also make a pytest project.
bool has_python_tests(const fs::path& workspace) {
    // Only the root's direct entries are looked at, and a folder named `tests` is enough whatever
    // it holds. A listing error ends the loop and the answer is false.
    std::error_code ec;
    for (fs::directory_iterator it(workspace, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".py") && (name.starts_with("test_") || name.ends_with("_test.py"))) return true;
        if (name == "tests" && it->is_directory(ec)) return true;
    }
    return false;
}

}  // namespace

std::string detect_project_label(const fs::path& workspace) {
    if (const ProjectKind* k = project_kind(workspace)) return std::string(k->label);
    if (has_python_tests(workspace)) return "Python";
    return "Generic Workspace";
}

std::optional<std::string> detect_test_command(const fs::path& workspace, std::string_view label,
                                               const std::optional<std::string>& override_command) {
    // Trimming serves the blank test only; the override is returned exactly as given.
    if (override_command && !utf8::trim(*override_command).empty()) return *override_command;
    if (const ProjectKind* k = project_kind(workspace)) return std::string(k->test_command);
    // Reached only when no marker matched, so a marker's command wins over the label passed in.
    if (label == "Python" || has_python_tests(workspace)) return std::string("python3 -m pytest");
    return std::nullopt;
}

bool is_test_path(std::string_view path) {
    std::string p = text::ascii_lower(path);
    std::string name = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    // The added slash lets a top-level folder match: `tests/a.py` becomes `/tests/a.py`. Slashes
    // on both sides of the pattern keep `contests/a.py` out.
    const std::string wrapped = "/" + p;
    for (std::string_view dir : {"/tests/", "/test/", "/__tests__/", "/spec/"}) {
        if (wrapped.find(dir) != std::string::npos) return true;
    }
    if (name.starts_with("test_") && name.ends_with(".py")) return true;
    for (std::string_view suffix : {"_test.py", "_test.go", "_test.rs", "_spec.rb", "conftest.py"}) {
        if (name.ends_with(suffix)) return true;
    }
    // The dots on both sides require a middle part, as in `a.test.ts`; `latest.ts` does not match.
    return text::contains(name, ".test.") || text::contains(name, ".spec.");
}

// Git is started with an argument list, its file monitor switched off and its optional locks
// declined, so the query does not compete with the user's own git commands. A failed start, a
// non-zero status or an empty answer gives none.
std::optional<fs::path> git_repository_root(const fs::path& dir) {
    platform::SpawnOptions options;
    options.argv = {"git", "-c", "core.fsmonitor=false", "rev-parse", "--show-toplevel"};
    options.cwd = dir;
    options.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
    options.std_out = platform::Stdio::pipe();
    options.std_err = platform::Stdio::null();
    auto run = platform::run_capture(options, {platform::deadline_after(std::chrono::seconds(10)), {}, {}, 64 * 1024});
    if (!run || run->exit_code != 0) return std::nullopt;
    std::string top(text::trim_ascii(run->stdout_text));
    if (top.empty()) return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::canonical(top, ec);
    // If the path git printed cannot be resolved, it is still returned as printed, so callers
    // cannot count on a canonical path in that case.
    return ec ? fs::path(top) : canonical;
}

}  // namespace brenwick::watch
