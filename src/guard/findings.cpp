/*
 * Gives findings and reports their JSON form, prepares the snippets they show, and fetches the new
 * text of a changed file. A report is built from its findings through the overload for a single
 * finding, then dumped as indented text. Snippets are redacted first and shortened after; file
 * text comes from the index or the working tree.
 */
#include <array>

#include "guard/git_exec.hpp"
#include "guard/scan.hpp"
#include "quillstrip/redact.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace brenwick::guard {

namespace {

// Indexed by the enum's value, so the order must match GuardSeverity: High is 1 and gives "HIGH".
constexpr std::array<std::string_view, 3> kSeverityTexts = {"WARN", "HIGH", "CRITICAL"};
constexpr std::array<std::string_view, 5> kCategoryTexts = {"sensitive_file", "secret_leak", "panic_hazard",
                                                            "untested_high_blast", "test_tampering"};

constexpr std::size_t kSnippetChars = 90;
// 87 kept characters plus the three dots make exactly 90, the limit above.
constexpr std::size_t kSnippetKeep = 87;

std::optional<std::string> working_tree_text(const std::filesystem::path& root, std::string_view path) {
    auto bytes = fs::read_regular_file(root / std::filesystem::path(std::string(path)), fs::kSourceFileCap);
    // Text that is not valid UTF-8 gives none here, whereas show_text decodes a staged blob
    // lossily.
    if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::string_view severity_text(GuardSeverity s) { return kSeverityTexts[static_cast<size_t>(s)]; }
std::string_view category_text(GuardCategory c) { return kCategoryTexts[static_cast<size_t>(c)]; }

nlohmann::ordered_json to_json(const GuardFinding& f) {
    nlohmann::ordered_json j;
    j["severity"] = severity_text(f.severity);
    j["category"] = category_text(f.category);
    j["file"] = f.file;
    j["line"] = f.line ? nlohmann::ordered_json(*f.line) : nlohmann::ordered_json(nullptr);
    j["message"] = f.message;
    j["snippet"] = f.snippet ? nlohmann::ordered_json(*f.snippet) : nlohmann::ordered_json(nullptr);
    j["suggestion"] = f.suggestion;
    return j;
}

nlohmann::ordered_json to_json(const GuardReport& r) {
    nlohmann::ordered_json j;
    j["workspace"] = r.workspace;
    j["scope"] = r.scope;
    j["files_scanned"] = r.files_scanned;
    j["insertions"] = r.insertions;
    j["deletions"] = r.deletions;
    j["tests_updated"] = r.tests_updated;
    j["blocking_count"] = r.blocking_count;
    j["warning_count"] = r.warning_count;
    j["passed"] = r.passed;
    j["duration_ms"] = r.duration_ms;
    auto findings = nlohmann::ordered_json::array();
    for (const auto& f : r.findings) findings.push_back(to_json(f));
    j["findings"] = std::move(findings);
    return j;
}

std::string report_json_text(const GuardReport& r) {
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw.
    return to_json(r).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string truncate_snippet(std::string_view text) {
    if (utf8::char_count(text) <= kSnippetChars) return std::string(text);
    std::string out(utf8::take_chars(text, kSnippetKeep));
    out += "...";
    return out;
}

std::string guard_snippet(std::string_view line) {
    // Redaction comes before the cut: a secret shortened first might no longer be recognised, and
    // its beginning would show.
    auto redacted = quillstrip::redact_text(line);
    return truncate_snippet(utf8::trim(redacted.text));
}

namespace detail {

std::optional<std::string> read_new_file_text(BlobReader& reader, const std::filesystem::path& root,
                                              std::string_view path, bool all) {
    if (all) return working_tree_text(root, path);
    // Without `all` the staged blob is preferred; when the reader gives none, the file on disk
    // answers instead.
    if (auto staged = show_text(reader, root, std::string(":") + std::string(path))) return staged;
    return working_tree_text(root, path);
}

}  // namespace detail

}  // namespace brenwick::guard
