#pragma once
// The edit guard's texts and the placing of an edit's changes: the line
// ranges an edit call touches in the file it edits, the one-line note the
// edit tools append to their result, and the text with which the grounding
// tracker holds back an edit of a highly coupled symbol until the callers
// have been looked at. Pure functions; any thread.
#include <string>
#include <string_view>
#include <vector>

#include "blast_scanner/report.hpp"
#include "patch_engine/edit_match.hpp"
#include "util/json.hpp"

namespace brenwick::blast {

// The pairs of an "edits" array (one per element, in order).
std::vector<EditPair> edit_pairs_from_json_array(const json::Json& edits);

// The changed line ranges of `text` (the edited file's current text) that an
// edit call's arguments describe: the "edits" array, else the single
// "original"/"replacement" pair, else the hunks of "patch". Empty when no
// change can be placed; the guard then stays silent.
std::vector<LineRange> edit_pairs_from_patch_args(std::string_view text, const json::Json& args);

// One text per entry: "[RISK] `name` (N files; callers: a, b +K more)".
std::vector<std::string> format_blast_entries(const std::vector<SymbolBlastEntry>& entries);

// "\n[BLAST GUARD] Downstream callers impacted by `file`: ..." or "" without entries.
std::string format_blast_guard_note(const CouplingReport& report);

// The multi-line notice that holds back `tool_name` on the report's file.
std::string blast_guard_intercept_message(const CouplingReport& report, std::string_view tool_name);

}  // namespace brenwick::blast
