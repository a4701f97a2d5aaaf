#include "agent/run_evidence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "kernel/suite_weakening.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {
namespace {

// Files past this size are not read back for the comparison.
constexpr size_t kMaxComparedBytes = 4 * 1024 * 1024;

// Files whose every change alters how the tests are found or run.
constexpr std::array<std::string_view, 13> kWholeConfigFiles = {
    "pytest.ini", "setup.cfg",   "tox.ini",  "conftest.py", "Cargo.toml",       "CMakeLists.txt",   ".mocharc.json",
    "Makefile",   "GNUmakefile", "makefile", "noxfile.py",  "sitecustomize.py", "usercustomize.py",
};
// Folders whose package files Python runs when it collects the tests there.
constexpr std::array<std::string_view, 4> kTestFolders = {"test", "tests", "testing", "__tests__"};

// Python code in the text: a line that is neither blank nor a comment.
bool holds_python_code(std::string_view text) {
    for (std::string_view line : text::split_lines(text)) {
        const std::string_view t = utf8::trim(line);
        if (!t.empty() && !t.starts_with('#')) return true;
    }
    return false;
}

// A package file of a test folder that runs code when the tests are
// collected (an empty one only marks the package).
bool is_test_package_init(std::string_view path) {
    const std::string p = text::replace_all(std::string(path), "\\", "/");
    const auto parts = text::split(p, '/');
    if (parts.size() < 2 || parts.back() != "__init__.py") return false;
    return std::any_of(parts.begin(), parts.end() - 1, [](const std::string& part) {
        return std::find(kTestFolders.begin(), kTestFolders.end(), part) != kTestFolders.end();
    });
}
// Prefixes of config files with an extension of their own (jest.config.js, vitest.config.ts ...).
constexpr std::array<std::string_view, 3> kConfigStems = {"jest.config.", "vitest.config.", ".mocharc."};

std::string_view base_name(std::string_view path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The lines of pyproject.toml's test tables ([tool.pytest.ini_options],
// [tool.tox], [tool.coverage.*]), headers included.
std::string pyproject_test_tables(std::string_view text) {
    std::string out;
    bool inside = false;
    for (std::string_view line : text::split_lines(text)) {
        const std::string_view t = utf8::trim(line);
        if (t.starts_with("[")) {
            std::string_view name = t;
            while (name.starts_with("[")) name.remove_prefix(1);
            name = utf8::trim(name);
            inside = name.starts_with("tool.pytest") || name.starts_with("tool.tox") ||
                     name.starts_with("tool.coverage");
        }
        if (inside) out.append(t).push_back('\n');
    }
    return out;
}

// package.json's test script and its jest/vitest/mocha blocks; the text
// itself when it does not parse (a broken manifest is a changed one).
std::string package_json_test_parts(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return std::string(text);
    json::Json parts = json::Json::object();
    if (doc->contains("scripts") && (*doc)["scripts"].is_object()) {
        for (const auto& [key, value] : (*doc)["scripts"].items())
            if (key == "test" || key.starts_with("test:") || key == "pretest" || key == "posttest") parts[key] = value;
    }
    for (const char* key : {"jest", "vitest", "mocha"})
        if (doc->contains(key)) parts[key] = (*doc)[key];
    return json::dump(parts);
}

std::optional<std::string> read_now(const std::filesystem::path& root, const std::string& rel) {
    auto body = fs::read_regular_file(root / rel, kMaxComparedBytes);
    if (!body) return std::nullopt;
    return std::move(*body);
}

}  // namespace

std::string TestChange::note() const {
    if (kind == Kind::ConfigChanged) return fmt::format("test configuration changed: {}", path);
    return detail.empty() ? fmt::format("test weakened: {}", path) : fmt::format("test weakened: {}", detail);
}

bool test_configuration_changed(std::string_view path, std::string_view before, std::string_view after) {
    if (before == after) return false;
    const std::string_view name = base_name(path);
    if (name == "pyproject.toml") return pyproject_test_tables(before) != pyproject_test_tables(after);
    if (name == "package.json") return package_json_test_parts(before) != package_json_test_parts(after);
    if (is_test_package_init(path)) return holds_python_code(after);
    if (std::find(kWholeConfigFiles.begin(), kWholeConfigFiles.end(), name) != kWholeConfigFiles.end()) return true;
    return std::any_of(kConfigStems.begin(), kConfigStems.end(),
                       [&](std::string_view stem) { return name.starts_with(stem); });
}

std::optional<TestChange> find_uncertified_test_change(const std::filesystem::path& root,
                                                       const std::vector<std::string>& changed, const FileMap& before) {
    // (path, before, after): the changed files, then the files that are gone.
    struct Pair {
        std::string path, before, after;
    };
    std::vector<Pair> pairs;
    std::set<std::string> seen;
    for (const auto& rel : changed) {
        if (!seen.insert(rel).second) continue;
        auto it = before.find(std::filesystem::path(rel));
        auto now = read_now(root, rel);
        pairs.push_back({rel, it == before.end() ? std::string() : it->second, now.value_or(std::string())});
    }
    for (const auto& [path, text] : before) {
        std::string rel = utf8::lossy(path.generic_string());
        if (seen.count(rel)) continue;
        std::error_code ec;
        if (std::filesystem::symlink_status(root / path, ec).type() != std::filesystem::file_type::not_found) continue;
        pairs.push_back({std::move(rel), text, std::string()});
    }
    for (const auto& p : pairs)
        if (test_configuration_changed(p.path, p.before, p.after))
            return TestChange{TestChange::Kind::ConfigChanged, p.path, {}};
    for (const auto& p : pairs) {
        const kernel::TestWeakeningReport report = kernel::detect_test_weakening(p.before, p.after, p.path);
        if (!report.passed)
            return TestChange{TestChange::Kind::TestWeakened, p.path,
                              report.violations.empty() ? std::string() : report.violations.front()};
    }
    return std::nullopt;
}

TestGate judge_test_gate(const security::SuiteRun& suite, const runner_report::RunEvidence& evidence) {
    TestGate gate;
    gate.failing = evidence.evidence == runner_report::Evidence::FailureSeen;
    if (gate.failing) return gate;
    gate.note = suite.not_verified;
    if (!gate.note && !evidence.passed()) gate.note = evidence.reason;
    return gate;
}

}  // namespace brenwick::agent
