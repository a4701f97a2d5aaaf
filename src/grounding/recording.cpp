/*
 * Folds the result of each tool call into a ToolCallTracker: which paths are known or absent, what
 * was inspected, edited or searched, and which identifiers were seen in which file.
 * record_tool_result is the entry point: it tallies failures per call key, takes the target path
 * from the arguments, classifies the tool by name and hands the output to the recorder for that
 * class. The recorders parse listings, hits or command output line by line and pass code to
 * record_code_facts, which keeps a bounded set of names per file. Paths are normalised before they
 * are stored, so that entries from different tools meet under one spelling.
 */
#include "grounding/recording.hpp"

#include <algorithm>

#include "code_facts/code_facts.hpp"
#include "code_facts/imports.hpp"
#include "code_facts/mentions.hpp"
#include "code_facts/paths.hpp"
#include "code_facts/symbols.hpp"
#include "grounding/intent.hpp"
#include "tools/view.hpp"
#include "util/json_args.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::grounding {
namespace {

namespace cf = code_facts;
using cf::normalize_dir_arg;
using cf::normalize_path_text;

// Bounds only the identifier scan in record_code_facts; the extraction of module facts there still
// reads the whole text.
constexpr size_t kMaxFactTextBytes = 256 * 1024;
// Stands between line number and code in numbered views, and marks the code lines below a bulleted
// search entry.
constexpr std::string_view kBoxVertical = "\xE2\x94\x82";  // U+2502
constexpr std::string_view kBullet = "\xE2\x80\xA2 ";      // U+2022 and a blank
// In lower case because it is looked up in the lowered copy of the output.
constexpr std::string_view kWidenedNote = "auto-expanded to workspace root";

// The argument `key` when the arguments are an object holding it.
const json::Json* arg(const json::Json& args, std::string_view key) {
    // The result points into `args` and is valid only as long as they are.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

bool has_any_prefix(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return s.starts_with(p); });
}

// x placed under d: x itself when d is "." or x lies at or under d.
std::string place_under(const std::string& x, const std::string& dir) {
    // The slash test keeps sibling names apart: with dir "src", "src/a.cpp" stays as it is, but
    // "src2/a.cpp" becomes "src/src2/a.cpp".
    if (dir == "." || x == dir || (x.size() > dir.size() && x.starts_with(dir) && x[dir.size()] == '/')) return x;
    return dir + "/" + x;
}

// Hit paths are written relative to the workspace root when the output says
// so or when they already carry a directory.
std::string place_hit(const std::string& p, const std::string& dir, bool relative) {
    // With dir "src", a bare "a.cpp" becomes "src/a.cpp", while "lib/a.cpp" is taken as already
    // rooted.
    if (relative || text::contains(p, "/")) return p;
    return place_under(p, dir);
}

// A sighting overrides an earlier report that the path is missing, so the absence has to be
// withdrawn along with the insertion.
void mark_seen(ToolCallTracker& t, const std::string& p) {
    t.absent_paths.erase(p);
    t.known_paths.insert(p);
}

void record_view(ToolCallTracker& t, const std::optional<std::string>& target, const json::Json& args, bool success,
                 std::string_view output, std::string_view lower, bool missing) {
    if (!target) return;
    if (!success) {
        if (missing) {
            t.absent_paths.insert(*target);
        } else if (text::contains(lower, "is a directory")) {
            // The error itself proves that the path exists, though nothing in it has been read.
            t.known_paths.insert(*target);
        }
        return;
    }
    // A successful look at the file, even an outline, restarts its count of failed edits.
    t.edit_failures.erase(*target);
    const json::Json* outline = arg(args, "outline");
    // Asking for an outline is not enough: the output must carry the outline header and must not
    // be the fallback that shows lines instead. That fallback goes on below as an ordinary view,
    // though never as a complete one, since view_output_is_complete rejects any call with outline
    // set.
    const bool outline_view = outline != nullptr && outline->is_boolean() && outline->get<bool>() &&
                              output.size() >= 19 && output.starts_with("Symbol Outline for ") &&
                              !text::contains(output, "no top-level code symbols detected; showing lines");
    if (outline_view) {
        // An outline makes the file known but does not add it to inspected_files; an earlier
        // inspection is left standing.
        t.outlined_files.insert(*target);
        mark_seen(t, *target);
        record_code_facts(t, *target, output, false);
        return;
    }
    // Real lines supersede the outline, so the file leaves outlined_files as it enters
    // inspected_files.
    t.outlined_files.erase(*target);
    t.inspected_files.insert(*target);
    mark_seen(t, *target);
    record_code_facts(t, *target, output, view_output_is_complete(args, output));
}

