/*
 * Works out what the next repair prompt should stress: a language, a stage and at most one pending
 * cue, all held in the RepairPromptState the caller passes around. load_repair_agents_section
 * builds the first state, and derive_recovery_cue then folds a round of tool calls and their
 * outputs into it. Paths found in arguments and outputs vote on the language, while the text of
 * failed outputs is matched against the shared markers to choose a cue. The set_ functions and
 * enter_verify_stage overwrite stage or cue directly for events the caller has already recognised,
 * so the last call wins.
 */
#include "prompt_engine/recovery.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "prompt_engine/agents.hpp"
#include "prompt_engine/support.hpp"
#include "tool_contract/markers.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {

namespace stdfs = std::filesystem;
using json::Json;

namespace {

constexpr size_t kAgentsSectionBytes = 1200;
// Caps the lines scanned for paths in each output, so a huge log cannot dominate the language vote
// or the cost of a round.
constexpr size_t kOutputLinesRead = 120;
constexpr size_t kCandidateMaxBytes = 200;
constexpr size_t kPathMaxBytes = 160;
constexpr size_t kWorkspaceSourcesSampled = 64;

// An undefined symbol found here is taken for a forgotten import rather than a typo. The usual
// aliases np and pd are listed because code refers to those modules by alias.
constexpr std::string_view kKnownModules[] = {
    "os",         "sys",        "re",         "json",       "math",       "time",        "threading", "collections",
    "itertools",  "functools",  "pathlib",    "typing",     "datetime",   "copy",        "dataclasses", "asyncio",
    "heapq",      "bisect",     "logging",    "urllib",     "http",       "httpx",       "requests",  "pytest",
    "unittest",   "decimal",    "fractions",  "random",     "hashlib",    "hmac",        "secrets",   "enum",
    "abc",        "io",         "contextlib", "subprocess", "shutil",     "tempfile",    "sqlite3",   "uuid",
    "base64",     "csv",        "queue",      "struct",     "socket",     "ssl",         "operator",  "string",
    "inspect",    "traceback",  "warnings",   "argparse",   "signal",     "importlib",   "zipfile",   "tarfile",
    "pickle",     "html",       "xml",        "email",      "concurrent", "multiprocessing", "glob",  "fnmatch",
    "textwrap",   "difflib",    "statistics", "weakref",    "tomllib",    "yaml",        "np",        "pd"};
// Pins the table size, so adding or removing a name also means changing this number.
static_assert(std::size(kKnownModules) == 72);

// Maps the finer source languages onto repair languages, with TSX counted as TypeScript. It never
// yields Generic, so an empty result means that the path says nothing about the language.
std::optional<RepairLanguage> language_by_extension(std::string_view path) {
    auto lang = prompt_support::source_language_of_path(path);
    if (!lang) return std::nullopt;
    switch (*lang) {
        case prompt_support::SourceLanguage::TypeScript:
        case prompt_support::SourceLanguage::Tsx: return RepairLanguage::TypeScript;
        case prompt_support::SourceLanguage::JavaScript: return RepairLanguage::JavaScript;
        case prompt_support::SourceLanguage::Rust: return RepairLanguage::Rust;
        case prompt_support::SourceLanguage::Python: return RepairLanguage::Python;
        case prompt_support::SourceLanguage::Go: return RepairLanguage::Go;
    }
    return std::nullopt;
}

// Reads at most the first 512 bytes and looks only at the first line, so a large or binary file
// costs little. A file that cannot be opened gives no language.
std::optional<RepairLanguage> language_by_shebang(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string head(512, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A short file fills only part of the buffer; without this cut the padding zeros would stay in
    // the text.
    head.resize(static_cast<size_t>(in.gcount()));
    std::string line = text::ascii_lower(head.substr(0, head.find('\n')));
    if (!line.starts_with("#!")) return std::nullopt;
    if (line.find("python") != std::string::npos) return RepairLanguage::Python;
    // Must come before the plain node test, because "ts-node" also contains "node".
    if (line.find("ts-node") != std::string::npos || line.find("deno") != std::string::npos)
        return RepairLanguage::TypeScript;
    if (line.find("node") != std::string::npos || line.find("bun") != std::string::npos)
        return RepairLanguage::JavaScript;
    return std::nullopt;
}

// Long words may appear anywhere in the hint, but "ts", "js" and "go" must be the whole hint. As
// substrings they would match ordinary words: "tests" contains "ts" and "django" contains "go".
std::optional<RepairLanguage> language_from_hint(std::string_view raw) {
    std::string h = utf8::to_lower(utf8::trim(raw));
    auto has = [&](std::string_view s) { return h.find(s) != std::string::npos; };
    if (has("rust") || has("cargo")) return RepairLanguage::Rust;
    if (has("python") || has("pytest") || has("unittest")) return RepairLanguage::Python;
    if (has("typescript") || h == "ts") return RepairLanguage::TypeScript;
    if (has("javascript") || has("node") || h == "js") return RepairLanguage::JavaScript;
    if (h == "go" || has("golang")) return RepairLanguage::Go;
    return std::nullopt;
}

bool regular_file_at(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec);
}
// Looks at the entry itself without following links, so a dangling symlink still counts as
// present. regular_file_at follows links and needs a real file at the end.
bool entry_exists(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(p, ec)) && !ec;
}

