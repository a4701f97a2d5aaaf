/*
 * Walks a directory tree for source files, audits them one at a time and sums their counts in one
 * report. audit_source_text prefers the syntax-tree scan; without one it cuts the text into blocks
 * at header lines and passes each block to kernel::detect_line_hazard. Cancelling works through
 * one process-wide flag, polled during the walk and before each file. The flag stays set until
 * take_audit_cancel clears it, so an audit started before that ends at once with an empty list of
 * files.
 */
#include "bug_hunter/hazard_audit.hpp"

#include <array>
#include <cctype>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "ast_parser/hazard_scan.hpp"
#include "kernel/line_hazard.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::bug_hunter {

namespace stdfs = std::filesystem;

namespace {

std::atomic<bool> g_audit_cancel{false};

struct LabelRow {
    std::string_view extension;
    std::string_view label;
};
constexpr std::array kLanguageLabels{
    LabelRow{"rs", "Rust"},   LabelRow{"py", "Python"},  LabelRow{"ts", "TypeScript"}, LabelRow{"tsx", "TypeScript"},
    LabelRow{"js", "JavaScript"}, LabelRow{"jsx", "JavaScript"}, LabelRow{"go", "Go"}, LabelRow{"kt", "Kotlin"},
    LabelRow{"c", "C/C++"},   LabelRow{"h", "C/C++"},    LabelRow{"cc", "C/C++"},      LabelRow{"cpp", "C/C++"},
    LabelRow{"hpp", "C/C++"}, LabelRow{"dart", "Dart"},  LabelRow{"java", "Java"},
};

// Header prefixes that hold in every language, with the characters that end
// the name.
struct HeaderRule {
    std::string_view prefix;
    std::string_view stops;
};
// No prefix here begins another, so their order doesn't affect the result. For `pub fn parse<T>(s:
// &str)` the text after the prefix is cut at the first "<" or "(", which gives `parse`.
constexpr std::array kHeaderRules{
    HeaderRule{"def ", "("},
    HeaderRule{"pub fn ", "(<"},
    HeaderRule{"pub async fn ", "(<"},
    HeaderRule{"async fn ", "(<"},
    HeaderRule{"fn ", "(<"},
    HeaderRule{"export async function ", "("},
    HeaderRule{"export function ", "("},
    HeaderRule{"async function ", "("},
    HeaderRule{"function ", "("},
};
constexpr std::array kDartClassRules{
    HeaderRule{"class ", " {<("},
    HeaderRule{"abstract class ", " {<("},
    HeaderRule{"mixin ", " {<("},
};
constexpr std::array<std::string_view, 9> kDartReturnTypes{
    "Future<", "Widget ", "void ", "String ", "int ", "double ", "bool ", "dynamic ", "static ",
};

constexpr std::array<std::string_view, 8> kSkippedNames{
    "dist", "venv", "Pods", "build", "target", "ephemeral", "__pycache__", "node_modules",
};
constexpr std::array<std::string_view, 18> kSkippedAtRoot{
    "sys", "dev", "run", "usr", "var", "lib", "etc", "bin", "opt", "srv", "mnt", "proc", "boot", "sbin", "snap",
    "lib64", "media", "lost+found",
};
constexpr std::array<std::string_view, 3> kTestDirectories{"tests", "test", "__tests__"};
constexpr std::array<std::string_view, 20> kAuditExtensions{
    "c", "h", "rs", "py", "ts", "js", "go", "kt", "cc", "pyw", "tsx", "mts", "cts", "jsx", "mjs", "cjs", "cpp",
    "hpp", "dart", "java",
};

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& table) {
    for (auto entry : table) {
        if (entry == word) return true;
    }
    return false;
}

std::string cut_name(std::string_view rest, std::string_view stops) {
    // Without a stop character the end is npos and the whole rest becomes the name.
    auto end = rest.find_first_of(stops);
    return std::string(utf8::trim(rest.substr(0, end)));
}

bool is_plain_word(std::string_view s) {
    if (s.empty()) return false;
    // The characters are taken as unsigned because std::isalnum is undefined for negative values,
    // which the bytes of non-ASCII text can be where char is signed.
    for (unsigned char c : s) {
        if (!(std::isalnum(c) || c == '_')) return false;
    }
    return true;
}

