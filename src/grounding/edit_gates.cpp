/*
 * Decides whether a batch of tool calls that would change files may run: each check walks the
 * calls in order and returns an instruction text for the model, or nullopt to let the batch
 * through. The first two checks only read the tracker and stop at the first offending call. The
 * blast check also writes to the tracker, remembering which symbols it has reported and who calls
 * them. The helpers at the end use that record to list callers still untouched after an edit, and
 * to place a guard text in the conversation.
 */
#include "grounding/edit_gates.hpp"

#include <algorithm>
#include <system_error>

#include "blast_scanner/collect.hpp"
#include "blast_scanner/coupling.hpp"
#include "blast_scanner/edit_guard.hpp"
#include "code_facts/paths.hpp"
#include "grounding/intent.hpp"
#include "security/path_policy.hpp"
#include "util/fs.hpp"
#include "util/json_args.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::grounding {
namespace {

namespace stdfs = std::filesystem;
using code_facts::normalize_path_text;

// Files larger than this are not read by the blast guard (the scanner skips
// them as well).
constexpr size_t kMaxGuardedFileBytes = blast::kMaxSourceFileBytes;

// Tools that change part of a file. write_file is left out because the failure breaker offers it
// as a way out of repeated failed edits.
bool is_edit_tool(std::string_view name) { return name == "edit_file" || name == "apply_patch"; }
bool is_mutating_file_tool(std::string_view name) { return is_edit_tool(name) || name == "write_file"; }

// Puts a newline between lines but not after the last. An empty string at the front adds nothing,
// not even a blank line.
std::string join_lines(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty()) out.push_back('\n');
        out += l;
    }
    return out;
}

// A regular file (links not followed) with content, and its size.
std::optional<uint64_t> nonempty_regular_size(const stdfs::path& p) {
    std::error_code ec;
    auto st = stdfs::symlink_status(p, ec);
    if (ec || st.type() != stdfs::file_type::regular) return std::nullopt;
    auto size = stdfs::file_size(p, ec);
    if (ec || size == 0) return std::nullopt;
    return size;
}

}  // namespace

// Looks each edit target up in edit_failures under its normalize_call_path key, so "./a.cpp" and
// "a.cpp" share one count. A count of 1 still passes; from 2 on the whole batch is answered with
// the text for the first such file.
std::optional<std::string> check_edit_failure_breaker(const ToolCallTracker& t,
                                                      const std::vector<ParsedToolCall>& calls) {
    for (const auto& call : calls) {
        if (!is_edit_tool(call.name)) continue;
        // A missing path becomes an empty string, gives an empty key and is skipped below.
        std::string path(utf8::trim(json::string_member(call.arguments, "path").value_or("")));
        std::string key = normalize_call_path(path);
        if (key.empty()) continue;
        auto it = t.edit_failures.find(key);
        if (it == t.edit_failures.end() || it->second < 2) continue;
        const std::string n = std::to_string(it->second);
        return join_lines({"[CIRCUIT BREAKER ACTIVATED] Editing '" + path + "' failed " + n + " consecutive times.",
                           "STOP blind partial edits and do NOT run '" + path + "'.", "Action Required:",
                           "1. Call `view_file` on '" + path + "' to read its actual contents on disk, OR",
                           "2. Rewrite the complete valid file via `write_file`, OR",
                           "3. Stop calling tools and concisely explain the blocker to the user."});
    }
    return std::nullopt;
}

// Tracks views while walking the batch, so order matters: view_file then apply_patch on the same
// path passes, while the reverse order is refused unless the tracker already knows the file.
// Evidence is looked up by the normalized call path, whereas the size check uses the resolved
// path.
std::optional<std::string> check_edit_inspection_gate(const ToolCallTracker& t,
                                                      const std::vector<ParsedToolCall>& calls,
                                                      const std::filesystem::path& workspace) {
    TextSet viewed_in_batch;
    for (const auto& call : calls) {
        if (call.name == "view_file" || call.name == "read_file") {
            if (auto path = json::string_member(call.arguments, "path")) {
                std::string key = normalize_call_path(*path);
                if (!key.empty()) viewed_in_batch.insert(std::move(key));
            }
            continue;
        }
        if (!is_mutating_file_tool(call.name)) continue;
        auto path = json::string_member(call.arguments, "path");
        if (!path) continue;
        const std::string raw(utf8::trim(*path));
        if (raw.empty()) continue;
        const std::string key = normalize_call_path(raw);
        auto resolved = security::resolve_guarded_path(raw, workspace);
        // A path that the workspace policy does not resolve is skipped here, without an answer
        // from this gate.
        if (!resolved) continue;
        auto size = nonempty_regular_size(*resolved);
        if (!size) continue;
        const bool inspected = t.inspected_files.contains(key) || viewed_in_batch.contains(key);
        const bool created = t.created_files.contains(key);
        // Overwriting demands more than patching: a pinpointed source frame does not excuse
        // write_file, because replacing a whole file needs knowledge of all of it. This branch
        // must therefore come before the pinpointed test.
        if (call.name == "write_file") {
            if (inspected || created) continue;
            return join_lines({"[INSPECTION REQUIRED] Existing file '" + raw + "' already exists on disk (" +
                                   std::to_string(*size) + " bytes) and has not been inspected in this session.",
                               "Do NOT blindly overwrite existing files with `write_file`.", "Action Required:",
                               "1. Call `view_file` on '" + raw +
                                   "' (and `search_code` / `scan_blast_radius` if editing shared symbols) to inspect "
                                   "what is already on disk,",
                               "2. Then modify cleanly using surgical `apply_patch`."});
        }
        if (t.pinpointed_files.contains(key)) continue;
        if (inspected || created) continue;
        return join_lines({"[INSPECTION REQUIRED] Target file '" + raw + "' has not been inspected yet in this session.",
                           "Call `view_file` (or `search_code`) on '" + raw +
                               "' first to verify exact lines and indentation before calling `" + call.name + "`."});
    }
    return std::nullopt;
}