// The first match wins, so the order settles mixed repositories. tsconfig.json is tried well
// before package.json because TypeScript projects normally carry both, and package.json alone
// suggests JavaScript.
std::optional<RepairLanguage> language_from_manifests(const stdfs::path& root) {
    if (regular_file_at(root / "Cargo.toml")) return RepairLanguage::Rust;
    if (regular_file_at(root / "tsconfig.json")) return RepairLanguage::TypeScript;
    if (regular_file_at(root / "go.mod")) return RepairLanguage::Go;
    if (regular_file_at(root / "pyproject.toml")) return RepairLanguage::Python;
    if (entry_exists(root / "requirements.txt") || entry_exists(root / "setup.py")) return RepairLanguage::Python;
    if (entry_exists(root / "package.json")) return RepairLanguage::JavaScript;
    return std::nullopt;
}

// Two tallies of the same votes: every vote goes into all, and those from non-test paths also go
// into source. Non-test files decide whenever there is one, so a single TypeScript source outvotes
// three Python files judged to be tests; tests decide only when nothing else voted.
struct Votes {
    std::vector<RepairLanguage> source, all;
    void add(RepairLanguage lang, std::string_view path_for_test_check) {
        all.push_back(lang);
        if (!prompt_support::looks_like_test_file(path_for_test_check)) source.push_back(lang);
    }
    std::optional<RepairLanguage> winner() const {
        if (auto s = majority_language(source)) return s;
        return majority_language(all);
    }
};

bool is_edit_tool(std::string_view name) {
    return name == "apply_patch" || name == "edit_file" || name == "write_file";
}
bool is_probe_tool(std::string_view name) {
    return name == "find_files" || name == "list_files" || name == "search_code" || name == "scan_blast_radius";
}