std::optional<std::string> dart_typed_signature(std::string_view t) {
    // An opening brace is required so that calls and bodiless declarations such as `void run();`
    // don't start a new block.
    if (!(t.ends_with('{') || text::contains(t, ") async {") || text::contains(t, ") {"))) return std::nullopt;
    for (auto prefix : kDartReturnTypes) {
        if (!t.starts_with(prefix)) continue;
        std::string_view rest = t.substr(prefix.size());
        // A prefix ending in "<" has a type argument to step over. For `Future<int> load() async
        // {` the rest is `int> load() async {`; the text after ">" is then cut at "(" and gives
        // `load`.
        if (prefix.ends_with('<')) {
            auto close = rest.find('>');
            if (close == std::string_view::npos) {
                rest = {};
            } else {
                rest = rest.substr(close + 1);
                rest = rest.substr(0, rest.find('>'));
            }
        }
        std::string name = cut_name(rest, "<(");
        // This check turns away lines that only look like signatures: `int x = {` yields `x = {`,
        // which isn't a plain word.
        if (is_plain_word(name)) return name;
    }
    return std::nullopt;
}

// The target name a trimmed line opens, if it is a header line.
std::optional<std::string> header_name(std::string_view t, bool dart) {
    for (const auto& rule : kHeaderRules) {
        if (t.starts_with(rule.prefix)) return cut_name(t.substr(rule.prefix.size()), rule.stops);
    }
    // `class ` also opens lines in Python and Java, so the remaining rules apply to Dart alone.
    if (!dart) return std::nullopt;
    for (const auto& rule : kDartClassRules) {
        if (t.starts_with(rule.prefix)) return cut_name(t.substr(rule.prefix.size()), rule.stops);
    }
    return dart_typed_signature(t);
}

// The extension as the walk sees it: after the last '.', none when the only
// '.' leads the name.
std::optional<std::string_view> name_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// A name that isn't valid UTF-8 becomes empty. In the walk such a file has no extension and is
// passed over, while such a directory matches no skip list and is still entered.
std::string file_name_text(const stdfs::path& path) {
    std::string name = path.filename().string();
    return utf8::is_valid(name) ? name : std::string();
}

void collect_into(const stdfs::path& dir, bool exclude_tests, std::vector<stdfs::path>& files) {
    // `files` is shared by the whole recursion, so the cap applies to the tree and not to one
    // directory. Directory order is unspecified, so which files make it under the cap depends on
    // the file system.
    if (audit_cancel_requested() || files.size() >= kMaxAuditFiles) return;
    std::error_code ec;
    // The error_code overloads keep an unreadable directory from throwing: it is skipped and the
    // walk goes on with its siblings.
    stdfs::directory_iterator it(dir, ec);
    if (ec) return;
    // This is true for the root of the file system, such as "/", and not for the directory the
    // audit starts in. A project's own `lib` or `bin` is therefore walked, while `/lib` and `/bin`
    // are not.
    const bool at_root = !dir.has_relative_path();
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (audit_cancel_requested() || files.size() >= kMaxAuditFiles) return;
        const stdfs::path& path = it->path();
        std::error_code lec;
        // Links are tested before stdfs::status, which would follow them. Skipping them keeps the
        // walk from looping or leaving the tree. The starting directory itself isn't tested.
        auto own = stdfs::symlink_status(path, lec);
        if (!lec && stdfs::is_symlink(own)) continue;
        std::string name = file_name_text(path);
        if (name.starts_with('.')) continue;
        if (is_one_of(name, kSkippedNames)) continue;
        if (at_root && is_one_of(name, kSkippedAtRoot)) continue;
        std::error_code sec;
        auto st = stdfs::status(path, sec);
        if (!sec && stdfs::is_directory(st)) {
            if (exclude_tests && is_one_of(name, kTestDirectories)) continue;
            collect_into(path, exclude_tests, files);
            continue;
        }
        auto ext = name_extension(name);
        if (!ext || !is_one_of(text::ascii_lower(*ext), kAuditExtensions)) continue;
        if (exclude_tests && ((name.size() > 4 && name.starts_with("test_")) ||
                              (name.size() > 7 && name.ends_with("_test.rs")))) {
            continue;
        }
        files.push_back(path);
    }
}

}  // namespace