void record_edit(ToolCallTracker& t, const std::optional<std::string>& target, const json::Json& args, bool success) {
    if (!target) return;
    if (!success) {
        // Counts failures since the last success on this file: a successful view, edit or write
        // erases the entry, as does mark_file_inspected.
        ++t.edit_failures[*target];
        return;
    }
    t.edit_failures.erase(*target);
    t.outlined_files.erase(*target);
    t.inspected_files.insert(*target);
    t.known_paths.insert(*target);
    t.touched_files.insert(*target);
    // "patch" wins over "new_str" when both are given. Either is just a fragment of the file,
    // hence recorded as incomplete.
    const json::Json* changed = arg(args, "patch") != nullptr ? arg(args, "patch") : arg(args, "new_str");
    if (changed != nullptr && changed->is_string()) record_code_facts(t, *target, changed->get<std::string>(), false);
}

void record_write(ToolCallTracker& t, const std::optional<std::string>& target, const json::Json& args, bool success) {
    // A failed write changes nothing here; it shows only in the per-call failure count.
    if (!success || !target) return;
    t.edit_failures.erase(*target);
    t.outlined_files.erase(*target);
    t.created_files.insert(*target);
    t.inspected_files.insert(*target);
    t.touched_files.insert(*target);
    mark_seen(t, *target);
    // The written content is the whole file, so its facts may be recorded as complete without a
    // view.
    if (auto content = json::string_member(args, "content")) record_code_facts(t, *target, *content, true);
}

// Besides blank and tab, these are the box-drawing vertical, horizontal, corner and tee. They are
// compared as decoded characters, so each adds one to the depth although it takes three bytes in
// UTF-8.
bool is_indent_char(char32_t c) {
    return c == ' ' || c == '\t' || c == 0x2502 || c == 0x2500 || c == 0x2514 || c == 0x251C;
}

// Tree listings: each line's depth is the width of its indentation and
// drawing characters; bare names are placed under the directories above them.
void parse_listing(ToolCallTracker& t, const std::string& dir, std::string_view output) {
    // The open directories above the current line, with depths strictly increasing. "├── src/" has
    // depth 4 and is pushed; "│   ├── a.cpp" has depth 8 and becomes "src/a.cpp"; a following "└──
    // b.cpp" at depth 4 pops "src" and stays "b.cpp".
    std::vector<std::pair<size_t, std::string>> stack;
    for (std::string_view line : text::split_lines(output)) {
        size_t pos = 0, depth = 0;
        while (pos < line.size()) {
            size_t next = pos;
            // Decoding moves `next`, not `pos`, so that on leaving the loop `pos` still stands at
            // the first character of the name.
            char32_t c = utf8::decode(line, next);
            if (!is_indent_char(c)) break;
            pos = next;
            ++depth;
        }
        std::string_view rest = utf8::trim(line.substr(pos));
        bool is_dir = false;
        if (rest.starts_with("[DIR]")) {
            rest.remove_prefix(5);
            is_dir = true;
        } else if (rest.starts_with("[FILE]")) {
            rest.remove_prefix(6);
        }
        rest = utf8::trim(rest);
        if (rest.empty()) continue;
        // Headings and notes around the listing would otherwise be recorded as file names.
        if (has_any_prefix(rest, {"Directory structure of", "Directory '", "[...Vestrel", "[Note:",
                                  "[System Runtime Output", "[Instruction:", "..."})) {
            continue;
        }
        while (!rest.empty() && rest.front() == '`') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == '`') rest.remove_suffix(1);
        // Cuts a trailing remark before the type suffixes are tested: "src [DIR] (3 items)"
        // becomes "src [DIR]", which the next test then recognises as a directory.
        if (size_t k = rest.find(" ("); k != std::string_view::npos) rest = rest.substr(0, k);
        std::string name(utf8::trim(rest));
        if (name.ends_with(" [DIR]")) {
            name = std::string(utf8::trim(std::string_view(name).substr(0, name.size() - 6)));
            is_dir = true;
        } else {
            if (name.ends_with(" [FILE]")) name = std::string(utf8::trim(std::string_view(name).substr(0, name.size() - 7)));
            // Must be read before the trailing slashes are dropped below, since the slash may be
            // the only sign of a directory.
            if (name.ends_with('/')) is_dir = true;
        }
        while (!name.empty() && name.back() == '/') name.pop_back();
        // A root line such as "./" ends up here as "." and is never pushed, so it adds no
        // component to the names beneath it.
        if (name.empty() || name == "." || name == "..") continue;

        // A name that holds a slash is a path in its own right: it is placed under `dir` unless it
        // already lies there, and the stack is not consulted.
        if (text::contains(name, "/")) {
            std::string full = place_under(normalize_path_text(name), dir);
            mark_seen(t, full);
            if (is_dir) {
                while (!stack.empty() && stack.back().first >= depth) stack.pop_back();
                stack.emplace_back(depth, name.substr(name.rfind('/') + 1));
            }
            continue;
        }
        while (!stack.empty() && stack.back().first >= depth) stack.pop_back();
        // What remains on the stack is shallower than this line, so joining it in order gives the
        // name's path relative to `dir`.
        std::string rel;
        for (const auto& [d, n] : stack) rel += n + "/";
        rel += name;
        std::string full = normalize_path_text(dir == "." ? rel : dir + "/" + rel);
        mark_seen(t, full);
        if (is_dir) stack.emplace_back(depth, name);
    }
}