// Returns trimmed views into the given text, which must outlive them. Empty text gives one empty
// line, and text ending in a line feed gives a final empty line. Passing the largest size_t as max
// means no limit.
std::vector<std::string_view> first_lines(std::string_view text, size_t max) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size() && lines.size() < max) {
        size_t lf = text.find('\n', start);
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(utf8::trim(line));
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

// Strips leading spaces and tree-drawing bullets: " *-•─│└├".
std::string_view strip_bullets(std::string_view s) {
    static constexpr std::string_view kMarks[] = {" ", "*", "-", "\xE2\x80\xA2", "\xE2\x94\x80", "\xE2\x94\x82",
                                                  "\xE2\x94\x94", "\xE2\x94\x9C"};
    // Repeats until a full pass removes nothing, since tree output mixes marks in varying order,
    // such as a corner, two dashes and a space before the name.
    bool changed = true;
    while (changed && !s.empty()) {
        changed = false;
        for (auto m : kMarks) {
            if (s.starts_with(m)) {
                s.remove_prefix(m.size());
                changed = true;
            }
        }
    }
    return utf8::trim(s);
}

// Collects source paths from one tool output. The three location forms at the top are accepted
// from every tool; the looser guesses below apply only to probe tools, whose lines are mostly
// paths. add_candidate_path does the final filtering, so passing it a non-path is harmless.
void candidates_from_output(std::vector<std::string>& list, std::string_view tool, std::string_view output) {
    for (std::string_view line : first_lines(output, kOutputLinesRead)) {
        if (line.size() > 3 && line.starts_with("--- ")) {
            std::string_view rest = line.substr(4);
            size_t m = rest.find(" (Lines ");
            if (m != std::string_view::npos) {
                add_candidate_path(list, rest.substr(0, m));
                continue;
            }
        }
        // A compiler location: "--> src/main.rs:12:5" yields src/main.rs.
        if (line.starts_with("--> ")) {
            std::string_view rest = line.substr(4);
            add_candidate_path(list, rest.substr(0, rest.find(':')));
            continue;
        }
        // A Python traceback frame: the path is what stands between the quotes, and a line with no
        // closing quote falls through.
        if (line.size() > 5 && line.starts_with("File \"")) {
            std::string_view rest = line.substr(6);
            size_t q = rest.find('"');
            if (q != std::string_view::npos) {
                add_candidate_path(list, rest.substr(0, q));
                continue;
            }
        }
        if (!is_probe_tool(tool)) continue;
        std::string_view rest = strip_bullets(line);
        size_t colon = rest.find(':');
        bool colon_digit = false;
        // Looks for a colon followed by a digit, the sign of a "path:line" hit. For "src/a.py:12:
        // def f" the cut at the first colon leaves src/a.py.
        for (size_t c = rest.find(':'); c != std::string_view::npos; c = rest.find(':', c + 1)) {
            if (c + 1 < rest.size() && rest[c + 1] >= '0' && rest[c + 1] <= '9') {
                colon_digit = true;
                break;
            }
        }
        if (colon_digit) {
            add_candidate_path(list, rest.substr(0, colon));
        } else if (rest.find(' ') == std::string_view::npos) {
            add_candidate_path(list, rest);
        } else if (tool == "scan_blast_radius") {
            // Blast radius lines mix prose and locations, so each word is tried on its own, cut at
            // its first colon. Words without a known source extension are dropped by
            // add_candidate_path.
            for (const auto& token : text::split_whitespace(rest)) {
                std::string_view t = token;
                add_candidate_path(list, t.substr(0, t.find(':')));
            }
        }
    }
}

std::string first_line(std::string_view s) {
    size_t lf = s.find('\n');
    return std::string(lf == std::string_view::npos ? s : s.substr(0, lf));
}

bool mentions_path_refusal(std::string_view out) {
    for (std::string_view k : {"Path traversal", "non-relative", "outside workspace", "symlink"})
        if (out.find(k) != std::string_view::npos) return true;
    return false;
}

// The output is lowered before the search, so the markers can match only if they are themselves
// lower case.
bool mentions_timeout(std::string_view out) {
    std::string lower = text::ascii_lower(out);
    return lower.find(markers::kDeadlockInfiniteLoop) != std::string::npos ||
           lower.find(markers::kCommandTimedOut) != std::string::npos;
}

// The first line holding `needle`, from just after it, trimmed.
std::optional<std::string> text_after_on_line(std::string_view out, std::string_view needle) {
    size_t at = out.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = out.substr(at + needle.size());
    return std::string(utf8::trim(first_line(rest)));
}

// Classifies the failure of a tool that does not edit. The security and schema markers must open
// the output, so the same words quoted further down, for instance in file contents or a log, raise
// no cue.
std::optional<RecoveryCue> classify_other(const ParsedToolCall& call, std::string_view out) {
    if (out.starts_with(markers::kSecurityBlock) && mentions_path_refusal(out)) {
        std::string line = first_line(out);
        return PathSecurityCue{std::string(utf8::trim(std::string_view(line).substr(markers::kSecurityBlock.size())))};
    }
    // Once the schema prefix is seen the answer is final: if the details cannot be parsed there is
    // no cue, and the timeout test is not reached.
    if (out.starts_with(markers::kSchemaViolationErrorPrefix)) {
        if (auto cue = parse_schema_violation(out)) return *cue;
        return std::nullopt;
    }
    if (call.name == "run_command" && mentions_timeout(out)) return TimeoutDeadlockCue{};
    return std::nullopt;
}

bool is_known_module(std::string_view s) {
    return std::find(std::begin(kKnownModules), std::end(kKnownModules), s) != std::end(kKnownModules);
}

// Classifies a failed edit. The markers are searched for anywhere in the output and the first
// matching test wins, so the order of the blocks is the precedence when one output carries several
// markers. Blank or unrecognised output gives no cue.
std::optional<RecoveryCue> classify_edit(std::string_view out) {
    if (utf8::trim(out).empty()) return std::nullopt;
    if (out.find(markers::kScopeError) != std::string_view::npos) {
        std::string symbol = backtick_value_after(out, "undefined symbol ").value_or("unknown_symbol");
        std::string function = backtick_value_after(out, "in function ").value_or("target_function");
        VuredEreroKind kind = VuredEreroKind::UndefinedSymbol;
        // The underscore test comes first. "_cache" is read as a missing self prefix, "json" and
        // "Path" as missing imports (known module, leading capital), and "total" as a plain
        // undefined symbol.
        if (symbol.starts_with('_')) {
            kind = VuredEreroKind::MissingSelfPrefix;
        } else if (is_known_module(symbol) || (!symbol.empty() && symbol[0] >= 'A' && symbol[0] <= 'Z')) {
            kind = VuredEreroKind::MissingImport;
        }
        return VuredEreroCue{std::move(symbol), std::move(function), kind};
    }
    if (out.find(markers::kAntiHackingSentinel) != std::string_view::npos) {
        // Used when no line starts with "Reason:"; otherwise the text after that prefix replaces
        // it.
        std::string detail = "detected attempt to weaken or tamper with test assertions";
        for (std::string_view line : first_lines(out, static_cast<size_t>(-1))) {
            if (line.starts_with("Reason:")) {
                detail = std::string(utf8::trim(line.substr(7)));
                break;
            }
        }
        return AntiHackingCue{std::move(detail)};
    }
    if (size_t at = out.find(markers::kSyntaxVerificationFailedOpen); at != std::string_view::npos) {
        // The checker's name is whatever stands between the opening marker and the next ")]";
        // without that end a generic name is used.
        std::string_view rest = out.substr(at + markers::kSyntaxVerificationFailedOpen.size());
        size_t end = rest.find(")]");
        std::string checker = end == std::string_view::npos ? "syntax checker" : std::string(utf8::trim(rest.substr(0, end)));
        return SyntaxCheckCue{std::move(checker)};
    }
    // Both the marker and path wording are needed. A block for another reason goes on to the tests
    // below.
    if (out.find(markers::kSecurityBlock) != std::string_view::npos && mentions_path_refusal(out))
        return PathSecurityCue{text_after_on_line(out, markers::kSecurityBlock).value_or("non-relative path blocked")};
    if (out.find(markers::kBlastRadiusGuard) != std::string_view::npos) {
        std::string detail = "downstream callers require review";
        for (std::string_view line : first_lines(out, static_cast<size_t>(-1))) {
            // Takes the first line that has the marker or mentions a caller, whichever comes first
            // in the output.
            if (line.find(markers::kBlastRadiusGuard) != std::string_view::npos ||
                line.find("caller") != std::string_view::npos) {
                detail = std::string(line);
                break;
            }
        }
        return BlastGuardCue{std::move(detail)};
    }
    if (auto schema = parse_schema_violation(out)) return *schema;
    // Ambiguity is tested before absence, and the flag tells the two apart: true when the target
    // matched more than once, false when it was not found, was empty or the diff was invalid.
    if (out.find(markers::kAmbiguousPatchTarget) != std::string_view::npos ||
        out.find(markers::kAmbiguousOriginalTarget) != std::string_view::npos)
        return PatchMatchCue{extract_patch_target_path(out), true};
    if (out.find(markers::kTargetNotFound) != std::string_view::npos ||
        out.find(markers::kEmptyOriginalTarget) != std::string_view::npos ||
        out.find(markers::kInvalidUnifiedDiff) != std::string_view::npos)
        return PatchMatchCue{extract_patch_target_path(out), false};
    // Tested last, so timeout wording counts only when no more specific marker was present.
    if (mentions_timeout(out)) return TimeoutDeadlockCue{};
    return std::nullopt;
}

// The comparison is strict, so on equal priority the cue seen earlier in the round stays.
void keep_stronger(std::optional<RecoveryCue>& slot, std::optional<RecoveryCue> cue) {
    if (!cue) return;
    if (!slot || cue_priority(*cue) > cue_priority(*slot)) slot = std::move(cue);
}

// Lets the given paths alone decide: with neither root nor hint, detection reads no files. A
// Generic result leaves the language already in the state untouched, so a round without telling
// paths does not erase earlier knowledge.
void adopt_language_of(RepairPromptState& state, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    RepairLanguage lang = detect_repair_language(paths, std::nullopt, std::nullopt);
    if (lang != RepairLanguage::Generic) state.language = lang;
}

// Cuts `path_text` at the earlier of the given terminators, trims and drops
// trailing dots; a result of 1..160 bytes is a path.
std::optional<std::string> clean_path(std::string_view s) {
    // The callers have already cut at their terminator, so only trimming is left. A sentence
    // ending such as "src/a.py." becomes src/a.py, and text that is empty or too long gives no
    // path.
    s = utf8::trim(s);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (s.empty() || s.size() > kPathMaxBytes) return std::nullopt;
    return std::string(s);
}

}  // namespace

