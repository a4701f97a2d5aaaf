/*
 * Compares a reply's tool calls with the tracker's memory and returns the notice of the first
 * breaker that trips, or nullopt. A batch of one takes the single-call path; a larger one is
 * tested as a whole and then call by call. Both paths feed the same repeat streak and the same
 * list of recent calls. Some tests return before that memory is written, so moving one changes the
 * notice chosen and also what later replies are compared with.
 */
#include "grounding/breakers.hpp"

#include <algorithm>

#include "grounding/intent.hpp"
#include "tool_contract/markers.hpp"
#include "util/text.hpp"

namespace brenwick::grounding {
namespace {

// The lines are views: temporaries built in the argument list, such as the concat results, live
// until the full call expression ends, which is long enough.
std::string join_lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto l : lines) {
        if (!out.empty()) out.push_back('\n');
        out.append(l);
    }
    return out;
}

constexpr std::string_view kActivated = "[CIRCUIT BREAKER ACTIVATED] ";
constexpr std::string_view kReadBroader = "1. If reading code: view broader surrounding context (at least 30-40 lines).";
constexpr std::string_view kDiagnose = "2. If diagnosing: synthesize a concrete fix using 'apply_patch' or 'write_file'.";
constexpr std::string_view kTesting = "3. If testing: execute the test suite once, then analyze the failure output.";

std::string blocked_text(std::string_view tool) {
    return join_lines({markers::concat({kActivated, "Tool '", tool,
                                        "' with identical arguments was already blocked by security or privilege policy."}),
                       "DO NOT retry blocked commands.", "Action Required:",
                       "1. Use a safe user-space alternative or report the exact manual commands to the user."});
}

std::string repeated_text(std::string_view tool) {
    return join_lines({markers::concat({kActivated, "Tool '", tool, "' with identical arguments has repeated 3 times."}),
                       "DO NOT execute this command again.", "Action Required:", kReadBroader, kDiagnose, kTesting});
}

std::string failed_text(std::string_view tool) {
    return join_lines(
        {markers::concat({kActivated, "Tool '", tool, "' with identical arguments has already failed 2 times in this session."}),
         "DO NOT execute this command again.", "Action Required:",
         "1. Inspect the previous error output and change your approach or arguments.",
         "2. If blocked by environment or missing dependencies, stop calling tools and report the status to the user."});
}

std::string duplicated_text(std::string_view tool, size_t n) {
    return join_lines({markers::concat({kActivated, "Tool '", tool, "' was duplicated ", std::to_string(n),
                                        " times in a single batch."}),
                       "DO NOT execute duplicate commands in batch.", "Action Required:",
                       "1. Synthesize a single targeted command or concrete patch.",
                       "2. Review previous output before issuing further tool calls."});
}

std::string batch_repeated_text(std::string_view tools) {
    return join_lines({markers::concat({kActivated, "Batched tool execution [", tools,
                                        "] with identical arguments has repeated 3 times."}),
                       "DO NOT execute this command batch again.", "Action Required:", kReadBroader, kDiagnose, kTesting});
}

std::string across_batches_text(std::string_view tool) {
    return join_lines({markers::concat({kActivated, "Tool '", tool, "' with identical arguments repeated across recent batches."}),
                       "DO NOT execute this command again.", "Action Required:",
                       "1. Synthesize a different approach or stop calling tools and report the verified status to the user."});
}

// The streak counts immediate repeats, not calls: A, A, A gives 0, 1, 2, and a following B gives 0
// again. The comparison must come before the append, or a call would be compared with itself.
void push_signature(ToolCallTracker& t, std::string label, std::string signature) {
    if (!t.call_history.empty() && t.call_history.back().first == label && t.call_history.back().second == signature) {
        ++t.repeat_streak;
    } else {
        t.repeat_streak = 0;
    }
    t.call_history.emplace_back(std::move(label), std::move(signature));
    // Keeps the newest entries. The size test also stops end() - kMaxCallHistory from pointing
    // before begin().
    if (t.call_history.size() > kMaxCallHistory) {
        t.call_history.erase(t.call_history.begin(), t.call_history.end() - kMaxCallHistory);
    }
}

// The array keeps the order of the calls, so the batches A, B and B, A have different signatures
// and build no streak.
std::string batch_text(const std::vector<ParsedToolCall>& calls) {
    json::Json arr = json::Json::array();
    for (const auto& c : calls) arr.push_back(json::Json{{"name", c.name}, {"args", c.arguments}});
    return json::dump(arr);
}

}  // namespace

uint32_t repeat_count_of_call(const ToolCallTracker& t, std::string_view tool, const json::Json& args) {
    auto it = t.call_failures.find(tool_call_key(tool, args));
    return it == t.call_failures.end() ? 0 : it->second;
}

