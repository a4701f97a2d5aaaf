#include "kernel/failure_frames.hpp"

#include <re2/re2.h>

#include <map>
#include <utility>

#include "kernel/suite_code.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::kernel {
namespace stdfs = std::filesystem;

namespace {

// RE2's \s and \d are ASCII; frame lines may hold Unicode spaces and digits.
// The third form is a sanitizer's stack frame ("#0 0x55d4 in sum /src/sum.c:7"),
// the only place a crashing C or C++ program names its line; its symbol may
// hold spaces (C++ signatures), its path none.
const RE2& failure_frame_pattern() {
    static const RE2 re(
        "(?:File[\\t-\\r\\x{85}\\p{Z}]+\"([^\"]+\\.[A-Za-z0-9]+)\",[\\t-\\r\\x{85}\\p{Z}]+line[\\t-\\r\\x{85}\\p{Z}]+"
        "(\\p{Nd}+)|([A-Za-z0-9_./\\\\-]+\\.(?:rs|py|ts|tsx|js|jsx|go)):(\\p{Nd}+)|"
        "#[0-9]+ 0x[0-9A-Fa-f]+ in ([^\\n]*?) ([^\\s:()]+\\.(?:c|cc|cpp|cxx|c\\+\\+|h|hh|hpp|hxx)):([0-9]+))");
    return re;
}

constexpr int kFrameGroups = 8;

// A symbol worth looking up: one plain C identifier.
std::optional<std::string> plain_symbol(std::string_view text) {
    static const RE2 re("[A-Za-z_][A-Za-z0-9_]*");
    if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re)) return std::nullopt;
    return std::string(text);
}

constexpr std::size_t kManifestCap = 1 << 20;

// The members of an npm workspaces root, by package name: each pattern of
// "workspaces" (an array, or {"packages": [...]}) names a folder or, ending
// in "/*" or "/**", the folders one level below it.
std::vector<std::pair<std::string, stdfs::path>> npm_workspace_members(const stdfs::path& root) {
    std::vector<std::pair<std::string, stdfs::path>> out;
    auto text = fs::read_regular_file(root / "package.json", kManifestCap);
    if (!text) return out;
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return out;
    const json::Json* patterns = nullptr;
    if (auto it = doc->find("workspaces"); it != doc->end()) {
        if (it->is_array()) patterns = &*it;
        else if (it->is_object() && it->contains("packages") && (*it)["packages"].is_array()) patterns = &(*it)["packages"];
    }
    if (!patterns) return out;
    auto add = [&](const stdfs::path& dir) {
        auto manifest = fs::read_regular_file(dir / "package.json", kManifestCap);
        if (!manifest) return;
        auto m = json::parse(*manifest);
        if (m && m->is_object() && m->contains("name") && (*m)["name"].is_string())
            out.emplace_back((*m)["name"].get<std::string>(), dir);
    };
    for (const auto& pat : *patterns) {
        if (!pat.is_string()) continue;
        std::string_view glob = pat.get_ref<const std::string&>();
        bool below = false;
        for (std::string_view tail : {"/**", "/*"})
            if (glob.ends_with(tail)) {
                glob.remove_suffix(tail.size());
                below = true;
                break;
            }
        stdfs::path rel(glob);
        if (glob.empty() || rel.is_absolute() || text::contains(glob, "..") || text::contains(glob, "*")) continue;
        if (!below) {
            add(root / rel);
            continue;
        }
        std::error_code ec;
        for (stdfs::directory_iterator it(root / rel, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code dec;
            if (it->is_directory(dec)) add(it->path());
        }
    }
    return out;
}

// Where each member's run begins: npm announces a workspace script with
// "> name@version script" and runs it inside the member, so the paths that
// follow are relative to that member until the next announcement. An
// announcement of another package (the root's own) returns to the root.
struct RunDir {
    std::size_t at;
    std::optional<stdfs::path> dir;  // none: the workspace root
};

struct MemberRuns {
    std::vector<RunDir> announced;  // in output order
    std::vector<stdfs::path> members;
};

MemberRuns npm_member_runs(const stdfs::path& root, std::string_view output) {
    MemberRuns out;
    auto members = npm_workspace_members(root);
    if (members.empty()) return out;
    static const RE2 header("(?m)^> ((?:@[^\\s@/]+/)?[^\\s@]+)@[^\\s]+ [^\\s]");
    re2::StringPiece whole(output.data(), output.size()), m[2];
    std::size_t pos = 0;
    while (pos < output.size() && header.Match(whole, pos, output.size(), RE2::UNANCHORED, m, 2)) {
        const std::size_t at = static_cast<std::size_t>(m[0].data() - output.data());
        pos = at + m[0].size();
        RunDir run{at, std::nullopt};
        std::string_view name(m[1].data(), m[1].size());
        for (const auto& [member, dir] : members)
            if (member == name) run.dir = dir;
        out.announced.push_back(std::move(run));
    }
    for (auto& [name, dir] : members) out.members.push_back(std::move(dir));
    return out;
}

bool regular_file(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec);
}

