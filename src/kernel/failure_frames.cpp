#include "kernel/failure_frames.hpp"

#include <re2/re2.h>

#include <map>
#include <utility>

#include "kernel/test_code.hpp"
#include "util/fs.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::kernel {
namespace stdfs = std::filesystem;

namespace {

// RE2's \s and \d are ASCII; frame lines may hold Unicode spaces and digits.
const RE2& failure_frame_pattern() {
    static const RE2 re(
        "(?:File[\\t-\\r\\x{85}\\p{Z}]+\"([^\"]+\\.[A-Za-z0-9]+)\",[\\t-\\r\\x{85}\\p{Z}]+line[\\t-\\r\\x{85}\\p{Z}]+"
        "(\\p{Nd}+)|([A-Za-z0-9_./\\\\-]+\\.(?:rs|py|ts|tsx|js|jsx|go)):(\\p{Nd}+))");
    return re;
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
    re2::StringPiece whole(output.data(), output.size()), m[5];
    FoundFrames found;
    size_t pos = 0;
    while (pos < output.size() && re.Match(whole, pos, output.size(), RE2::UNANCHORED, m, 5)) {
        pos = static_cast<size_t>(m[0].data() - output.data()) + m[0].size();
        const bool traceback = m[1].data() != nullptr;
        std::string_view path_text(traceback ? m[1].data() : m[3].data(), traceback ? m[1].size() : m[3].size());
        std::string_view line_text(traceback ? m[2].data() : m[4].data(), traceback ? m[2].size() : m[4].size());
        if (text::contains(path_text, "node_modules") || text::contains(path_text, "site-packages") ||
            text::contains(path_text, ".cargo/registry"))
            continue;
        auto line = text::parse_u64(line_text);
        if (!line) continue;
        stdfs::path p(path_text);
        stdfs::path resolved = p.is_absolute() ? p : workspace_root / p;
        std::error_code ec;
        if (!stdfs::is_regular_file(resolved, ec)) continue;
        // A frame outside the workspace is never handed on: callers read and
        // rewrite the file it names.
        if (!resolves_inside(workspace_root, resolved)) continue;
        found.frames.push_back(FailureFrame{resolved, *line == 0 ? 1 : *line, std::nullopt});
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