void record_list(ToolCallTracker& t, const json::Json& args, bool success, std::string_view output,
                 std::string_view lower, bool missing) {
    // Without a path the listing is of the root, ".", which is never entered as known or absent.
    const std::string dir = normalize_dir_arg(json::string_member(args, "path").value_or("."));
    if (!success) {
        if (missing && dir != ".") {
            t.absent_paths.insert(dir);
        } else if (text::contains(lower, "is a file, not a directory") && dir != ".") {
            t.known_paths.insert(dir);
        }
        return;
    }
    const auto lines = text::split_lines(output);
    // A listing is cut when it carries the cap note or a line of nothing but "...". Names left out
    // of it may still exist, so the directory does not enter listed_dirs; the names that are shown
    // get recorded all the same.
    const bool capped = text::contains(lower, "vestrel token surgery: capped to") ||
                        std::ranges::any_of(lines, [](std::string_view l) { return utf8::trim(l) == "..."; });
    if (!capped) t.listed_dirs.insert(dir);
    if (dir != ".") mark_seen(t, dir);
    // The three outcomes differ: an explicit note marks the directory empty, real output withdraws
    // such a mark, and blank output leaves the mark as it was.
    if (text::contains(lower, "is empty or contained only ignored files")) {
        t.empty_dirs.insert(dir);
    } else if (!utf8::trim(output).empty()) {
        t.empty_dirs.erase(dir);
        parse_listing(t, dir, output);
    }
}