// A relative frame at `at`: under the member announced last before it, else
// under the root. Output that announces no member at all (jest run inside a
// member by hand) is tried against the members, when exactly one holds it.
std::optional<stdfs::path> resolve_relative(const stdfs::path& root, const MemberRuns& runs, std::size_t at,
                                            const stdfs::path& rel) {
    const RunDir* last = nullptr;
    for (const auto& r : runs.announced)
        if (r.at <= at) last = &r;
    if (last && last->dir && regular_file(*last->dir / rel)) return *last->dir / rel;
    if (regular_file(root / rel)) return root / rel;
    if (!runs.announced.empty()) return std::nullopt;
    std::optional<stdfs::path> only;
    for (const auto& dir : runs.members)
        if (regular_file(dir / rel)) {
            if (only) return std::nullopt;
            only = dir / rel;
        }
    return only;
}

}  // namespace

bool resolves_inside(const stdfs::path& root, const stdfs::path& path) {
    std::error_code ec;
    auto r = stdfs::canonical(root, ec);
    if (ec) return false;
    auto p = stdfs::canonical(path, ec);
    if (ec) return false;
    auto rel = p.lexically_relative(r);
    return !rel.empty() && *rel.begin() != "..";
}

bool is_test_frame(const FailureFrame& frame) {
    std::string full = text::ascii_lower(utf8::lossy(frame.path.string()));
    for (char& c : full)
        if (c == '\\') c = '/';
    std::string fname = frame.path.filename().string();
    std::string name = utf8::is_valid(fname) ? text::ascii_lower(fname) : std::string();
    return (name.size() >= 5 && name.starts_with("test_")) || name.ends_with("_test.py") ||
           name.ends_with("_test.rs") || name.ends_with("_test.go") || text::contains(name, ".test.") ||
           text::contains(name, ".spec.") || text::contains(full, "/tests/") || text::contains(full, "/__tests__/");
}

std::vector<FailureFrame> candidate_frame_paths(const std::vector<FailureFrame>& frames) {
    std::vector<FailureFrame> out;
    for (const auto& f : frames)
        if (!is_test_frame(f)) out.push_back(f);
    return out;
}

