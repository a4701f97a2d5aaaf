/*
 * Small text and file helpers for planning a repair: path checks, a comment filter, line rewrites,
 * sample scripts and a scan of the test folder. The rewrites work on characters, not on a parsed
 * program, so they accept a few plain shapes and return none for the rest. Apart from the scan,
 * the functions touch no files and keep no state between calls. The scan walks the tree
 * recursively and carries its running totals in one result object, which also enforces its limits.
 */
#include "trajectory/helpers.hpp"

#include <array>
#include <system_error>

#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "verifier/redos_guard.hpp"

namespace brenwick::trajectory {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ident_char(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_'; }

// The position after any white space (Unicode White_Space) from `pos`.
size_t skip_space(std::string_view s, size_t pos) {
    while (pos < s.size()) {
        size_t next = pos;
        if (!utf8::is_whitespace(utf8::decode(s, next))) break;
        pos = next;
    }
    return pos;
}

// Also matches `C:name`, which has no slash after the colon but still names a drive on Windows.
bool is_drive_prefix(std::string_view part) { return part.size() >= 2 && ascii_alpha(part[0]) && part[1] == ':'; }

}  // namespace

// Judges the text alone and does not look at the disk, so links inside the path are not resolved.
// Both slash kinds separate parts on every platform. `src/../a` fails on its second part, while
// `a..b` passes because only a whole part equal to `..` is refused.
bool is_safe_relative_path(std::string_view path) {
    if (utf8::trim(path).empty()) return false;
    if (path.front() == '/' || path.front() == '\\') return false;
    size_t start = 0;
    // The `<=` lets the loop visit an empty last part, as in `src/`. After the last part `start`
    // is one past the size, which ends the loop.
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == ".." || is_drive_prefix(part)) return false;
        start = end + 1;
    }
    return true;
}

bool is_test_harness_path(std::string_view raw) {
    // Backslashes are folded first, so `src\tests\a.rs` is caught by the same test as its slash
    // form. Matching is case-sensitive, and `mytests/a.rs` is not caught by the folder test.
    const std::string path = text::replace_all(std::string(raw), "\\", "/");
    if (path.starts_with("tests/") || text::contains(path, "/tests/")) return true;
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (name.size() < 5) return false;
    if (name.starts_with("test_")) return true;
    if (name.size() < 8) return false;
    static constexpr std::array<std::string_view, 7> kSuffixes = {"_test.rs", "_test.py", "_test.go", ".test.ts",
                                                                  ".spec.ts", ".test.js", ".spec.js"};
    for (auto s : kSuffixes)
        if (name.ends_with(s)) return true;
    return false;
}

LanguageClass verifier_language_for_path(std::string_view path) {
    if (path.size() < 3) return LanguageClass::CLike;
    // Only the last three bytes are read, which fits because each extension tested is a dot and
    // two letters. `main.PY` is lowered and gives Python; unknown endings fall back to CLike.
    const std::string ext = text::ascii_lower(path.substr(path.size() - 3));
    if (ext == ".py" || ext == ".sk") return LanguageClass::Python;
    if (ext == ".go") return LanguageClass::Go;
    if (ext == ".cs") return LanguageClass::CSharp;
    return LanguageClass::CLike;
}

// The lines returned are trimmed views into `text`, so they lose their indentation and must not
// outlive it. Blank lines are kept. A line inside a block comment is dropped only if it starts
// with `*`.
std::vector<std::string_view> non_comment_lines(std::string_view text, LanguageClass language) {
    std::vector<std::string_view> out;
    for (std::string_view line : text::split_lines(text)) {
        line = utf8::trim(line);
        if (line.starts_with("//") || line.starts_with("/*") || line.starts_with("*")) continue;
        // `#` starts a comment only in Python here; in C-like code it can begin a directive such
        // as `#include`, which must stay.
        if (language == LanguageClass::Python && line.starts_with("#")) continue;
        out.push_back(line);
    }
    return out;
}