// Picks the most frequent language, and on a tie the one that was voted for first. For Python,
// Rust, Rust, Python both count 2, nothing exceeds the first vote, and Python is returned.
std::optional<RepairLanguage> majority_language(const std::vector<RepairLanguage>& votes) {
    if (votes.empty()) return std::nullopt;
    // Indexed by the enum's numeric value, so each RepairLanguage value must stay below 6;
    // extending the enum means growing this array.
    size_t counts[6] = {};
    for (auto v : votes) ++counts[static_cast<size_t>(v)];
    RepairLanguage best = votes.front();
    for (auto v : votes)
        if (counts[static_cast<size_t>(v)] > counts[static_cast<size_t>(best)]) best = v;
    return best;
}

void add_candidate_path(std::vector<std::string>& list, std::string_view raw) {
    std::string_view s = utf8::trim(raw);
    auto trimmable = [](char c) { return c == '"' || c == '\'' || c == ',' || c == ';' || c == '`'; };
    while (!s.empty() && trimmable(s.front())) s.remove_prefix(1);
    while (!s.empty() && trimmable(s.back())) s.remove_suffix(1);
    // URLs are refused because they can end in a source extension without naming a workspace file.
    if (s.empty() || s.size() > kCandidateMaxBytes || s.find("://") != std::string_view::npos) return;
    if (!language_by_extension(s)) return;
    if (std::find(list.begin(), list.end(), s) != list.end()) return;
    list.emplace_back(s);
}

