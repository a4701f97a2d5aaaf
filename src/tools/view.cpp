/*
 * Decides whether a file can be shown as text and turns source text into numbered excerpts and
 * outlines. The pre-check looks at the file type, then at the first bytes, and can hand the caller
 * the content it has already read. The outline and the search synthesis both find declarations by
 * line prefix and estimate where each block ends by indentation or brace counting, without parsing
 * the language. Excerpts are cut from redacted text, so secrets are masked before lines are
 * selected. Line indexes are zero-based inside the code, whereas block ends and printed numbers
 * are one-based.
 */
#include "tools/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "quillstrip/redact.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tools {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kHeadBytes = 8192;
// The outline's cap message spells out this number, so the two have to change together.
constexpr std::size_t kOutlineCap = 150;
constexpr std::size_t kOutlineFallbackLines = 50;
// Counts distinct paths taken from the hits, including those that then turn out to be unreadable.
constexpr std::size_t kMaxSynthesisFiles = 4;
constexpr std::uint64_t kMaxSynthesisRead = 10485760;

// Compared with the start of a trimmed line, so indented methods match as well. The trailing space
// stops a longer word that merely begins with a keyword from matching; "impl<" needs none because
// the bracket ends the word.
constexpr std::string_view kDeclarationPrefixes[] = {
    "pub fn ",          "pub async fn ",       "pub(crate) fn ",          "pub(crate) async fn ", "pub unsafe fn ",
    "async fn ",        "fn ",                 "pub struct ",             "pub(crate) struct ",   "struct ",
    "pub enum ",        "pub(crate) enum ",    "enum ",                   "pub trait ",           "trait ",
    "impl ",            "impl<",               "pub mod ",                "mod ",                 "pub type ",
    "type ",            "pub const ",          "const ",                  "pub static ",          "static ",
    "macro_rules! ",    "def ",                "async def ",              "class ",               "export function ",
    "export async function ", "export default function ", "function ", "async function ",    "export class ",
    "export default class ",  "export interface ", "interface ",        "export type ",         "export enum ",
    "export const ",    "func ",               "public function ",        "protected function ",  "private function ",
    "public static function ", "public class ", "abstract class ",
};

// Entries here and in the archive list must be lower case, since the file name is lower-cased
// before it is compared.
constexpr std::string_view kBinarySuffixes[] = {
    ".exe", ".dll", ".so",  ".dylib", ".a",    ".lib",  ".o",    ".obj",  ".wasm",    ".bin",     ".dat", ".png",
    ".jpg", ".jpeg", ".gif", ".webp", ".ico",  ".bmp",  ".pdf",  ".woff", ".woff2",   ".ttf",     ".otf", ".eot",
    ".mp3", ".mp4", ".wav", ".ogg",   ".webm", ".sqlite", ".sqlite3", ".db", ".pyc", ".class",
};

constexpr std::string_view kArchiveSuffixes[] = {
    ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tgz", ".tbz", ".tbz2", ".txz", ".tzst", ".tar", ".zip", ".7z",
    ".rar",    ".gz",      ".bz2",    ".xz",      ".zst", ".lz4", ".whl",  ".jar", ".apk",  ".deb", ".rpm",
};

struct Signature {
    // Must be at least the offset, because taking a substring that starts beyond the end of the
    // head throws. The tar entry, for instance, needs 263 bytes before the text at offset 257 is
    // examined.
    std::size_t min_size;
    std::size_t offset;
    std::string_view bytes;
    std::string_view kind;
};
const std::array<Signature, 9> kSignatures = {{
    {2, 0, std::string_view("\x1F\x8B", 2), "gzip/tar.gz"},
    {4, 0, std::string_view("PK\x03\x04", 4), "zip"},
    {4, 0, std::string_view("PK\x05\x06", 4), "zip"},
    {3, 0, "BZh", "bzip2"},
    {6, 0, std::string_view("\xFD\x37\x7A\x58\x5A", 5), "xz"},
    {4, 0, std::string_view("\x28\xB5\x2F\xFD", 4), "zstd"},
    {6, 0, std::string_view("\x37\x7A\xBC\xAF\x27\x1C", 6), "7z"},
    {6, 0, std::string_view("Rar!\x1A\x07", 6), "rar"},
    {263, 257, "ustar", "tar"},
}};