// Rewrites the first suitable lookup with a quoted key: `x = cfg["a"]` becomes `x = cfg.get("a")`,
// which in Python gives None for a missing key where the subscript would raise. When a bracket
// does not fit, the search moves on to the next one.
std::optional<std::string> wrap_subscript_with_get(std::string_view s) {
    for (size_t open = s.find('['); open != std::string_view::npos; open = s.find('[', open + 1)) {
        size_t id = open;
        while (id > 0 && ident_char(s[id - 1])) --id;
        // A bracket with no name before it is a list literal or follows another expression, and a
        // name cannot start with a digit.
        if (id == open || ascii_digit(s[id])) continue;
        size_t q = skip_space(s, open + 1);
        if (q >= s.size() || (s[q] != '"' && s[q] != '\'')) continue;
        const char quote = s[q];
        const size_t close = s.find(quote, q + 1);
        if (close == std::string_view::npos) continue;
        std::string_view key = s.substr(q + 1, close - q - 1);
        // A backslash could mean that the quote found is an escaped one and not the end of the
        // key, so such keys are left alone.
        if (key.find('\n') != std::string_view::npos || key.find('\\') != std::string_view::npos) continue;
        const size_t bracket = skip_space(s, close + 1);
        if (bracket >= s.size() || s[bracket] != ']') continue;
        std::string_view after = s.substr(skip_space(s, bracket + 1));
        // An assignment target cannot become a call, so `d["k"] = 1` is skipped, while the
        // comparison `d["k"] == 1` is still rewritten.
        if (after.starts_with('=') && !after.starts_with("==")) continue;
        std::string out(s.substr(0, open));
        out += ".get(";
        out += quote;
        out += key;
        out += quote;
        out += ')';
        out += s.substr(bracket + 1);
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> append_inline_annotation(std::string_view code_line, std::string_view text,
                                                    bool block_comments, std::string_view note) {
    // A block comment ends by itself, so code that follows on the same line survives. A `#`
    // comment swallows the rest of the line, hence the search below.
    if (block_comments) return std::string(code_line) + " /* " + std::string(note) + " */";
    // An empty needle would match at the same position forever, since the search advances by its
    // length.
    if (!code_line.empty()) {
        for (size_t at = text.find(code_line); at != std::string_view::npos;
             at = text.find(code_line, at + code_line.size())) {
            const size_t from = at + code_line.size();
            const size_t nl = text.find('\n', from);
            std::string_view rest = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
            // One unsuitable occurrence is enough to refuse. For the line `a = 1`, a text holding
            // `a = 1; b = 2` gives none, and so does `a = 10`, where the rest is `0`.
            if (!utf8::trim(rest).empty()) return std::nullopt;
        }
    }
    return std::string(code_line) + "  # " + std::string(note);
}

// Three answers are possible: an empty string when there is nothing to find, none when some
// occurrence starts in mid-line, and otherwise the indentation of the first occurrence. Callers
// must tell none apart from empty.
std::optional<std::string> snippet_line_indent(std::string_view text, std::string_view snippet) {
    if (text.empty() || snippet.empty() || text.find(snippet) == std::string_view::npos) return std::string();
    std::optional<std::string> first;
    for (size_t at = text.find(snippet); at != std::string_view::npos; at = text.find(snippet, at + snippet.size())) {
        // The search starts one before the match, so a newline that begins the snippet is not
        // taken for its own line start. In `a\n  b` the snippet `b` is at 4, the newline at 1, and
        // the indentation is the two bytes from 2. Position 0 is handled apart to keep `at - 1`
        // from wrapping.
        const size_t nl = text.rfind('\n', at == 0 ? 0 : at - 1);
        const size_t line_start = (at == 0 || nl == std::string_view::npos) ? 0 : nl + 1;
        std::string_view before = text.substr(line_start, at - line_start);
        if (before.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
        if (!first) first = std::string(before);
    }
    return first;
}

namespace {

// One line with its first guardable division rewritten, or none.
std::optional<std::string> guard_line(std::string_view line) {
    // Only the first place of each operator is tried, floor division first. The spaces around the
    // operators keep ` / ` from matching inside ` // `.
    static constexpr std::array<std::string_view, 2> kOperators = {" // ", " / "};
    static constexpr std::array<std::string_view, 8> kWords = {"if",   "or",   "and",  "not",
                                                               "else", "True", "None", "False"};
    for (auto op : kOperators) {
        const size_t at = line.find(op);
        if (at == std::string_view::npos) continue;
        std::string_view left = line.substr(0, at);
        // The dividend starts after `return `, else after the last ` = `, else after the
        // indentation. In `    r = a / b` the prefix is `    r = ` and the dividend is `a`.
        size_t start;
        if (size_t r = left.find("return "); r != std::string_view::npos)
            start = r + 7;
        else if (size_t e = left.rfind(" = "); e != std::string_view::npos)
            start = e + 3;
        else
            start = left.size() - utf8::trim_start(left).size();
        std::string_view prefix = line.substr(0, start);
        std::string_view dividend = utf8::trim(left.substr(start));
        const size_t d0 = skip_space(line, at + op.size());
        // Dots are accepted so that `self.n` stays whole, and trailing dots are then given back to
        // the rest of the line.
        size_t d1 = d0;
        while (d1 < line.size() && (ident_char(line[d1]) || line[d1] == '.')) ++d1;
        while (d1 > d0 && line[d1 - 1] == '.') --d1;
        std::string_view divisor = line.substr(d0, d1 - d0);
        std::string_view rest = line.substr(d1);
        // The dividend moves inside parentheses, where a statement keyword or a colon would not
        // parse. A divisor must start like a name, so a literal as in `x / 2` needs no guard and
        // is skipped.
        bool skip = dividend.empty() || dividend.find(':') != std::string_view::npos || dividend.starts_with("if ") ||
                    dividend.starts_with("elif ") || dividend.starts_with("while ") ||
                    dividend.starts_with("assert ") || divisor.empty() ||
                    !(ascii_alpha(divisor[0]) || divisor[0] == '_');
        for (auto w : kWords) skip = skip || divisor == w;
        if (skip) continue;
        // For `r = total / self.n + 1` the pieces join to `r = (0 if self.n == 0 else total /
        // self.n) + 1`.
        std::string out(prefix);
        out += "(0 if ";
        out += divisor;
        out += " == 0 else ";
        out += dividend;
        out += op;
        out += divisor;
        out += ')';
        out += rest;
        return out;
    }
    return std::nullopt;
}

}  // namespace

// Handles each line on its own and puts the newlines back as they were, including one at the end.
// A line gets at most one guard, and the result is none if no line changed.
std::optional<std::string> guard_division_by_zero(std::string_view snippet) {
    std::string out;
    bool changed = false;
    size_t start = 0;
    while (true) {
        const size_t nl = snippet.find('\n', start);
        std::string_view line =
            snippet.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (auto g = guard_line(line)) {
            out += *g;
            changed = true;
        } else {
            out += line;
        }
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
    if (!changed) return std::nullopt;
    return out;
}

std::string default_speculation_script(kernel::ProceduralDomain domain) {
    using D = kernel::ProceduralDomain;
    // Each script defines its own values and checks them, so it needs no input. There is no
    // default case; a value outside the enumerators falls through to the empty string at the end.
    switch (domain) {
        case D::DefensiveGuard:
            return "let fallback = 42;\nlet guarded = fallback;\nassert guarded == 42;\nprint(guarded);";
        case D::BoundaryCondition:
            return "let cap = 64;\nlet idx = 64;\nlet inclusive_ok = idx <= cap;\nassert inclusive_ok;\n"
                   "print(inclusive_ok);";
        case D::NumericalStability:
            // `den` is 0, so the guarded division is not entered and `safe_q` keeps its 0, which
            // is what the assertion expects.
            return "let num = 100;\nlet den = 0;\nlet safe_q = 0;\nif den != 0 {\n    let safe_q = num / den;\n}\n"
                   "assert safe_q == 0;\nprint(safe_q);";
        case D::ResourceLifecycle:
        case D::MemoryLifecycle:
            return "let allocated = 1;\nlet observed = allocated;\nlet released = 0;\n"
                   "assert observed == 1 and released == 0;\nprint(observed);";
        case D::FinancialInvariant:
            return "let escrow = 500;\nlet payout = escrow;\nlet remaining = escrow - payout;\nassert remaining == 0;\n"
                   "print(payout, remaining);";
        case D::ConcurrencyHazard:
        case D::AsyncConcurrency:
            return "let lock_acquired = 1;\nlet state_consistent = lock_acquired == 1;\nassert state_consistent;\n"
                   "print(state_consistent);";
        case D::ReDosSanitization:
            return "let quantifier_cap = 256;\nlet bounded = quantifier_cap <= 256 and quantifier_cap > 0;\n"
                   "assert bounded;\nprint(quantifier_cap);";
    }
    return {};
}

namespace {

constexpr size_t kMaxContractFileBytes = 4u << 20;

void scan_dir(const std::filesystem::path& dir, int depth, ContractScan& out) {
    namespace sfs = std::filesystem;
    // `out` is shared by all levels of the recursion, so the file limit holds for the whole tree
    // and not per folder.
    if (depth > kMaxContractDepth || out.files_audited >= kMaxContractFiles) return;
    std::error_code ec;
    if (!sfs::is_directory(dir, ec) || ec) return;
    sfs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Tested again for each entry, because a subfolder visited just before may have used up
        // the limit.
        if (out.files_audited >= kMaxContractFiles) return;
        const sfs::path path = it->path();
        std::error_code sec;
        // `status` follows links, so a linked folder is entered too; the depth limit is what ends
        // a loop of links.
        const auto status = sfs::status(path, sec);
        if (sec) continue;
        if (sfs::is_directory(status)) {
            scan_dir(path, depth + 1, out);
            continue;
        }
        auto text = fs::read_regular_file(path, kMaxContractFileBytes);
        // Files that cannot be read or are not valid UTF-8 are passed over and not counted, so the
        // count covers only files whose text was examined.
        if (!text || !utf8::is_valid(*text)) continue;
        ++out.files_audited;
        auto verdict = verifier::detect_test_tampering(*text);
        if (!verdict.clean)
            out.violations.push_back(path.string() + ": " +
                                     verdict.message.value_or("Contract violation in test file"));
    }
}

}  // namespace

// A workspace without a `tests` folder gives an empty result, with no files counted and no
// violations; the count tells this apart from a scan that found nothing.
ContractScan scan_test_contracts(const std::filesystem::path& workspace_root) {
    ContractScan out;
    scan_dir(workspace_root / "tests", 0, out);
    return out;
}

}  // namespace brenwick::trajectory