// Gathers the path arguments of the calls, trimmed and without duplicates. Unlike
// add_candidate_path it does not filter by extension, so directories and files without an
// extension are kept.
std::vector<std::string> collect_call_paths(const std::vector<ParsedToolCall>& calls) {
    std::vector<std::string> out;
    for (const auto& call : calls) {
        if (!call.arguments.is_object()) continue;
        for (const char* key : {"path", "file_path", "file"}) {
            auto it = call.arguments.find(key);
            if (it == call.arguments.end() || !it->is_string()) continue;
            std::string v(utf8::trim(it->get_ref<const std::string&>()));
            if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
        }
    }
    return out;
}

// Finds the first non-empty pair of backticks after the first occurrence of the marker. With the
// marker "undefined symbol ", the text "undefined symbol `foo` in function `bar`" gives foo. A
// missing marker, a missing backtick or a blank value gives nothing.
std::optional<std::string> backtick_value_after(std::string_view text, std::string_view marker) {
    size_t at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    size_t open = text.find('`', at + marker.size());
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = text.find('`', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view v = utf8::trim(text.substr(open + 1, close - open - 1));
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

// After the marker, the tool name runs to the next single quote; colons are skipped and the rest
// of that line is the detail. So "edit_file': missing path" after the marker gives edit_file and
// "missing path". Without the quote there is no cue.
std::optional<SchemaViolationCue> parse_schema_violation(std::string_view text) {
    size_t at = text.find(markers::kSchemaViolationInTool);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + markers::kSchemaViolationInTool.size());
    size_t quote = rest.find('\'');
    if (quote == std::string_view::npos) return std::nullopt;
    std::string tool(rest.substr(0, quote));
    rest = rest.substr(quote + 1);
    while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    std::string detail = rest.empty() ? std::string("invalid arguments") : std::string(utf8::trim(first_line(rest)));
    return SchemaViolationCue{std::move(tool), std::move(detail)};
}

// Finds the file a failed patch was aimed at. The multi-hunk message is tried first, and if it
// yields no usable path the single-target markers are tried in the listed order, not in the order
// they occur in the text.
std::optional<std::string> extract_patch_target_path(std::string_view text) {
    if (size_t at = text.find(markers::kMultiHunkFailedAt); at != std::string_view::npos) {
        std::string line = first_line(text.substr(at + markers::kMultiHunkFailedAt.size()));
        size_t in = line.find(" in ");
        if (in != std::string::npos) {
            std::string_view rest = std::string_view(line).substr(in + 4);
            // A terminator that is not found gives npos, the largest size_t, so min picks the one
            // that exists, or the whole rest if neither does. The full stop needs a space after it
            // because paths contain dots themselves.
            size_t cut = std::min(rest.find(" (atomic rollback:"), rest.find(". "));
            if (auto p = clean_path(rest.substr(0, cut))) return p;
        }
    }
    for (std::string_view marker : {markers::kAmbiguousPatchTargetIn, markers::kTargetNotFoundIn,
                                     markers::kEmptyOriginalTargetIn, markers::kInvalidUnifiedDiffIn}) {
        size_t at = text.find(marker);
        if (at == std::string_view::npos) continue;
        std::string line = first_line(text.substr(at + marker.size()));
        std::string_view rest = line;
        // A colon right after a drive letter belongs to the path.
        size_t colon = rest.find(':');
        // For "C:\src\a.py: no match" the first colon is at index 1, so the search resumes at 2
        // and the cut falls after a.py.
        if (colon == 1) colon = rest.find(':', 2);
        size_t cut = std::min(colon, rest.find(". "));
        if (auto p = clean_path(rest.substr(0, cut))) return p;
    }
    return std::nullopt;
}

// Tries evidence from strongest to weakest and stops at the first answer: votes of the given
// paths, the hint, manifest files in the root, a sample of workspace sources, then Generic.
// Without a root the last two lookups are skipped.
RepairLanguage detect_repair_language(const std::vector<std::string>& paths, const std::optional<stdfs::path>& root,
                                      const std::optional<std::string>& hint, const RepairServices& services) {
    Votes votes;
    for (const auto& raw : paths) {
        std::string_view path = utf8::trim(raw);
        if (path.empty()) continue;
        std::optional<RepairLanguage> lang = language_by_extension(path);
        // A file is opened only when its extension says nothing and a root is known; relative
        // paths are resolved against that root.
        if (!lang && root) {
            stdfs::path p(path);
            lang = language_by_shebang(p.is_absolute() ? p : *root / p);
        }
        if (lang) votes.add(*lang, path);
    }
    if (auto w = votes.winner()) return *w;
    if (hint) {
        if (auto h = language_from_hint(*hint)) return *h;
    }
    if (!root) return RepairLanguage::Generic;
    if (auto m = language_from_manifests(*root)) return *m;
    if (services.source_files) {
        Votes sampled;
        auto files = services.source_files(*root);
        // The limit counts files looked at, including those whose language is unknown, so the work
        // stays bounded in a large workspace.
        for (size_t i = 0; i < files.size() && i < kWorkspaceSourcesSampled; ++i) {
            const stdfs::path& f = files[i];
            auto lang = language_by_extension(f.string());
            if (!lang) continue;
            // Made relative so that directory names above the root do not influence the test-file
            // check in Votes.
            stdfs::path rel = f.is_absolute() ? f.lexically_relative(*root) : f;
            sampled.add(*lang, rel.string());
        }
        if (auto w = sampled.winner()) return *w;
    }
    return RepairLanguage::Generic;
}

RepairPromptState load_repair_agents_section(const stdfs::path& root, bool trusted,
                                             const std::vector<std::string>& known_paths, std::string_view hint,
                                             bool start_at_patch, const RepairServices& services) {
    RepairPromptState state;
    state.language = detect_repair_language(known_paths, root, std::string(hint), services);
    if (auto text = format_agents_sections(load_agents_instructions(root, trusted))) {
        // Redaction runs before the cut, since cutting first could split a sensitive value and
        // leave a piece the redactor no longer recognises.
        std::string redacted = services.redact ? services.redact(*text) : *text;
        state.agents_section = truncate_with_marker(redacted, kAgentsSectionBytes, markers::kAgentsTruncated);
    }
    // An explicit request to patch wins; otherwise known paths let the repair skip probing and
    // start at localizing.
    state.stage = start_at_patch         ? RepairStage::Patch
                  : !known_paths.empty() ? RepairStage::Localize
                                         : RepairStage::Probes;
    return state;
}

// Folds one round into the state: it adopts the language, classifies the failures, then sets cue
// and stage. The pending cue is always replaced, even by nothing, so advice from an earlier round
// does not linger.
void derive_recovery_cue(RepairPromptState& state, const std::vector<ParsedToolCall>& calls,
                         const std::vector<std::string>& outputs, bool edit_failed, size_t rounds_without_edit,
                         const RepairServices& services) {
    // Calls and outputs are matched by index; surplus entries on either side have no partner and
    // are not classified.
    const size_t pairs = std::min(calls.size(), outputs.size());

    std::vector<std::string> candidates = collect_call_paths(calls);
    for (size_t i = 0; i < pairs; ++i) {
        // The text of a blocked output is not searched for paths, though the call's own path
        // arguments were already collected above.
        if (outputs[i].starts_with(markers::kSecurityBlock)) continue;
        candidates_from_output(candidates, calls[i].name, outputs[i]);
    }
    adopt_language_of(state, candidates);

    bool viewed = false, probed = false;
    std::optional<RecoveryCue> edit_slot, probe_slot;
    for (size_t i = 0; i < pairs; ++i) {
        const ParsedToolCall& call = calls[i];
        const std::string& out = outputs[i];
        // Without a success check every output counts as failed and is classified by its text
        // alone, and neither viewed nor probed is set.
        bool ok = services.output_succeeded ? services.output_succeeded(call.name, out) : false;
        if (ok) {
            if (call.name == "view_file") viewed = true;
            if (is_probe_tool(call.name)) probed = true;
            continue;
        }
        if (is_edit_tool(call.name)) {
            keep_stronger(edit_slot, classify_edit(out));
        } else {
            keep_stronger(probe_slot, classify_other(call, out));
        }
    }

    // A failed edit settles the round: the stage returns to Patch and probe cues are dropped
    // whatever their priority. If edit_failed is set but no output was recognised, the cue ends up
    // empty.
    if (edit_failed || edit_slot) {
        state.stage = RepairStage::Patch;
        state.pending_cue = std::move(edit_slot);
        return;
    }
    state.pending_cue = std::move(probe_slot);
    // Viewing a file leads to Patch from every stage. Otherwise the stage advances with rounds
    // lacking an edit: from Probes, a count of 1 moves to Localize, and a count of 2 on the next
    // call moves on to Patch. Patch and Verify stay put without a view.
    switch (state.stage) {
        case RepairStage::Patch:
        case RepairStage::Verify:
            if (viewed) state.stage = RepairStage::Patch;
            break;
        case RepairStage::Localize:
            if (viewed || rounds_without_edit >= 2) state.stage = RepairStage::Patch;
            break;
        case RepairStage::Probes:
            if (viewed) {
                state.stage = RepairStage::Patch;
            } else if (probed || rounds_without_edit >= 1) {
                state.stage = RepairStage::Localize;
            }
            break;
    }
}

void set_malformed_tool_call_cue(RepairPromptState& state, std::string_view reply, bool baseline_passing,
                                 bool edit_applied) {
    // With nothing passing and no edit made there is nothing to verify, so the stage is kept and
    // only the cue is set.
    if (!baseline_passing && !edit_applied) {
        state.pending_cue = MalformedToolCallCue{};
        return;
    }
    state.stage = RepairStage::Verify;
    std::string lower = text::ascii_lower(reply);
    // The reply counts as an attempted tool call if it has the opening tag or both quoted JSON
    // keys. One key alone is not enough, and an ordinary closing answer clears the cue instead.
    bool markup = lower.find("<tool_call") != std::string::npos ||
                  (lower.find("\"name\"") != std::string::npos && lower.find("\"arguments\"") != std::string::npos);
    if (markup) {
        state.pending_cue = MalformedToolCallCue{};
    } else {
        state.pending_cue.reset();
    }
}

void set_blast_guard_cue(RepairPromptState& state, std::string_view guard_message,
                         const std::vector<ParsedToolCall>& calls) {
    adopt_language_of(state, collect_call_paths(calls));
    // Stays in place only when the guard message is blank; otherwise its first non-blank line,
    // compacted with a limit of 140, is used.
    std::string detail = "un-audited high/critical downstream callers";
    for (std::string_view line : first_lines(guard_message, static_cast<size_t>(-1))) {
        if (!line.empty()) {
            detail = compact_detail(line, 140);
            break;
        }
    }
    state.stage = RepairStage::Patch;
    state.pending_cue = BlastGuardCue{std::move(detail)};
}

// Moves to Verify whether or not the output shows a timeout; the text only decides between setting
// the timeout cue and clearing the old one.
void set_timeout_cue(RepairPromptState& state, std::string_view output, const std::vector<std::string>& paths) {
    adopt_language_of(state, paths);
    state.stage = RepairStage::Verify;
    std::string lower = text::ascii_lower(output);
    if (lower.find("timed out") != std::string::npos || lower.find(markers::kDeadlockInfiniteLoop) != std::string::npos) {
        state.pending_cue = TimeoutDeadlockCue{};
    } else {
        state.pending_cue.reset();
    }
}

void set_circuit_breaker_cue(RepairPromptState& state, const std::optional<std::string>& tool) {
    state.stage = RepairStage::Patch;
    state.pending_cue = CircuitBreakerCue{tool ? symbol_slug(*tool) : std::string("tool")};
}

// Drops any pending cue, so advice about an earlier failure is not repeated while the result is
// being verified.
void enter_verify_stage(RepairPromptState& state) {
    state.stage = RepairStage::Verify;
    state.pending_cue.reset();
}

}  // namespace brenwick