bool ends_with_any(std::string_view name, std::span<const std::string_view> suffixes) {
    for (auto s : suffixes)
        if (name.ends_with(s)) return true;
    return false;
}

// A leading "#" also covers lines such as preprocessor directives and attributes, none of which
// should count as declarations.
bool is_comment_line(std::string_view trimmed) {
    return trimmed.starts_with("//") || trimmed.starts_with("/*") || trimmed.starts_with("#") ||
           trimmed.starts_with("*");
}

bool is_declaration(std::string_view line) {
    std::string_view t = utf8::trim(line);
    if (t.empty() || is_comment_line(t)) return false;
    for (auto p : kDeclarationPrefixes)
        if (t.starts_with(p)) return true;
    return false;
}

// A tab counts as one column, the same as a space.
std::size_t leading_ws(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

// Keeps braces and semicolons in a trailing comment out of the block search. Without "//" the
// search gives npos and the whole line is returned.
std::string_view before_comment(std::string_view line) { return line.substr(0, line.find("//")); }

// How far the head is valid UTF-8: fully, except a cut last character, or not.
enum class HeadUtf8 { Valid, CutAtEnd, Invalid };
HeadUtf8 classify_head(std::string_view head) {
    if (utf8::is_valid(head)) return HeadUtf8::Valid;
    // A UTF-8 character has at most four bytes, so a cut one leaves at most three. For a head
    // ending in E2 82, dropping one byte still leaves a stray E2; dropping two leaves valid text,
    // and the tail E2 82 is then examined.
    for (std::size_t cut = 1; cut <= 3 && cut <= head.size(); ++cut)
        if (utf8::is_valid(head.substr(0, head.size() - cut))) {
            // The dropped bytes must begin a sequence that was merely cut short.
            std::string_view tail = head.substr(head.size() - cut);
            unsigned char lead = static_cast<unsigned char>(tail[0]);
            std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            bool lead_ok = lead >= 0xC2 && lead <= 0xF4;
            bool rest_ok = std::all_of(tail.begin() + 1, tail.end(),
                                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; });
            // The tail must be shorter than its lead byte promises. E2 announces three bytes and
            // two are present, so it was cut. ED A0 80 has all three and is still invalid, so it
            // is reported as Invalid, not as a cut.
            return lead_ok && rest_ok && need > cut ? HeadUtf8::CutAtEnd : HeadUtf8::Invalid;
        }
    return HeadUtf8::Invalid;
}

std::vector<std::string> number_with(const std::vector<std::string_view>& lines, std::size_t first, std::size_t offset,
                                     std::string_view lead, std::string_view bar) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (std::size_t k = 0; k < lines.size(); ++k)
        out.push_back(fmt::format("{}{:>4}{}{}", lead, first + offset + k + 1, bar, lines[k]));
    return out;
}

// Shortens "fn run() {" to "fn run()" and "class A:" to "class A"; the last trim removes the space
// left in front of the brace.
std::string signature_of(std::string_view line) {
    std::string_view t = utf8::trim(line);
    while (t.ends_with("{")) t.remove_suffix(1);
    while (t.ends_with(":")) t.remove_suffix(1);
    return std::string(utf8::trim(t));
}

}  // namespace

// The results are views into the text, so the text must outlive them. This is why callers keep the
// redacted copy in a named local.
std::vector<std::string_view> split_text_lines(std::string_view text) {
    return text::split_lines(text);
}

bool is_binary_file_extension(const stdfs::path& path) {
    std::string name = path.filename().string();
    if (name.empty()) return false;
    // Compares the end of the whole name instead of using the path's extension, which is empty for
    // a file called just ".bin".
    return ends_with_any(text::ascii_lower(name), kBinarySuffixes);
}