void record_recent_call(ToolCallTracker& t, std::string_view tool, std::string_view key) {
    t.recent_calls.emplace_back(std::string(tool), std::string(key));
    if (t.recent_calls.size() > kMaxRecentCalls) {
        t.recent_calls.erase(t.recent_calls.begin(), t.recent_calls.end() - kMaxRecentCalls);
    }
}

std::optional<std::string> failed_call_notice(const ToolCallTracker& t, std::string_view tool, std::string_view key) {
    auto it = t.call_failures.find(std::string(key));
    // One failure is let through, so a call may be retried once unchanged.
    if (it == t.call_failures.end() || it->second < 2) return std::nullopt;
    return failed_text(tool);
}

std::optional<std::string> check_call_circuit_breaker(ToolCallTracker& t, std::string_view tool,
                                                      const json::Json& args) {
    const std::string key = tool_call_key(tool, args);
    // Returns before anything is recorded, so a blocked call neither extends nor resets
    // repeat_streak.
    if (t.blocked_calls.contains(key)) return blocked_text(tool);
    push_signature(t, std::string(tool), key);
    record_recent_call(t, tool, key);
    // A streak of 2 means the third identical call in a row. This stands before the failure test,
    // so a call that meets both gets the repeated text.
    if (t.repeat_streak >= 2) return repeated_text(tool);
    return failed_call_notice(t, tool, key);
}

std::optional<std::string> check_batch_circuit_breaker(ToolCallTracker& t, const std::vector<ParsedToolCall>& calls) {
    if (calls.empty()) {
        // The history still ends with the last call, so after A, A, an empty reply and A the
        // streak is 1 instead of 2.
        t.repeat_streak = 0;
        return std::nullopt;
    }
    if (calls.size() == 1) return check_call_circuit_breaker(t, calls[0].name, calls[0].arguments);

    std::vector<std::string> keys;
    keys.reserve(calls.size());
    for (const auto& c : calls) keys.push_back(tool_call_key(c.name, c.arguments));

    // Two identical calls pass on to the tests below. A batch caught here returns before
    // push_signature and is left out of the history.
    if (calls.size() >= 3) {
        const bool all_same = std::ranges::all_of(calls, [&](const ParsedToolCall& c) { return c.name == calls[0].name; }) &&
                              std::ranges::all_of(keys, [&](const std::string& k) { return k == keys[0]; });
        if (all_same) return duplicated_text(calls[0].name, calls.size());
    }

    // Written even when a test further down returns a notice, so a refused batch that comes back
    // unchanged still builds a streak.
    push_signature(t, "batch[" + std::to_string(calls.size()) + "]", batch_text(calls));
    if (t.repeat_streak >= 2) {
        std::vector<std::string> names;
        for (const auto& c : calls) names.push_back(c.name);
        return batch_repeated_text(text::join(names, ", "));
    }

    // Recording waits until the batch is judged, so identical calls inside it do not count against
    // each other. The blocked and failed notices return without it.
    auto record_all = [&] {
        for (size_t i = 0; i < calls.size(); ++i) record_recent_call(t, calls[i].name, keys[i]);
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        const std::string& tool = calls[i].name;
        if (t.blocked_calls.contains(keys[i])) return blocked_text(tool);
        if (auto failed = failed_call_notice(t, tool, keys[i])) return failed;
        const auto k = std::ranges::count_if(t.recent_calls, [&](const TextPair& rc) {
            return rc.first == tool && rc.second == keys[i];
        });
        auto fit = t.call_failures.find(keys[i]);
        const bool failed_before = fit != t.call_failures.end() && fit->second > 0;
        // Two earlier sightings trip the breaker, or one if the call has also failed once; 2
        // failures have already returned above. Example: the batches A, B then A, C then A, D give
        // A a count of 0, 1 and 2, so the third is refused although no two batches are equal.
        if (k >= 2 || (k == 1 && failed_before)) {
            record_all();
            return across_batches_text(tool);
        }
    }
    record_all();
    return std::nullopt;
}

void inject_circuit_breaker_notice(std::vector<ChatMessage>& messages, std::string_view notice) {
    // Example: user, assistant, user, assistant loses its last message here and the pair before it
    // in the next step, so the first user message receives the notice.
    if (!messages.empty() && messages.back().role == "assistant") messages.pop_back();
    // The size test must come first, because size() - 2 would wrap around on a shorter list.
    if (messages.size() >= 2 && messages[messages.size() - 2].role == "assistant" && messages.back().role == "user") {
        messages.pop_back();
        messages.pop_back();
    }
    if (!messages.empty() && messages.back().role == "user") {
        if (!text::contains(messages.back().content, markers::kCircuitBreakerActivated)) {
            messages.back().content.append("\n\n").append(notice);
        }
        return;
    }
    // Reached when the list is empty or ends with a role other than user, for instance a lone
    // system message.
    messages.push_back(ChatMessage{"user", std::string(notice)});
}

}  // namespace brenwick::grounding