// Holds back an edit once per symbol. Reported symbols go into blast_symbols, so when the model
// repeats the same call their entries are filtered out and the edit passes. Unlike the other two
// checks it goes through the whole batch and joins the texts of all intercepted calls with blank
// lines.
std::optional<std::string> check_edit_blast_guard(ToolCallTracker& t, const std::vector<ParsedToolCall>& calls,
                                                  const std::filesystem::path& workspace, std::stop_token stop) {
    // Lookup indexes built from the tracker must not outlive the changes made below.
    t.indexes.invalidate();
    std::vector<std::string> texts;
    for (const auto& call : calls) {
        if (!is_mutating_file_tool(call.name) || !call.arguments.is_object()) continue;
        const json::Json& args = call.arguments;
        if (auto dry = args.find("dry_run"); dry != args.end() && dry->is_boolean() && dry->get<bool>()) continue;
        const json::Json* target_value = nullptr;
        // The first key present wins, even if its value is not a string; in that case the call is
        // skipped rather than trying the next key.
        for (std::string_view name : {"path", "file_path", "file"}) {
            if (auto it = args.find(name); it != args.end()) {
                target_value = &*it;
                break;
            }
        }
        if (target_value == nullptr || !target_value->is_string()) continue;
        const std::string target(utf8::trim(target_value->get<std::string>()));
        if (target.empty()) continue;
        auto resolved = security::resolve_guarded_path(target, workspace);
        if (!resolved) continue;
        std::error_code ec;
        if (!stdfs::exists(stdfs::symlink_status(*resolved, ec)) || ec) continue;
        // This set is keyed with normalize_path_text, not with the normalize_call_path form the
        // other gates use, so the two key forms must not be mixed.
        if (t.blast_paths.contains(normalize_path_text(target))) continue;
        auto current = fs::read_regular_file(*resolved, kMaxGuardedFileBytes);
        if (!current) continue;

        blast::ChangedLines change;
        // A full rewrite is compared by its new content, while a patch is reduced to the line
        // ranges it touches in the current file. A patch that yields no ranges gives the scan
        // nothing to work on and is skipped.
        if (call.name == "write_file") {
            change = blast::ChangedLines::other_text(json::string_member(args, "content").value_or(""));
        } else {
            std::vector<blast::LineRange> ranges = blast::edit_pairs_from_patch_args(*current, args);
            if (ranges.empty()) continue;
            change = blast::ChangedLines::ranges(std::move(ranges));
        }
        blast::CouplingReport report = blast::scan_blast_radius_for_symbols(workspace, *resolved, change, stop);
        // Filtering before recording also keeps a second call in this batch from reporting a
        // symbol the first one already did.
        std::erase_if(report.entries,
                      [&](const blast::SymbolBlastEntry& e) { return t.blast_symbols.contains(e.symbol_name); });
        if (report.entries.empty()) continue;
        for (const auto& e : report.entries) {
            t.blast_symbols.insert(e.symbol_name);
            t.downstream_callers[e.symbol_name] = e.caller_files;
        }
        texts.push_back(blast::blast_guard_intercept_message(report, call.name));
    }
    if (texts.empty()) return std::nullopt;
    return text::join(texts, "\n\n");
}

// Compares callers in normalized form but returns them as they were recorded. If f has callers
// a.cpp and b.cpp, the edit is to a.cpp and b.cpp is in touched_files, f drops out entirely.
DownstreamCallers untouched_downstream_callers(const ToolCallTracker& t, std::string_view edited_path) {
    const std::string edited = normalize_path_text(edited_path);
    DownstreamCallers out;
    for (const auto& [symbol, callers] : t.downstream_callers) {
        std::vector<std::string> kept;
        for (const auto& c : callers) {
            const std::string n = normalize_path_text(c);
            if (n == edited || t.touched_files.contains(n)) continue;
            kept.push_back(c);
        }
        if (!kept.empty()) out.emplace_back(symbol, std::move(kept));
    }
    // Sorting by symbol gives the notice a fixed order, whatever order the tracker's container
    // yields.
    std::ranges::sort(out, {}, &DownstreamCallers::value_type::first);
    return out;
}

std::string downstream_callers_notice(const DownstreamCallers& callers) {
    if (callers.empty()) return {};
    std::vector<std::string> parts;
    for (const auto& [symbol, files] : callers) parts.push_back("`" + symbol + "` -> " + text::join(files, ", "));
    return "\n[BLAST GUARD NOTICE] Untouched downstream caller files remaining in turn: " + text::join(parts, "; ");
}

void append_user_note(std::vector<ChatMessage>& messages, std::string_view note) {
    // Removing the assistant message first exposes the user message before it, so the note joins
    // that one instead of creating two user messages in a row. At most one assistant message is
    // removed.
    if (!messages.empty() && messages.back().role == "assistant") messages.pop_back();
    if (!messages.empty() && messages.back().role == "user") {
        // The containment test makes repeated calls with the same note harmless to the text.
        if (!text::contains(messages.back().content, note)) messages.back().content.append("\n\n").append(note);
        return;
    }
    messages.push_back(ChatMessage{"user", std::string(note)});
}

}  // namespace brenwick::grounding
