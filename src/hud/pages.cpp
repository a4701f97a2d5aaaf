/*
 * Builds the help and status pages as lists of finished card lines, then prints each list in one
 * write. The line builders take the card width as a parameter, and the status builder also takes
 * the trust flag, the stored token and the current time; the print functions look these up and
 * pass them in. Help rows come from a fixed table followed by the custom commands. The status page
 * runs from workspace and sign-in through quotas, instruction files and command counts to session
 * totals.
 */
#include "hud/pages.hpp"

#include <fmt/format.h>

#include "config/credentials_probe.hpp"
#include "config/model_view.hpp"
#include "config/trust.hpp"
#include "hud/banners.hpp"
#include "telemetry/gauges.hpp"
#include "telemetry/telemetry_cards.hpp"
#include "tui/box_helper.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"

namespace brenwick::hud {
namespace {

using tui::paint;
namespace pal = tui::palette;

// The views do not own their text. The built-in rows point at string literals, which last as long
// as the program; a row made from a temporary string would dangle.
struct HelpRow {
    std::string_view command;
    std::optional<std::string_view> argument;
    std::string_view description;
};

// A group without a heading has its rows placed directly under whatever precedes it, which for the
// first group is the page title.
struct HelpGroup {
    std::optional<std::string_view> heading;
    std::vector<HelpRow> rows;
};

// The table is built on the first call and shared by later ones, so the returned reference stays
// valid. Groups and rows appear on the page in the order written here, and an empty {} in the
// middle of a row means the command shows no argument.
const std::vector<HelpGroup>& help_groups() {
    static const std::vector<HelpGroup> groups = {
        {std::nullopt,
         {{"/model", "[name]", "Switch model or route (/m)"},
          {"/mode", "[policy]", "Set autonomy mode (auto, supervised, manual)"},
          {"/clear", {}, "Clear conversation history and screen"},
          {"/compact", {}, "Compress older chat turns to free context"},
          {"/resume", "[id]", "Resume a previous workspace session"},
          {"/status", {}, "Session status, model, auth & stats (/stats)"},
          {"/usage", {}, "Quota limits, refill timer & token usage"},
          {"/context", {}, "Inspect active context window occupancy"},
          {"/exit", {}, "Exit session (or press Ctrl+C twice)"}}},
        {"CODE, GIT & AUTONOMOUS",
         {{"/fix", {}, "[AI Loop] Autonomous test & repair (/loop)"},
          {"/test", {}, "[Local] Run workspace test suite"},
          {"/diff", {}, "[Local] Show git & turn snapshot diff"},
          {"/undo", {}, "[Local] Revert last turn checkpoint"},
          {"/bg", "[logs|kill]", "[Local] Inspect or stop bg dev servers"},
          {"/pr", {}, "[Git] Commit, push branch & open PR"},
          {"/audit", {}, "[0-LLM] Audit diff for security bugs"},
          {"/guard", {}, "[0-LLM] Pre-commit secrets & panic guard"},
          {"/review", "[ref]", "[0-LLM] Local pre-PR risk summary"},
          {"/init", {}, "[0-LLM] Generate AGENTS.md from repo AST"},
          {"/hunt", "[path]", "[0-LLM] Scan for boundary & panic bugs"},
          {"/apr", {}, "[0-LLM] Run Symbolic APR auto-repair"},
          {"/blast", "[sym]", "[0-LLM] Analyze AST impact blast radius"},
          {"/sk", "<expr>", "[Local VM] Run code in Selkra sandbox"}}},
        {"WORKSPACE, TOOLS & ACCOUNT",
         {{"/setup", {}, "Configure BYOK, Ollama, or Cloud mode"},
          {"/mcp", {}, "List, add, or remove MCP servers"},
          {"/search", "<query>", "Search web docs and technical references"},
          {"/doctor", {}, "Check environment, tools & gateway health"},
          {"/config", {}, "Show active runtime and workspace config"},
          {"/trust", {}, "Trust workspace & project config (/untrust)"},
          {"/login", {}, "Sign in via browser or API token (/logout)"},
          {"/whoami", {}, "Show active account identity and tier"},
          {"/update", {}, "Check for updates and upgrade CLI binary"},
          {"/help", {}, "Show this command reference (/logo for mark)"}}},
        {"INPUT SHORTCUTS",
         {{"/", {}, "Live command palette (Tab completes)"},
          {"@<file>", {}, "Attach & autocomplete workspace files"},
          {"!<cmd>", {}, "Run shell command directly (0 tokens)"},
          {"Alt+Enter", {}, "Insert newline (or toggle \"\"\" block)"},
          {"Ctrl+C x2", {}, "Interrupt active run or exit session"}}},
    };
    return groups;
}

// These wrappers keep the page's emphasis in one place: dim for labels, white or bright white for
// values, bold for the values that should stand out.
std::string label(std::string_view l) { return paint(l, tui::dimmed()); }
std::string bright(std::string_view v) { return paint(v, tui::fg(pal::kBrightWhite)); }
std::string bright_bold(std::string_view v) { return paint(v, tui::bold(pal::kBrightWhite)); }
std::string white(std::string_view v) { return paint(v, tui::fg(pal::kWhite)); }
std::string white_bold(std::string_view v) { return paint(v, tui::bold(pal::kWhite)); }

// Joining the lines first lets the whole page go out in a single write_stdout call instead of one
// call per line.
void print_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    tui::write_stdout(out);
}

// The match is exact and case-sensitive. A backend not listed here is treated on the status page
// as using a gateway key or a stored login, except "ollama", which is tested earlier.
bool is_byok(std::string_view backend) {
    return backend == "openai" || backend == "gemini" || backend == "deepseek" || backend == "openrouter";
}

}  // namespace