std::optional<std::string> precheck_view_file(const stdfs::path& path, std::string_view shown, ViewFileRead* read) {
    // Cleared at once so that a refusal cannot leave content from an earlier call behind; it is
    // filled only when every check has passed.
    if (read) read->content.reset();
    std::error_code ec;
    // Does not follow links, so a link to a regular file is refused below as not being a regular
    // file.
    stdfs::file_status st = stdfs::symlink_status(path, ec);
    // A directory, or a link to one (only a link needs the second look).
    std::error_code dir_ec;
    // The second look has its own error code. A dangling link therefore leaves ec clear and ends
    // at the refusal for non-regular files, not at a read error.
    if (!ec && (stdfs::is_directory(st) || (stdfs::is_symlink(st) && stdfs::is_directory(path, dir_ec))))
        return fmt::format("error: '{}' is a directory. Use 'list_dir' to inspect directory contents.", shown);
    if (ec) return fmt::format("error reading file {}: {}", shown, ec.message());
    if (!stdfs::is_regular_file(st))
        return fmt::format("error: '{}' is not a regular file and cannot be read with view_file.", shown);
    // A file the caller will read whole anyway is read now, once; its head is
    // the part the checks below look at.
    std::uint64_t size = 0;
    std::optional<std::string> content;
    std::string own_head;
    std::string_view head;
    if (read && read->cap >= kHeadBytes) {
        // A failed whole read is not reported here. The content stays absent and the head read
        // below takes over, with its own error messages.
        if (auto all = fs::read_regular_file(path, read->cap)) {
            content = std::move(*all);
            size = content->size();
            head = std::string_view(*content).substr(0, kHeadBytes);
        }
    }
    if (!content) {
        size = stdfs::file_size(path, ec);
        if (ec) return fmt::format("error reading file {}: {}", shown, ec.message());
        auto head_read = fs::read_regular_file_head(path, kHeadBytes);
        if (!head_read) return fmt::format("error reading file {}: {}", shown, head_read.error().message());
        // The head is only a view, so its bytes need an owner that lives until the end of the
        // function.
        own_head = std::move(*head_read);
        head = own_head;
    }
    // A short head means that the end of the file was reached. A file of exactly 8192 bytes counts
    // as not whole.
    bool whole = head.size() < kHeadBytes;

    std::optional<std::string_view> kind;
    // The first matching signature wins and takes priority over the name in each case below, so
    // gzip data called notes.txt is still reported as an archive.
    for (const auto& sig : kSignatures)
        if (head.size() >= sig.min_size && head.substr(sig.offset).starts_with(sig.bytes)) {
            kind = sig.kind;
            break;
        }
    std::string lower_name = text::ascii_lower(path.filename().string());
    bool archive_suffix = ends_with_any(lower_name, kArchiveSuffixes);
    bool nul = head.find('\0') != std::string::npos;
    auto archive = [&](std::string_view k) {
        return fmt::format(
            "error: '{}' is a binary {} archive ({} bytes) and cannot be read as UTF-8 text. Inspect its contents via "
            "run_command (e.g., `tar -tzf ...` or `unzip -l ...`).",
            shown, k, size);
    };
    auto binary = [&] {
        return fmt::format("error: '{}' is a binary or non-UTF-8 file ({} bytes) and cannot be read with view_file.",
                           shown, size);
    };
    switch (classify_head(head)) {
        case HeadUtf8::Invalid:
            if (kind) return archive(*kind);
            if (archive_suffix) return archive("archive");
            return binary();
        // A cut character is harmless when the head limit caused it. If the whole file was read,
        // the file itself ends in mid-character and is refused.
        case HeadUtf8::CutAtEnd:
            if (kind) return archive(*kind);
            if (archive_suffix) {
                if (nul || whole || size == 0) return archive("archive");
            } else if (nul || whole) {
                return binary();
            }
            break;
        case HeadUtf8::Valid:
            if (kind) return archive(*kind);
            // An archive name alone is not enough to refuse: readable text called a.zip passes,
            // while a NUL byte or an empty file does not.
            if (archive_suffix) {
                if (nul || size == 0) return archive("archive");
            } else if (nul) {
                return binary();
            }
            break;
    }
    // For names that suggest binary data, control bytes other than 0x09 to 0x0D are also refused.
    // A .dat file of plain text passes, but one with an escape byte in its head does not; the same
    // byte in a .txt file is tolerated.
    if (is_binary_file_extension(path))
        for (unsigned char c : head)
            if (c < 0x09 || (c >= 0x0E && c <= 0x1F)) return binary();
    // Must stay the last step: head may be a view into this string, and moving it earlier would
    // leave the checks above reading moved-from storage.
    if (read) read->content = std::move(content);
    return std::nullopt;
}

