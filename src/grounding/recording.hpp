#pragma once
// Turning finished tool calls and attached files into evidence in the
// turn's tracker. Outputs are read by their text shape, the way the built-in
// tools write them (file views and outlines, tree listings, find results,
// content-search hits, git output, read-only shell commands).
//
// Every operation updates the tracker it is given and never fails: unknown
// tools, missing or mistyped arguments and outputs of any shape are recorded
// as far as the rules reach and otherwise ignored.
#include <string_view>

#include "grounding/tracker.hpp"
#include "util/json.hpp"

namespace brenwick::grounding {

// One finished tool call: its name, its JSON arguments, whether the step
// counts as successful, and the output as the model sees it.
void record_tool_result(ToolCallTracker& t, std::string_view tool_name, const json::Json& args, bool success,
                        std::string_view output);

// Whether a view showed the whole file.
bool view_output_is_complete(const json::Json& args, std::string_view output);

// The file's contents were seen (attachments, replayed attachments).
void mark_file_inspected(ToolCallTracker& t, std::string_view path);
// mark_file_inspected, then the code facts of `text`.
void record_inspected_file(ToolCallTracker& t, std::string_view path, std::string_view text, bool complete);
// Module candidates, identifiers and referenced names of a text seen for
// `path` (already normalised). Identifier scans read at most the first
// 256 KiB and keep at most 4,096 names per file; at most 64 files keep facts.
void record_code_facts(ToolCallTracker& t, std::string_view path, std::string_view text, bool complete);

}  // namespace brenwick::grounding
