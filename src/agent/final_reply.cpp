/*
 * Turns the end of a turn into printable text, and closes a turn that ran out of tool rounds. Both
 * paths rest on the same cleaning step, so a reply holding nothing but markup counts as empty. At
 * the limit the model is asked for a summary on a copy of the conversation, a fixed summary built
 * from the recorded actions replaces an empty or failed reply, and the result is printed before it
 * joins the real conversation. Quiet output goes through the same formatter as an ordinary final
 * answer.
 */
#include "agent/final_reply.hpp"

#include <fmt/format.h>

#include "agent/model_dispatch.hpp"
#include "agent/reply_text.hpp"
#include "streaming/markup_strip.hpp"
#include "streaming/routes.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {

std::optional<std::string> final_reply_output(std::string_view answer, bool json_mode,
                                              const telemetry::SharedTelemetry& telemetry, bool grounded) {
    std::string cleaned = clean_reply_text(answer);
    if (!json_mode) {
        // Plain text mode returns nothing for an empty answer, so the caller prints no blank line.
        // JSON mode goes on and yields a document even then, with an empty "response".
        if (cleaned.empty()) return std::nullopt;
        return cleaned;
    }
    // One snapshot supplies the token counts, the turns and the receipt, so they all describe the
    // same moment.
    telemetry::SessionTelemetry t = telemetry.snapshot();
    // Sorted keys: "completion_tokens" first, "verification_receipt" last;
    // the receipt keeps its own declared order.
    json::OrderedJson doc = json::OrderedJson::object();
    doc["completion_tokens"] = t.last_completion_tokens;
    // The object keeps insertion order, so "error" and "grounded" must be added here, between
    // "completion_tokens" and "prompt_tokens". A grounded answer carries neither key.
    if (!grounded)
        doc["error"] =
            "Grounding enforcement blocked unverified workspace claims after reaching the inspection retry limit.";
    if (!grounded) doc["grounded"] = false;
    doc["prompt_tokens"] = t.last_prompt_tokens;
    doc["response"] = cleaned;
    doc["status"] = grounded ? "ok" : "ungrounded";
    doc["turns"] = t.turns;
    // The key is present even without a repair run; its value is then null.
    doc["verification_receipt"] = t.repair_run ? *t.repair_run : json::OrderedJson(nullptr);
    return json::dump_pretty(doc);
}

std::string fallback_turn_limit_summary(std::span<const std::string> actions, std::optional<std::string_view> last_error,
                                        uint64_t limit) {
    std::vector<std::string> names;
    // Repeats are dropped and first-use order is kept: view, edit, view becomes "`view`, `edit`".
    for (const auto& a : actions)
        if (std::find(names.begin(), names.end(), a) == names.end()) names.push_back(a);
    std::string activity = "Belum ada aksi tool yang selesai.";
    if (!names.empty()) {
        std::string spans;
        for (const auto& n : names) {
            if (!spans.empty()) spans += ", ";
            spans += "`" + n + "`";
        }
        activity = "Menjalankan " + spans + ".";
    }
    // An error of only whitespace counts as no error; any other is quoted untrimmed.
    std::string obstacle = (last_error && !utf8::trim(*last_error).empty())
                               ? std::string(*last_error)
                               : std::string("Melebihi batas iterasi tool sebelum verifikasi akhir selesai.");
    return fmt::format(
        "- **Status:** Dihentikan di batas {} putaran.\n- **Aktivitas:** {}\n- **Kendala terakhir:** {}\n- "
        "**Langkah berikutnya:** Periksa file terkait dengan `/view` atau jalankan ulang perbaikan yang spesifik.",
        limit, activity, obstacle);
}

void report_tool_turn_limit(std::vector<ChatMessage>& conversation, const AgentContext& ctx, uint64_t limit,
                            std::span<const std::string> actions, std::optional<std::string_view> last_error,
                            bool quiet_output) {
    // The status request goes into this copy only, so later turns never see it as something the
    // user said.
    std::vector<ChatMessage> copy = conversation;
    copy.push_back({"user", fmt::format(
                                "[System Status Report Required]: Maximum tool turn limit ({}) reached. Do NOT emit "
                                "any `<tool_call>` or JSON tool calls. Summarize concisely in the user's language "
                                "using 3 tight bullets grounded strictly in observed outputs:\n- **Selesai:** what "
                                "succeeded.\n- **Kendala:** exact last error or blocker.\n- **Langkah berikutnya:** "
                                "concrete next action.",
                                limit)});
    ModelRequest request{std::string(streaming::kStepLightweightFollowup), copy, true};
    auto reply = dispatch_model_request(request, ctx);
    std::string history;
    std::string display;
    if (reply && !clean_reply_text(*reply).empty()) {
        display = filter_display_text(streaming::strip_model_markup(*reply));
        history = clean_reply_text(*reply);
    } else {
        history = fallback_turn_limit_summary(actions, last_error, limit);
        display = filter_display_text(history);
    }
    if (quiet_output) {
        if (auto out = final_reply_output(history, ctx.settings.json, ctx.client_env.telemetry, true))
            ctx.console.result(*out);
    } else if (!utf8::trim(display).empty()) {
        ctx.console.out(utf8::trim_end(display));
    }
    // Appended even when nothing was printed, so the conversation still ends with an assistant
    // message.
    conversation.push_back({"assistant", history});
}

}  // namespace brenwick::agent