// Takes a zero-based index, which must be within lines, and returns the one-based number of the
// block's last line.
std::size_t find_block_end_line(const std::vector<std::string_view>& lines, std::size_t index) {
    std::string_view t = utf8::trim(lines[index]);
    std::size_t r = index + 1;
    if ((t.starts_with("def ") || t.starts_with("async def ") || t.starts_with("class ")) &&
        t.find('{') == std::string_view::npos) {
        std::size_t base = leading_ws(lines[index]);
        for (std::size_t i = index + 1; i < lines.size(); ++i) {
            std::string_view lt = utf8::trim(lines[i]);
            // Blank lines and "#" lines neither end the body nor extend it. With a def at index 0,
            // body lines at 1 and 3, a blank at 2 and an unindented line at 4, the result is 4,
            // the number of the last body line.
            if (lt.empty() || lt.starts_with("#")) continue;
            if (leading_ws(lines[i]) <= base) return r;
            r = i + 1;
        }
        return r;
    }
    // A one-line declaration that ends in a semicolon and opens no brace is its own block.
    if (!t.empty() && t.ends_with(";") && t.find('{') == std::string_view::npos) return index + 1;
    long depth = 0;
    bool seen = false;
    for (std::size_t i = index; i < lines.size(); ++i) {
        std::string_view code = before_comment(lines[i]);
        for (char c : code) {
            if (c == '{') {
                ++depth;
                seen = true;
            } else if (c == '}') {
                --depth;
            }
        }
        // Tested after the whole line has been counted, so "fn f() {}" ends on its own line. The
        // seen flag keeps the lines of a long signature, where the depth is still 0, from ending
        // the block.
        if (seen && depth <= 0) return i + 1;
        // Up to seven lines, the declaration included, may pass without a brace before a closing
        // semicolon is accepted as the end. The loop above cuts spaces because removing a comment
        // can leave some in front of it.
        if (!seen && i > index + 6) {
            std::string_view trimmed = code;
            while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
            if (trimmed.ends_with(";")) return i + 1;
        }
    }
    // No end was found, for example because a brace is still open at the end of the text, so the
    // block is given as its first line alone.
    return index + 1;
}

std::string render_file_outline(std::string_view text, std::string_view shown) {
    std::vector<std::string_view> lines = split_text_lines(text);
    if (lines.empty()) return fmt::format("File '{}' is empty (0 lines).", shown);
    std::vector<std::string> entries;
    std::size_t symbols = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_declaration(lines[i])) continue;
        // Tested after a further declaration has been found, so a file with exactly 150 symbols
        // gets no cap notice.
        if (symbols == kOutlineCap) {
            entries.push_back(
                "  [...Vestrel Outline Capped at 150 symbols. Use view_file with start_line/end_line to inspect "
                "deeper.]");
            break;
        }
        // Nesting stays visible, but deep indentation is limited to eight columns.
        std::size_t indent = std::min<std::size_t>(leading_ws(lines[i]), 8);
        entries.push_back(fmt::format("L{:>4}-L{:<4} \u2502 {}{}", i + 1, find_block_end_line(lines, i),
                                      std::string(indent, ' '), signature_of(lines[i])));
        ++symbols;
    }
    if (symbols > 0)
        return fmt::format(
            "Symbol Outline for '{}' ({} lines, {} symbols):\n{}\n[Tip: Call `view_file` with `start_line` and "
            "`end_line` from the outline above to inspect a specific function or type.]",
            shown, lines.size(), symbols, text::join(entries, "\n"));
    // Without symbols the start of the file is shown instead, which also makes the outline useful
    // for prose or configuration.
    std::size_t n = std::min(lines.size(), kOutlineFallbackLines);
    std::vector<std::string_view> head(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n));
    return fmt::format(
        "Symbol Outline for '{}' ({} lines \u2014 no top-level code symbols detected; showing lines 1-{}):\n{}", shown,
        lines.size(), n, text::join(number_line_range(head, 0), "\n"));
}

std::string excerpt_around_target(std::string_view text, std::string_view original) {
    // Redaction comes before the search and the cut, so the excerpt cannot show what it masked. An
    // anchor containing masked text may then find no line.
    std::string masked = quillstrip::redacted(text);
    std::vector<std::string_view> lines = split_text_lines(masked);
    if (lines.empty()) return "(empty file)";
    std::size_t target = 0;
    // Only the first non-blank line of the original serves as the anchor; the final break ends the
    // loop even when nothing matched. The target then stays 0 and the excerpt shows the top of the
    // file.
    for (std::string_view line : split_text_lines(original)) {
        std::string_view anchor = utf8::trim(line);
        if (anchor.empty()) continue;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (text::contains(utf8::trim(lines[i]), anchor)) {
                target = i;
                break;
            }
        break;
    }
    std::size_t from = target >= 6 ? target - 6 : 0;
    std::size_t to = std::min(lines.size(), target + 14);
    std::vector<std::string_view> shown(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                        lines.begin() + static_cast<std::ptrdiff_t>(to));
    return text::join(number_lines_ascii(shown, from), "\n");
}