// Pads the command and its argument to 15 characters so that the descriptions line up. "/model
// [name]" counts 6 + 1 + 6 = 13 and gets two spaces; "/search <query>" is exactly 15 and gets
// none. A longer cell also gets none, and pushes its description to the right.
std::string format_help_cell(std::string_view command, std::optional<std::string_view> argument) {
    // The count is taken from the plain text, before painting, because colour codes would add
    // characters that take no room on screen.
    size_t n = utf8::char_count(command);
    if (argument) n += 1 + utf8::char_count(*argument);
    const std::string filler(n <= 15 ? 15 - n : 0, ' ');
    std::string cell = paint(command, tui::bold(pal::kBrightWhite));
    if (argument) cell += " " + paint(*argument, tui::dimmed());
    return cell + filler;
}

// Custom commands follow the built-in groups in the order given, and their heading is left out
// when there are none. Their names are expected without the slash, which is added here, and they
// show no argument.
std::vector<std::string> help_cockpit_lines(const std::vector<tui::CustomCommand>& custom, size_t w) {
    std::vector<std::string> out = {"", tui::card_title_line(w, "COMMAND COCKPIT")};
    for (const auto& group : help_groups()) {
        if (group.heading) out.push_back(tui::card_heading_line(w, *group.heading));
        for (const auto& row : group.rows)
            out.push_back(tui::card_field_truncated_line(w, format_help_cell(row.command, row.argument), row.description));
    }
    if (!custom.empty()) {
        out.push_back(tui::card_heading_line(w, "CUSTOM COMMANDS"));
        for (const auto& c : custom)
            out.push_back(tui::card_field_truncated_line(w, format_help_cell("/" + c.name, std::nullopt), c.description));
    }
    out.push_back(tui::card_rule_line(w));
    out.push_back("");
    return out;
}

void print_help_cockpit(const std::vector<tui::CustomCommand>& custom) {
    print_lines(help_cockpit_lines(custom, tui::card_width()));
}