std::string strip_wildcard_ends(std::string s) {
    auto strip = [](char c) { return c == '*' || c == '?' || c == '/'; };
    size_t b = 0;
    while (b < s.size() && strip(s[b])) ++b;
    size_t e = s.size();
    while (e > b && strip(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The literal core of a find pattern: "**/", "*/" heads and "/**", "/*"
// tails removed, then stray "*" and "/" at both ends.
std::string pattern_core(std::string p) {
    for (bool again = true; again;) {
        again = false;
        for (std::string_view head : {"**/", "*/"}) {
            if (p.starts_with(head)) {
                p.erase(0, head.size());
                again = true;
            }
        }
    }
    for (bool again = true; again;) {
        again = false;
        for (std::string_view tail : {"/**", "/*"}) {
            if (p.ends_with(tail)) {
                p.erase(p.size() - tail.size());
                again = true;
            }
        }
    }
    // Takes what is left over, so "*.cpp" gives ".cpp" and a pattern of stars and slashes alone
    // gives an empty core. A "?" is kept, and record_find then rejects the core.
    size_t b = 0;
    while (b < p.size() && (p[b] == '*' || p[b] == '/')) ++b;
    size_t e = p.size();
    while (e > b && (p[e - 1] == '*' || p[e - 1] == '/')) --e;
    return p.substr(b, e - b);
}

bool output_begins_with_found(std::string_view output) { return utf8::trim_start(output).starts_with("Found "); }

// The pattern and directory of a find or content search. Every such call
// counts its pattern as searched; a failed one that reports its directory
// missing records that, and nothing more is read from it.
struct PatternCall {
    std::string pattern;
    std::string dir;
    // Trimmed and lowered form of `pattern`, used as the key in the tracker; `pattern` keeps its
    // case for building paths.
    std::string plower;
};

std::optional<PatternCall> begin_pattern_call(ToolCallTracker& t, const json::Json& args, bool success, bool missing) {
    PatternCall c{json::string_member(args, "pattern").value_or(""), normalize_dir_arg(json::string_member(args, "path").value_or(".")), {}};
    c.plower = utf8::to_lower(utf8::trim(c.pattern));
    // Done before the success test, so that failed calls leave their pattern behind too.
    if (!c.plower.empty()) t.searched_patterns.insert(c.plower);
    if (success) return c;
    if (missing && c.dir != ".") t.absent_paths.insert(c.dir);
    return std::nullopt;
}

void record_find(ToolCallTracker& t, const json::Json& args, bool success, std::string_view output,
                 std::string_view lower, bool missing) {
    auto call = begin_pattern_call(t, args, success, missing);
    if (!call) return;
    const auto& [pattern, dir, plower] = *call;
    const bool widened = text::contains(lower, kWidenedNote);
    // The call succeeded, so the directory it ran in exists, whether or not anything matched.
    if (dir != ".") mark_seen(t, dir);
    const bool nothing = text::contains(lower, "no files matching") || text::contains(lower, "no matches found") ||
                         text::contains(lower, "found 0 ") || text::contains(lower, "0 matching") ||
                         utf8::trim(output).empty();
    if (nothing || widened) {
        std::string core = pattern_core(plower);
        if (!core.empty() && core.find_first_of("*?") == std::string::npos) t.absent_patterns.emplace(dir, core);
        std::string literal = normalize_path_text(strip_wildcard_ends(pattern));
        if (!literal.empty() && pattern.find_first_of("*?") == std::string::npos) {
            t.absent_paths.insert(place_under(literal, dir));
        }
        // A widened search with hits goes on, since those files do exist.
        if (nothing) return;
    }
    // Widened hits come from the root, so putting a bare name under `dir` would invent a path.
    const bool relative = widened || output_begins_with_found(output);
    for (std::string_view raw : text::split_lines(output)) {
        std::string_view line = utf8::trim(raw);
        while (line.starts_with("- ")) line.remove_prefix(2);
        line = utf8::trim(line);
        if (line.starts_with("[FILE]")) {
            line = utf8::trim(line.substr(6));
        } else if (line.starts_with("[DIR]")) {
            line = utf8::trim(line.substr(5));
        }
        while (!line.empty() && line.front() == '`') line.remove_prefix(1);
        while (!line.empty() && line.back() == '`') line.remove_suffix(1);
        line = utf8::trim(line);
        if (line.empty() || has_any_prefix(line, {"Found ", "[...Vestrel", "[System Runtime Output", "[Instruction:"})) {
            continue;
        }
        std::string p = normalize_path_text(line);
        // A line with a blank inside is taken for prose rather than a path.
        if (p.empty() || text::contains(p, " ")) continue;
        mark_seen(t, place_hit(p, dir, relative));
    }
}

void record_search(ToolCallTracker& t, const json::Json& args, bool success, std::string_view output,
                   std::string_view lower, bool missing) {
    auto call = begin_pattern_call(t, args, success, missing);
    if (!call) return;
    const auto& [pattern, dir, plower] = *call;
    const bool widened = text::contains(lower, kWidenedNote);
    // Records the scope actually covered: after widening that is the root, not the directory asked
    // for.
    if (!plower.empty()) t.search_scopes.emplace(widened ? "." : dir, plower);
    if (dir != ".") mark_seen(t, dir);
    const bool relative = widened || output_begins_with_found(output);

    // The file named by the latest bulleted entry, to which the code lines below it belong. Blank
    // lines, headings and lines of another form end the entry, so that later code is not credited
    // to the wrong file.
    std::optional<std::string> current;
    for (std::string_view raw : text::split_lines(output)) {
        std::string_view line = utf8::trim(raw);
        if (line.empty() || has_any_prefix(line, {"Found ", "No occurrences", "no matches", "[Vestrel", "[...Vestrel",
                                                  "[System Runtime Output", "[Instruction:"})) {
            current.reset();
            continue;
        }
        // Entries of this form give the path and an annotation, which is itself read for facts.
        // Their path is used as written, without `dir`. An entry that does not split, or has no
        // path, falls through to the other forms.
        if (line.starts_with(kBullet)) {
            if (auto split = tools::split_entry_annotation(line.substr(kBullet.size()))) {
                std::string p = normalize_path_text(split->first);
                if (!p.empty()) {
                    mark_seen(t, p);
                    t.search_hit_files.insert(p);
                    record_code_facts(t, p, split->second, false);
                    current = p;
                    continue;
                }
            }
        }
        if (current && text::contains(line, kBoxVertical)) {
            record_code_facts(t, *current, line, false);
            continue;
        }
        // A plain hit line carries its own path and text, so it neither needs nor continues a
        // bulleted entry.
        current.reset();
        if (auto hit = cf::parse_search_hit_line(line)) {
            std::string p = normalize_path_text(hit->first);
            if (p.empty()) continue;
            std::string full = place_hit(p, dir, relative);
            mark_seen(t, full);
            t.search_hit_files.insert(full);
            if (!hit->second.empty()) record_code_facts(t, full, hit->second, false);
        }
    }
}

// Other actions, such as "commit", are neither read for paths nor counted as evidence.
bool is_reporting_git_action(std::string_view action) {
    return action == "log" || action == "diff" || action == "status" || action == "branch";
}

void add_mentions(TextSet& set, std::string_view text) {
    for (auto& p : cf::extract_path_mentions(text)) set.insert(std::move(p));
}

// Lines of a successful command's output that report a path missing or
// deleted say nothing about what exists; their paths must not become known.
bool reports_gone_path(std::string_view lower_line) {
    return cf::reports_missing_path(lower_line) || text::contains(lower_line, "deleted:") ||
           text::contains(lower_line, "cannot access") || text::contains(lower_line, "removed ");
}

// Outputs of a command that never ran ("command not found", "Permission
// denied") say nothing about the paths named in the command.
bool command_did_not_run(std::string_view lower) {
    return text::contains(lower, "command not found") || text::contains(lower, "permission denied") ||
           text::contains(lower, "not recognized as") || text::contains(lower, "no such command");
}

void record_command(ToolCallTracker& t, const json::Json& args, bool success, std::string_view output,
                    std::string_view lower, bool missing) {
    const std::string command = json::string_member(args, "command").value_or("");
    // Commands without an inspecting part leave the path sets alone, whatever their output
    // mentions.
    if (!cf::has_inspection_segment(command)) return;
    if (!success) {
        // A failure speaks about the named paths only if the program really ran and reported
        // something missing.
        if (missing && !command_did_not_run(lower)) add_mentions(t.absent_paths, command);
        return;
    }
    add_mentions(t.known_paths, command);
    for (std::string_view line : text::split_lines(output)) {
        // Tested line by line, so that one deleted file in the output does not discard the paths
        // on the other lines.
        if (reports_gone_path(utf8::to_lower(line))) continue;
        add_mentions(t.known_paths, line);
    }
}

void record_git(ToolCallTracker& t, const json::Json& args, bool success, std::string_view output) {
    // Trimmed and lowered just as in the evidence count of record_tool_result; the two must agree,
    // or a call could be read but not counted.
    const std::string action = text::ascii_lower(utf8::trim(json::string_member(args, "action").value_or("")));
    if (!success || !is_reporting_git_action(action)) return;
    for (std::string_view line : text::split_lines(output)) {
        if (reports_gone_path(utf8::to_lower(line))) continue;
        add_mentions(t.known_paths, line);
    }
}

void record_blast(ToolCallTracker& t, const json::Json& args, const std::optional<std::string>& target, bool success,
                  std::string_view output) {
    if (success) {
        // "symbol" takes precedence over "target" when both are present.
        const json::Json* sym = arg(args, "symbol") != nullptr ? arg(args, "symbol") : arg(args, "target");
        if (sym != nullptr && sym->is_string()) {
            std::string trimmed(utf8::trim(sym->get<std::string>()));
            // "." and "./" stand for the whole workspace rather than a symbol or a file.
            if (!trimmed.empty() && trimmed != "." && trimmed != "./") {
                // Has to come before the next line, which moves `trimmed` away.
                t.blast_paths.insert(normalize_path_text(trimmed));
                t.blast_symbols.insert(std::move(trimmed));
            }
        }
        if (target && !target->empty() && *target != ".") t.blast_paths.insert(*target);
    }
    add_mentions(t.known_paths, output);
}

enum class ToolClass { View, Edit, Write, List, Find, Search, Git, Command, Blast, Other };

// Matches names exactly, case included. An unlisted name falls to Other: its failures are still
// tallied, but its output is not read and it gives no evidence.
ToolClass classify_tool(std::string_view name) {
    if (name == "view_file" || name == "read_file") return ToolClass::View;
    if (name == "edit_file" || name == "apply_patch") return ToolClass::Edit;
    if (name == "write_file") return ToolClass::Write;
    if (name == "list_files" || name == "list_dir" || name == "list_directory") return ToolClass::List;
    if (name == "find_files" || name == "glob") return ToolClass::Find;
    // Output of "subagent" goes through the same parser as search hits, so it must use those line
    // forms to have any effect.
    if (name == "search_code" || name == "grep" || name == "subagent") return ToolClass::Search;
    if (name == "git_action") return ToolClass::Git;
    if (name == "run_command") return ToolClass::Command;
    if (name == "scan_blast_radius") return ToolClass::Blast;
    return ToolClass::Other;
}

}  // namespace

// Decides whether the output shows the whole file, from the arguments first and the text second.
// Cuts and ranges are looked for one after another, and output that shows no sign of either counts
// as complete.
bool view_output_is_complete(const json::Json& args, std::string_view output) {
    const json::Json* outline = arg(args, "outline");
    if (outline != nullptr && outline->is_boolean() && outline->get<bool>()) return false;
    if (text::contains(output, "[Vestrel Token Surgery: Truncated")) return false;
    if (output.starts_with("Symbol Outline for ") || output.starts_with("[Auto-Padding:")) return false;
    // A start of 0 or 1, or none, still begins at the top of the file.
    if (auto start = json::count_member(args, "start_line"); start && *start > 1) return false;
    const auto lines = text::split_lines(output);
    // If fewer lines came back than the range allowed, the file ended first: with end_line 50, 30
    // nonblank lines pass but 50 do not, as more may follow. An end of 0 counts as no limit.
    if (auto end = json::count_member(args, "end_line"); end && *end > 0) {
        uint64_t nonblank = std::ranges::count_if(lines, [](std::string_view l) { return !utf8::trim(l).empty(); });
        if (nonblank >= *end) return false;
    }
    // The first nonblank line decides. "1│ code" starts at the top, "40│ code" starts midway and
    // is incomplete; a line with no bar, or with no number before it, is not a numbered view and
    // passes.
    for (std::string_view line : lines) {
        if (utf8::trim(line).empty()) continue;
        size_t bar = line.find(kBoxVertical);
        if (bar == std::string_view::npos) return true;
        std::string_view num = utf8::trim(line.substr(0, bar));
        if (num.empty() || num == "+" || num == "-") return true;
        auto value = text::parse_u64(num);
        if (!value) return true;
        return *value == 0 || *value == 1;
    }
    return true;
}

void record_tool_result(ToolCallTracker& t, std::string_view tool_name, const json::Json& args, bool success,
                        std::string_view output) {
    // Every function here that changes the tracker from outside drops the derived indexes first,
    // so none is used that was built from the older sets.
    t.indexes.invalidate();
    const std::string key = tool_call_key(tool_name, args);
    // Success wipes the record of the same call, so call_failures holds the failures since it last
    // worked.
    if (success) {
        t.call_failures.erase(key);
        t.blocked_calls.erase(key);
    } else {
        ++t.call_failures[key];
        // A refusal counts as a failure as well as a block.
        if (is_gate_refusal(output)) t.blocked_calls.insert(key);
    }

    // The first key present wins even if its value is no string: with "path": 5 and "file":
    // "a.cpp" there is no target, and the recorders that need one do nothing.
    std::optional<std::string> target;
    for (std::string_view name : {"path", "file_path", "file"}) {
        if (const json::Json* v = arg(args, name)) {
            if (v->is_string()) target = normalize_path_text(v->get<std::string>());
            break;
        }
    }

    // Lowered once for all the tests on messages; the original is passed along too, because paths
    // and identifiers need their case.
    const std::string lower = utf8::to_lower(output);
    const bool missing = cf::reports_missing_path(lower);
    const ToolClass cls = classify_tool(tool_name);
    switch (cls) {
        case ToolClass::View: record_view(t, target, args, success, output, lower, missing); break;
        case ToolClass::Edit: record_edit(t, target, args, success); break;
        case ToolClass::Write: record_write(t, target, args, success); break;
        case ToolClass::List: record_list(t, args, success, output, lower, missing); break;
        case ToolClass::Find: record_find(t, args, success, output, lower, missing); break;
        case ToolClass::Search: record_search(t, args, success, output, lower, missing); break;
        case ToolClass::Git: record_git(t, args, success, output); break;
        case ToolClass::Command: record_command(t, args, success, output, lower, missing); break;
        case ToolClass::Blast: record_blast(t, args, target, success, output); break;
        case ToolClass::Other: break;
    }

    // Looking counts as evidence even when it fails, since a failed view or search also tells
    // something. Git calls count only on success, and edits and writes never do.
    bool counts = false;
    switch (cls) {
        case ToolClass::View:
        case ToolClass::List:
        case ToolClass::Find:
        case ToolClass::Search:
        case ToolClass::Blast: counts = true; break;
        case ToolClass::Command: counts = cf::has_inspection_segment(json::string_member(args, "command").value_or("")); break;
        case ToolClass::Git:
            counts = success && is_reporting_git_action(text::ascii_lower(utf8::trim(json::string_member(args, "action").value_or(""))));
            break;
        default: break;
    }
    if (counts) ++t.evidence_events;
}

// Leaves the tracker as a successful view would, except that no text is read and so no code facts
// are added.
void mark_file_inspected(ToolCallTracker& t, std::string_view path) {
    t.indexes.invalidate();
    const std::string p = normalize_path_text(path);
    if (p.empty()) return;
    t.outlined_files.erase(p);
    t.inspected_files.insert(p);
    mark_seen(t, p);
    t.edit_failures.erase(p);
}

void record_inspected_file(ToolCallTracker& t, std::string_view path, std::string_view text, bool complete) {
    t.indexes.invalidate();
    mark_file_inspected(t, path);
    // Normalised again because record_code_facts uses the path as its key just as given; the raw
    // spelling would split the facts from the inspected entry.
    const std::string p = normalize_path_text(path);
    if (!p.empty()) record_code_facts(t, p, text, complete);
}

namespace {

// Identifiers of `body`, scanned from its start, into `names` until the cap.
template <class Accept>
void scan_identifiers(std::string_view body, TextSet& names, Accept&& accept) {
    size_t pos = 0;
    // `names` is the set that `accept` fills, and it may hold names from earlier calls, so the cap
    // applies to the file as a whole and not to one text.
    while (pos < body.size() && names.size() < kMaxNamesPerFile) {
        auto id = cf::scan_identifier_at(body, pos);
        if (!id) {
            ++pos;
            continue;
        }
        // Passes on the text right after the identifier, which lets the caller judge it by what
        // follows.
        accept(id->first, body.substr(id->second));
        pos = id->second;
    }
}

// Followed (after blanks) by "." or "::": the identifier qualifies something.
bool qualifies_something(std::string_view rest) {
    // Blanks are skipped first, so "util :: load" is treated like "util::load".
    size_t k = 0;
    while (k < rest.size() && (rest[k] == ' ' || rest[k] == '\t' || rest[k] == '\n' || rest[k] == '\f' || rest[k] == '\r')) ++k;
    rest.remove_prefix(k);
    return rest.starts_with('.') || rest.starts_with("::");
}

}  // namespace

// `path` must already be normalised and serves as the key everywhere below. Repeated calls for one
// file add to its sets rather than replace them, so partial views and search hits build up.
void record_code_facts(ToolCallTracker& t, std::string_view path, std::string_view text, bool complete) {
    t.indexes.invalidate();
    if (path.empty()) return;
    const std::string p(path);
    // An incomplete text does not withdraw the mark left by an earlier full read.
    if (complete) t.fully_read_files.insert(p);

    for (const auto& fact : cf::extract_code_facts(p, text)) {
        if (fact.module.empty() || fact.paths.empty()) continue;
        // Modules are keyed in lower case; their candidate paths keep the order in which they were
        // first seen, without duplicates.
        auto& list = t.module_candidates[text::ascii_lower(fact.module)];
        for (const auto& raw : fact.paths) {
            std::string candidate = normalize_path_text(raw);
            if (candidate.empty() || std::ranges::find(list, candidate) != list.end()) continue;
            list.push_back(std::move(candidate));
        }
    }

    // Cuts on a character boundary, so that a long text does not end in half a UTF-8 sequence.
    std::string_view head = text.substr(0, utf8::floor_boundary(text, kMaxFactTextBytes));
    std::vector<std::string_view> code_lines;
    for (std::string_view line : text::split_lines(head)) {
        if (auto code = cf::code_text_of_output_line(line)) code_lines.push_back(*code);
    }
    // Leaves before the eviction below, so text without code cannot push another file out.
    if (code_lines.empty()) return;

    const cf::SourceLanguage language = cf::source_language_of_path(p);
    const bool rust = language == cf::SourceLanguage::Rust;
    // Drops one-byte names in every language, and keywords in Rust alone.
    auto keep = [&](std::string_view id) {
        return id.size() >= 2 && !(rust && cf::is_language_keyword(id));
    };

    // The newline keeps the last word of one line from running into the first of the next.
    const std::string body = text::join(cf::strip_import_statements(code_lines, language, false), "\n");
    // fact_files lists the keys of code_identifiers in order of arrival. A new file at the limit
    // evicts the one that arrived first, even if it was updated since, and the three containers
    // must be changed together to stay in step.
    if (t.code_identifiers.find(p) == t.code_identifiers.end()) {
        if (t.fact_files.size() >= kMaxFactFiles) {
            // Copied, because erasing the front element would leave a reference to it dangling.
            const std::string oldest = t.fact_files.front();
            t.fact_files.erase(t.fact_files.begin());
            t.code_identifiers.erase(oldest);
            t.referenced_names.erase(oldest);
        }
        t.fact_files.push_back(p);
    }
    TextSet& ids = t.code_identifiers[p];
    scan_identifiers(body, ids, [&](std::string_view id, std::string_view) {
        if (keep(id)) ids.emplace(id);
    });

    // Such files still have their identifiers recorded, but contribute no referenced names.
    if (!cf::is_source_code_path(p) || cf::is_module_entry_file(p)) return;
    TextSet& refs = t.referenced_names[p];
    for (const std::string& line : cf::strip_import_statements(code_lines, language, true)) {
        if (refs.size() >= kMaxNamesPerFile) break;
        scan_identifiers(line, refs, [&](std::string_view id, std::string_view rest) {
            // For "Config::load(path)" the qualifier "Config" is skipped, while "load" and "path"
            // are kept. These names are stored in lower case, unlike those in code_identifiers.
            if (qualifies_something(rest) || !keep(id)) return;
            refs.insert(text::ascii_lower(id));
        });
    }
}

}  // namespace brenwick::grounding