json::OrderedJson to_json(const RepositoryAuditReport& report) {
    json::OrderedJson j;
    j["root_path"] = report.root_path;
    j["files_scanned"] = report.files_scanned;
    j["total_targets"] = report.total_targets;
    j["total_hardened"] = report.total_hardened;
    j["total_vulnerable"] = report.total_vulnerable;
    j["duration_ms"] = report.duration_ms;
    auto files = json::OrderedJson::array();
    for (const auto& f : report.file_reports) files.push_back(audit::to_json(f));
    j["file_reports"] = std::move(files);
    return j;
}

std::string fallback_language_label(const stdfs::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || name == ".." || !utf8::is_valid(name)) return "Source";
    auto ext = name_extension(name);
    if (!ext) return "Source";
    for (const auto& row : kLanguageLabels) {
        if (row.extension == *ext) return std::string(row.label);
    }
    return "Source";
}

FileAuditReport audit_source_text(const stdfs::path& path, std::string_view text) {
    std::string path_text = utf8::lossy(path.string());
    // A report from the syntax tree is returned as it is; the line-based reading below is used
    // only when there is none.
    if (auto tree = ast::scan_ast_hazards(path_text, text)) return std::move(*tree);

    FileAuditReport report;
    report.file_path = path_text;
    report.language = fallback_language_label(path);
    const bool dart = report.language == "Dart";

    // Lines before the first header are audited under this name.
    std::string name = "<module>";
    std::uint64_t start_line = 1;
    std::string body;
    std::uint64_t index = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // A "\r" is dropped only as part of "\r\n"; one at the very end of the text stays in the
        // body.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (auto header = header_name(utf8::trim(line), dart)) {
            // A new header closes the block before it, so the old name and start line must be
            // passed on before they are replaced.
            kernel::detect_line_hazard(report, name, start_line, body);
            name = std::move(*header);
            start_line = index + 2;
            body.clear();
        } else {
            body.append(line);
            body.push_back('\n');
        }
        ++index;
    }
    // No header follows the last block, so it is handed over here; without this call the end of
    // the text would go unaudited.
    kernel::detect_line_hazard(report, name, start_line, body);
    report.total_targets = report.findings.size();
    return report;
}

void collect_audit_files(const stdfs::path& dir, bool exclude_tests, std::vector<stdfs::path>& files) {
    collect_into(dir, exclude_tests, files);
}

Result<FileAuditReport> audit_file(const stdfs::path& path) {
    BW_ASSIGN_OR_RETURN(std::string text, fs::read_regular_file(path, kMaxAuditFileBytes));
    if (!utf8::is_valid(text)) {
        return std::unexpected(Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    }
    return audit_source_text(path, text);
}

std::string audit_progress_message(std::size_t index, std::size_t count, const stdfs::path& file) {
    // An empty string means there is nothing to show. With 32 files, messages appear at 15, 30 and
    // 32.
    if (index % 15 != 0 && index != count) return {};
    std::string name = file_name_text(file);
    if (name.empty()) name = "...";
    return fmt::format("Auditing [{}/{}] AST symbols in `{}`...", index, count, name);
}

RepositoryAuditReport audit_repository(const stdfs::path& root, bool exclude_tests, const AuditProgress& progress) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<stdfs::path> files;
    collect_audit_files(root, exclude_tests, files);
    RepositoryAuditReport report;
    report.root_path = utf8::lossy(root.string());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (audit_cancel_requested()) break;
        if (progress) progress(i + 1, files.size(), files[i]);
        auto file = audit_file(files[i]);
        // A file that can't be read or isn't UTF-8 is left out without failing the audit. With 10
        // files found and 2 unreadable, progress runs to 10 but files_scanned is 8.
        if (!file) continue;
        report.total_targets += file->total_targets;
        report.total_hardened += file->hardened_targets;
        report.total_vulnerable += file->vulnerable_targets;
        report.file_reports.push_back(std::move(*file));
    }
    report.files_scanned = report.file_reports.size();
    auto elapsed = std::chrono::steady_clock::now() - start;
    report.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return report;
}

bool audit_cancel_requested() { return g_audit_cancel.load(); }
// The exchange reads and clears the flag in one step, so a request made at the same moment is
// either returned here or left pending, never lost. request_audit_cancel likewise returns whether
// a request was already pending.
bool take_audit_cancel() { return g_audit_cancel.exchange(false); }
bool request_audit_cancel() { return g_audit_cancel.exchange(true); }

}  // namespace brenwick::bug_hunter