namespace {

struct FoundFrames {
    std::vector<FailureFrame> frames;  // in output order
    bool python = false;               // the most recent call stands last
};

FoundFrames find_frames(const stdfs::path& workspace_root, std::string_view output) {
    const RE2& re = failure_frame_pattern();
    re2::StringPiece whole(output.data(), output.size()), m[kFrameGroups];
    FoundFrames found;
    const auto runs = npm_member_runs(workspace_root, output);
    size_t pos = 0;
    while (pos < output.size() && re.Match(whole, pos, output.size(), RE2::UNANCHORED, m, kFrameGroups)) {
        const size_t at = static_cast<size_t>(m[0].data() - output.data());
        pos = at + m[0].size();
        // The first group that took part names the form: path, line, symbol.
        const int form = m[1].data() != nullptr ? 1 : m[3].data() != nullptr ? 3 : 6;
        std::string_view path_text(m[form].data(), m[form].size());
        std::string_view line_text(m[form + 1].data(), m[form + 1].size());
        if (text::contains(path_text, "node_modules") || text::contains(path_text, "site-packages") ||
            text::contains(path_text, ".cargo/registry"))
            continue;
        auto line = text::parse_u64(line_text);
        if (!line) continue;
        stdfs::path p(path_text);
        std::optional<stdfs::path> resolved;
        if (!p.is_absolute()) resolved = resolve_relative(workspace_root, runs, at, p);
        else if (regular_file(p)) resolved = p;
        if (!resolved) continue;
        // A frame outside the workspace is never handed on: callers read and
        // rewrite the file it names.
        if (!resolves_inside(workspace_root, *resolved)) continue;
        std::optional<std::string> symbol;
        if (form == 6) symbol = plain_symbol(std::string_view(m[5].data(), m[5].size()));
        found.frames.push_back(FailureFrame{*resolved, *line == 0 ? 1 : *line, std::move(symbol)});
    }
    found.python = text::contains(output, "Traceback (most recent call last):");
    return found;
}

// Code frames before test-file frames, then the most recent call.
FailureFrame choose_frame(std::vector<FailureFrame> frames, bool python) {
    auto pool = candidate_frame_paths(frames);
    if (pool.empty()) pool = std::move(frames);
    return python ? pool.back() : pool.front();
}

}  // namespace

std::optional<FailureFrame> extract_failure_frames(const stdfs::path& workspace_root, std::string_view output) {
    auto found = find_frames(workspace_root, output);
    if (found.frames.empty()) return std::nullopt;
    return choose_frame(std::move(found.frames), found.python);
}

RepairFrame extract_repair_frame(const stdfs::path& workspace_root, std::string_view output) {
    auto found = find_frames(workspace_root, output);
    RepairFrame out;
    if (found.frames.empty()) return out;
    // Each file is read and parsed once, however many frames name it.
    std::map<stdfs::path, std::pair<std::string, std::vector<TestRange>>> files;
    auto in_test_code = [&](const FailureFrame& f) {
        auto it = files.find(f.path);
        if (it == files.end()) {
            std::string rel = workspace_relative_text(workspace_root, f.path);
            std::vector<TestRange> ranges;
            if (!is_test_path(rel)) {
                auto text = fs::read_regular_file(f.path, fs::kSourceFileCap);
                if (text) ranges = test_code_ranges(rel, *text);
            }
            it = files.emplace(f.path, std::pair{std::move(rel), std::move(ranges)}).first;
        }
        return is_test_path(it->second.first) || in_test_ranges(it->second.second, f.line);
    };
    std::vector<FailureFrame> code;
    for (const auto& f : found.frames)
        if (!in_test_code(f)) code.push_back(f);
    if (code.empty())
        out.test_only = choose_frame(std::move(found.frames), found.python);
    else
        out.frame = choose_frame(std::move(code), found.python);
    return out;
}

std::string workspace_relative_text(const stdfs::path& root, const stdfs::path& path) {
    std::error_code ec;
    auto r = stdfs::canonical(root, ec);
    auto p = ec ? path : stdfs::canonical(path, ec);
    auto rel = ec ? path.lexically_relative(root) : p.lexically_relative(r);
    if (rel.empty() || *rel.begin() == "..") rel = path;
    return utf8::lossy(rel.generic_string());
}

std::string test_frame_skip_note(const stdfs::path& workspace_root, const FailureFrame& frame) {
    return "Zero-LLM mutation pass skipped: the failure's only frames are in test code (" +
           workspace_relative_text(workspace_root, frame.path) + ":" + std::to_string(frame.line) + ").";
}

}  // namespace brenwick::kernel