std::string synthesize_search_context(const std::vector<std::string>& hits, std::string_view query,
                                      const stdfs::path& workspace) {
    std::vector<std::string> entries;
    std::set<std::string> seen;
    for (const auto& hit : hits) {
        // A hit has the form path:line:text. "src/a.rs:42:fn x" gives the path "src/a.rs" and the
        // number 42; without a second colon, everything after the first is taken as the number.
        // Hits that do not fit are skipped.
        std::size_t c1 = hit.find(':');
        if (c1 == std::string::npos) continue;
        std::size_t c2 = hit.find(':', c1 + 1);
        std::string path = hit.substr(0, c1);
        std::string_view number_text = utf8::trim(std::string_view(hit).substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1));
        auto number = text::parse_u64(number_text);
        if (!number) continue;
        // A known path is skipped before the limit is tested, so repeated hits in the fourth file
        // do not end the loop. The path is recorded before the read, which means an unreadable
        // file still uses up one of the four places.
        if (seen.count(path)) continue;
        if (seen.size() == kMaxSynthesisFiles) break;
        seen.insert(path);
        auto content = fs::read_regular_file(workspace / path, kMaxSynthesisRead);
        if (!content || !utf8::is_valid(*content)) continue;
        std::string masked = quillstrip::redacted(*content);
        std::vector<std::string_view> lines = split_text_lines(masked);
        std::uint64_t n = *number;
        // The number comes from the hit and may not fit the text just read; values outside 1 to
        // the line count would break the indexing below.
        if (n == 0 || n > lines.size()) continue;
        std::optional<std::size_t> decl;
        // Walks upwards from the hit's own line, index n - 1. Both sides of the comparison are
        // one-based, so a declaration counts only if its block reaches the hit, and the nearest
        // such one is chosen. An earlier function that has already ended is passed over.
        for (std::size_t i = n; i-- > 0;)
            if (is_declaration(lines[i]) && find_block_end_line(lines, i) >= n) {
                decl = i;
                break;
            }
        std::size_t from = n >= 5 ? n - 5 : 0;
        std::size_t to = std::min<std::size_t>(lines.size(), n + 5);
        std::vector<std::string_view> shown(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                            lines.begin() + static_cast<std::ptrdiff_t>(to));
        std::string excerpt = text::join(number_lines_indented(shown, from), "\n");
        if (decl)
            entries.push_back(fmt::format("\u2022 {} (L{}-L{} `{}`):\n{}", path, *decl + 1,
                                          find_block_end_line(lines, *decl), utf8::trim(lines[*decl]), excerpt));
        else
            entries.push_back(fmt::format("\u2022 {} (around L{}):\n{}", path, n, excerpt));
    }
    // An empty result carries no heading, so the caller can tell that nothing was found.
    if (entries.empty()) return {};
    return fmt::format("[Sub-Agent Multi-File Context Synthesis for '{}']:\n{}", query, text::join(entries, "\n"));
}

std::vector<std::string> number_line_range(const std::vector<std::string_view>& lines, std::size_t first,
                                           std::size_t offset) {
    return number_with(lines, first, offset, "", " \u2502 ");
}
std::vector<std::string> number_lines_ascii(const std::vector<std::string_view>& lines, std::size_t first,
                                            std::size_t offset) {
    return number_with(lines, first, offset, "", " | ");
}
std::vector<std::string> number_lines_indented(const std::vector<std::string_view>& lines, std::size_t first,
                                               std::size_t offset) {
    return number_with(lines, first, offset, "  ", " \u2502 ");
}

// Splits at the first " (" and drops those two characters. The closing bracket stays: "main.rs (12
// KB)" gives "main.rs" and "12 KB)".
std::optional<std::pair<std::string, std::string>> split_entry_annotation(std::string_view text) {
    std::size_t at = text.find(" (");
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair<std::string, std::string>{std::string(text.substr(0, at)), std::string(text.substr(at + 2))};
}

}  // namespace brenwick::tools
