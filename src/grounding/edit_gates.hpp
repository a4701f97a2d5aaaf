#pragma once
// Gates in front of every batch that would change files (edit_file,
// write_file, apply_patch): the edit-failure breaker stops blind retries of
// an edit that keeps failing, the inspection gate refuses to change an
// existing non-empty file the model has not seen, and the blast guard holds
// back an edit of symbols other files use until the model has the list of
// those callers. Each answers with an instruction text or none.
//
// The inspection gate and the blast guard read workspace files (through the
// workspace path policy); every file-system or resolution failure makes the
// gate skip that call rather than answer. Single-threaded, like the tracker.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grounding/tracker.hpp"
#include "telemetry/chat_message.hpp"
#include "tool_contract/parsed_call.hpp"

namespace brenwick::grounding {

std::optional<std::string> check_edit_failure_breaker(const ToolCallTracker& t,
                                                      const std::vector<ParsedToolCall>& calls);
std::optional<std::string> check_edit_inspection_gate(const ToolCallTracker& t,
                                                      const std::vector<ParsedToolCall>& calls,
                                                      const std::filesystem::path& workspace);
// Updates blast_symbols and downstream_callers for what it intercepts.
std::optional<std::string> check_edit_blast_guard(ToolCallTracker& t, const std::vector<ParsedToolCall>& calls,
                                                  const std::filesystem::path& workspace,
                                                  std::stop_token stop = {});

using DownstreamCallers = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Caller files named by the blast guard that the turn has not changed yet
// (the edited file left out), per symbol, sorted by symbol.
DownstreamCallers untouched_downstream_callers(const ToolCallTracker& t, std::string_view edited_path);
// "\n[BLAST GUARD NOTICE] Untouched downstream caller files remaining in
// turn: `<symbol>` -> <caller>, <caller>; ..." for appending to an edit
// tool's output; "" when the list is empty.
std::string downstream_callers_notice(const DownstreamCallers& callers);

// Appends a guard text to the conversation's closing user message (once), or
// adds it as a new user message; a trailing assistant message is removed.
void append_user_note(std::vector<ChatMessage>& messages, std::string_view note);

}  // namespace brenwick::grounding