// The sections are appended strictly in display order, so moving a block moves it on the page.
// Only values passed in decide the trust texts and whether a stored login exists.
std::vector<std::string> status_page_lines(const StatusInputs& in, size_t w, bool trusted,
                                           const std::optional<std::string>& stored_token,
                                           std::chrono::steady_clock::time_point now) {
    const auto& t = in.telemetry;
    const auto& s = in.settings;
    std::vector<std::string> out = {""};
    // One field can yield several card lines, so each is appended in turn; the label is dimmed
    // here and the value arrives already painted.
    const auto field = [&](std::string_view l, const std::string& v) {
        for (auto& line : tui::card_field_lines(w, label(l), v)) out.push_back(std::move(line));
    };
    out.push_back(tui::card_title_line(w, "STATUS: Platform Topology & Telemetry"));

    std::string ws = in.workspace.string();
    // Long paths lose their beginning, so the folder names at the end stay visible. At w = 80 the
    // limit is 52 characters: a 60-character path drops its first 11, keeps 49 and gains "...",
    // which makes 52 again. On cards too narrow for the subtraction the limits become 0 and only
    // "..." remains.
    const size_t keep = w > 28 ? w - 28 : 0;
    if (utf8::char_count(ws) > keep) {
        const size_t tail = w > 31 ? w - 31 : 0;
        const size_t total = utf8::char_count(ws);
        size_t pos = 0;
        // Decoding moves pos over whole characters, so the cut cannot split a multi-byte one.
        // Adding tail to i, instead of subtracting it from total, avoids unsigned wrap-around.
        for (size_t i = 0; i + tail < total; ++i) utf8::decode(ws, pos);
        ws = "..." + ws.substr(pos);
    }
    field("Workspace:", bright(ws));
    field("Workspace Trust:",
          trusted ? bright("Trusted (Workspace confirmed)") : paint("Untrusted (Project files skipped)", tui::dimmed()));

    // A blank tier is passed on as absent, not as an empty name. Otherwise the view refers to the
    // telemetry's own string, which outlives this call.
    const std::optional<std::string_view> tier =
        utf8::trim(t.account_tier).empty() ? std::nullopt : std::optional<std::string_view>(t.account_tier);
    field("Mode / Provider:", bright_bold(provider_display_label(s, tier)));
    field("Inference Backend:", bright_bold(s.backend));
    field("Reasoning Model:", white_bold(active_model_name(s)));

    std::string auth, token;
    // A missing, empty or whitespace-only key counts as not set, so a blank gateway key falls
    // through to the stored token.
    const auto nonblank = [](const std::optional<std::string>& v) { return v && !utf8::trim(*v).empty(); };
    // The order of these tests is the precedence. The backend decides first: a bring-your-own-key
    // backend without a key reports it as missing, even when a gateway key or stored login exists.
    // Keys and tokens reach the page only through mask_token.
    if (s.backend == "ollama") {
        auth = "Local Offline (No cloud token needed)";
        // No token applies here, so the row shows the configured host instead.
        token = s.ollama_host;
    } else if (is_byok(s.backend)) {
        // The four bring-your-own-key backends share this one setting, whichever provider is
        // selected.
        auth = nonblank(s.openai_key) ? "BYOK API Key configured" : "BYOK API Key missing (/setup)";
        token = nonblank(s.openai_key) ? mask_token(*s.openai_key) : "None";
    } else if (nonblank(s.cf_key)) {
        auth = "Authenticated (Gateway Key)";
        token = mask_token(*s.cf_key);
    } else if (stored_token) {
        // The label follows the environment variable as it is now, while the token shown is the
        // one passed in.
        auth = env::get_nonblank("BRENWICK_TOKEN") ? "Authenticated (BRENWICK_TOKEN)" : "Authenticated (Token File/0600)";
        token = mask_token(*stored_token);
    } else {
        auth = "Anonymous / Unauthenticated (/setup)";
        token = "None";
    }
    field("Auth Status:", bright(auth));
    field("Active Token:", bright(token));

    out.push_back(tui::card_heading_line(w, "USAGE QUOTA & CONTEXT WINDOW"));
    // Limits w - 36 to the range 18 to 28: a width of 40 gives 18, 60 gives 24 and 80 gives 28.
    // Both quota gauges below use this number while requests remain, and 16 when none do.
    const unsigned g = static_cast<unsigned>(std::min<size_t>(std::max<size_t>(w > 36 ? w - 36 : 0, 18), 28));
    // A window size reported by telemetry wins over the one derived from the settings. The lower
    // bound of 1 means the context gauge is never handed a zero window.
    const uint64_t window = t.context_window != 0 ? t.context_window : std::max<uint64_t>(active_context_window(s), 1);
    field("Session Window (5h):",
          telemetry::format_quota_gauge(t.session_requests_remaining, t.session_request_limit, t.session_reset_at,
                                        t.session_requests_remaining != 0 ? g : 16));
    field("Session Refill in:",
          white("Refills in " + telemetry::format_time_until(t.session_reset_at) + " (5h session window)"));
    field("Weekly Budget Pool:",
          telemetry::format_quota_gauge(t.weekly_requests_remaining, t.weekly_request_limit, t.weekly_reset_at,
                                        t.weekly_requests_remaining != 0 ? g : 16));
    field("Weekly Reset in:", white("Resets in " + telemetry::format_time_until(t.weekly_reset_at) + " (7-day budget pool)"));
    field("Context Window:", telemetry::context_gauge(t.last_request_tokens, window, 20));

    out.push_back(tui::card_heading_line(w, "INSTRUCTION FILES"));
    if (in.instructions.empty()) {
        // With nothing loaded, the hint depends on trust: a trusted workspace is told how to
        // create a file, an untrusted one how to allow loading.
        const char* text = trusted ? "None loaded (create AGENTS.md in repo root or ~/.config)"
                                   : "Paused (workspace untrusted; type /trust to load)";
        for (auto& l : tui::card_paragraph_lines(w, paint(text, tui::dimmed()))) out.push_back(std::move(l));
    } else {
        for (const auto& entry : in.instructions) {
            const char* tag = entry.scope == AgentsScopeKind::Global        ? "[global]"
                              : entry.scope == AgentsScopeKind::ProjectRoot ? "[project root]"
                                                                            : "[nested]";
            std::string line = fmt::format("• {} {}", tag, entry.path.string());
            // Only nested entries name their folder as well.
            if (entry.scope == AgentsScopeKind::Nested) line += fmt::format(" ({})", entry.nested_dir);
            if (line.size() > (w > 8 ? w - 8 : 0))
                line = std::string(utf8::take_chars(line, w > 11 ? w - 11 : 0)) + "...";
            for (auto& l : tui::card_paragraph_lines(w, bright(line))) out.push_back(std::move(l));
        }
    }

    out.push_back(tui::card_heading_line(w, "CUSTOM COMMANDS REGISTRY"));
    size_t project = 0;
    // Counts the project commands; the rest are reported as global. Five commands with two from
    // the project read "2 project, 3 global", and the subtraction cannot go below zero.
    for (const auto& c : in.custom) project += c.from_project ? 1 : 0;
    field("Registered Commands:", bright(fmt::format("{} project, {} global", project, in.custom.size() - project)));

    out.push_back(tui::card_heading_line(w, "FINOPS & TELEMETRY"));
    field("Session Duration:", bright(telemetry::format_session_duration(t.started_at, now)));
    field("Conversation Turns:", bright(fmt::format("{}", t.turns)));
    field("Last Stream Output:",
          bright_bold(fmt::format("+{} tokens (prompt: {} tok)", t.last_completion_tokens, t.last_prompt_tokens)));
    field("Total Tokens Used:", bright(fmt::format("{} tokens (in: {}, out: {})",
                                                   t.total_prompt_tokens + t.total_completion_tokens,
                                                   t.total_prompt_tokens, t.total_completion_tokens)));
    field("Vestrel Pruned Lines:", white_bold(fmt::format("{} lines", t.pruned_lines)));
    // The saving is an estimate at a fixed rate of 3 dollars per million tokens: 250000 pruned
    // tokens show as "~$0.7500". The "$" before the brace is literal text.
    field("Tokens Saved (FinOps):", bright_bold(fmt::format("~{} tokens (~${:.4f})", t.pruned_tokens,
                                                            static_cast<double>(t.pruned_tokens) * 0.000003)));
    out.push_back(tui::card_rule_line(w));
    out.push_back("");
    return out;
}

// Trust, token and clock are read afresh for each printing, so the page reflects a login or trust
// change made since the last one.
void print_status_page(const StatusInputs& in) {
    print_lines(status_page_lines(in, tui::card_width(), is_workspace_trusted(in.workspace), load_access_token(),
                                  std::chrono::steady_clock::now()));
}

}  // namespace brenwick::hud
