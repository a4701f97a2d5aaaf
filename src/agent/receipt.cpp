/*
 * Turns the record of one run into the forms people and the session keep: JSON, a console card, a
 * markdown receipt and a short digest. Savings are the difference between a baseline of the
 * session counters taken earlier and the counters now. The digest has to be computed after the
 * fields it covers are filled and before anything is printed or stored, since the other functions
 * copy receipt_hash as they find it. Card and markdown share the small text helpers but choose
 * their outcome wording separately, so a new outcome value needs a branch in both. Shared session
 * state is reached through the telemetry's `with`.
 */
#include "agent/receipt.hpp"

#include <cmath>

#include <fmt/format.h>

#include "telemetry/gauges.hpp"
#include "tui/box_helper.hpp"
#include "tui/style.hpp"
#include "util/hash.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {
namespace {

// An absent text becomes null instead of a missing key, so a reader can tell "no value" from an
// empty string.
json::OrderedJson optional_text(const std::optional<std::string>& s) {
    return s ? json::OrderedJson(*s) : json::OrderedJson(nullptr);
}

// JSON has no NaN or infinity, so a number that is not finite is written as null.
json::OrderedJson finite_or_null(double v) { return std::isfinite(v) ? json::OrderedJson(v) : json::OrderedJson(nullptr); }

// A missing or blank command counts as none, and so does exactly `true`, which succeeds without
// testing anything. Both receipts then leave the command out of the test gate line.
bool no_usable_command(const std::optional<std::string>& cmd) {
    return !cmd || utf8::trim(*cmd).empty() || *cmd == "true";
}

// Joins the first `shown` items and counts the rest: seven names with `shown` 5 give "a, b, c, d,
// e (+2 more)". The min keeps the end iterator inside a shorter list, and an empty list gives an
// empty text.
std::string list_head(const std::vector<std::string>& items, size_t shown) {
    std::vector<std::string> head(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(shown, items.size())));
    std::string joined = text::join(head, ", ");
    if (items.size() > shown) joined = fmt::format("{} (+{} more)", joined, items.size() - shown);
    return joined;
}

// Shared by the card and the markdown table, so both word the audit alike.
std::string audit_text(const AstHazardStats& a) {
    // Tests whether a count was taken, not whether it is above zero: a known 0 before still prints
    // as "0 -> 2", while an unknown one prints the later count alone.
    if (a.vulnerable_before)
        return fmt::format("{}: {} -> {} hazard(s) · {} hardened ({})", a.engine, *a.vulnerable_before,
                           a.vulnerable_after, a.hardened_after, a.scope_label);
    return fmt::format("{}: {} hazard(s) · {} hardened ({})", a.engine, a.vulnerable_after, a.hardened_after,
                       a.scope_label);
}

// An empty list gives an empty text, so the callers check for that first and print a word of their
// own.
std::string backticked(const std::vector<std::string>& items) {
    std::vector<std::string> wrapped;
    for (const auto& i : items) wrapped.push_back("`" + i + "`");
    return text::join(wrapped, ", ");
}

}  // namespace

// Unset values are treated in two ways: test_cmd and the crystal's ids and label stay as null,
// while dry_run_change, commands_not_listed, outside_evidence and unverified_note are left out of
// the object. A reader of the JSON has to allow for both.
json::OrderedJson serialize_remediation_telemetry(const RemediationTelemetry& r) {
    json::OrderedJson ast = json::OrderedJson::object();
    ast["engine"] = r.ast_hazards.engine;
    ast["hardened_after"] = r.ast_hazards.hardened_after;
    ast["scope_label"] = r.ast_hazards.scope_label;
    ast["vulnerable_after"] = r.ast_hazards.vulnerable_after;
    ast["vulnerable_before"] =
        r.ast_hazards.vulnerable_before ? json::OrderedJson(*r.ast_hazards.vulnerable_before) : json::OrderedJson(nullptr);
    json::OrderedJson blast = json::OrderedJson::object();
    blast["affected_symbols"] = r.blast_impact.affected_symbols;
    blast["caller_files"] = r.blast_impact.caller_files;
    blast["caller_files_count"] = r.blast_impact.caller_files_count;
    blast["files_modified"] = r.blast_impact.files_modified;
    blast["max_risk_level"] = r.blast_impact.max_risk_level;
    json::OrderedJson crystal = json::OrderedJson::object();
    crystal["reused_label"] = optional_text(r.crystal.reused_label);
    crystal["reused_seed_id"] = optional_text(r.crystal.reused_seed_id);
    crystal["saved_seed_id"] = optional_text(r.crystal.saved_seed_id);
    crystal["zero_llm_replay"] = r.crystal.zero_llm_replay;
    json::OrderedJson savings = json::OrderedJson::object();
    savings["completion_tokens"] = r.vestrel.completion_tokens;
    savings["estimated_usd_saved"] = finite_or_null(r.vestrel.estimated_usd_saved);
    savings["lines_pruned"] = r.vestrel.lines_pruned;
    savings["prompt_tokens"] = r.vestrel.prompt_tokens;
    savings["tokens_saved"] = r.vestrel.tokens_saved;
    json::OrderedJson out = json::OrderedJson::object();
    out["ast_hazards"] = ast;
    out["blast_impact"] = blast;
    out["crystal"] = crystal;
    if (r.dry_run_change) out["dry_run_change"] = *r.dry_run_change;
    out["duration_secs"] = finite_or_null(r.duration_secs);
    out["mode"] = r.mode;
    if (r.commands_not_listed) out["commands_not_listed"] = true;
    out["outcome"] = r.outcome;
    if (!r.outside_evidence.empty()) out["outside_evidence"] = r.outside_evidence;
    out["receipt_hash"] = r.receipt_hash;
    out["test_cmd"] = optional_text(r.test_cmd);
    out["tests_after"] = r.tests_after;
    out["tests_before"] = r.tests_before;
    if (r.unverified_note) out["unverified_note"] = *r.unverified_note;
    out["vestrel"] = savings;
    return out;
}

// The four counters are copied inside one `with` call, so they belong to the same visit to the
// shared state. The result is a plain value that later session activity does not change.
SavingsBaseline savings_baseline(const telemetry::SharedTelemetry& telemetry) {
    return telemetry.with([](const telemetry::SessionTelemetry& t) {
        return SavingsBaseline{t.pruned_tokens, t.pruned_lines, t.total_prompt_tokens, t.total_completion_tokens};
    });
}

// Without a baseline the counters are measured from zero, which makes the result the totals of the
// whole session rather than those of one run.
TokenSavingsStats token_savings_since(const telemetry::SharedTelemetry& telemetry,
                                      const std::optional<SavingsBaseline>& baseline) {
    SavingsBaseline now = savings_baseline(telemetry);
    SavingsBaseline base = baseline.value_or(SavingsBaseline{});
    // The counters are unsigned: if one is now below its baseline, plain subtraction would wrap to
    // a huge number, so the difference stops at 0. With 1500 now and 1200 before it is 300.
    auto diff = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
    TokenSavingsStats s;
    s.tokens_saved = diff(now.tokens_saved, base.tokens_saved);
    s.lines_pruned = diff(now.lines_pruned, base.lines_pruned);
    s.prompt_tokens = diff(now.prompt_tokens, base.prompt_tokens);
    s.completion_tokens = diff(now.completion_tokens, base.completion_tokens);
    // The estimate rests on tokens_saved alone, at a flat rate: 200000 tokens saved give 0.6.
    // Prompt and completion tokens do not enter it.
    s.estimated_usd_saved = static_cast<double>(s.tokens_saved) * 0.000003;
    return s;
}

// The digest covers outcome, mode, both test states, the modified files in their order, the
// remaining hazards, the tokens saved and the crystal ids. For example
// "VERIFIED|turn|NOT_RUN->PASSED|a.cpp,0|1200" is hashed and the first 12 hex digits are kept.
// Duration is not part of it, so two runs alike in these fields get the same digest. Changing the
// order, a separator or a field here changes the digest of records that are otherwise equal.
void compute_receipt_hash(RemediationTelemetry& r) {
    std::string input = r.outcome + "|" + r.mode + "|" + r.tests_before + "->" + r.tests_after + "|";
    for (const auto& f : r.blast_impact.files_modified) input += f + ",";
    input += fmt::format("{}|{}", r.ast_hazards.vulnerable_after, r.vestrel.tokens_saved);
    if (r.crystal.saved_seed_id) input += "|save:" + *r.crystal.saved_seed_id;
    if (r.crystal.reused_seed_id) input += "|reuse:" + *r.crystal.reused_seed_id;
    r.receipt_hash = "rcpt_" + hash::sha256_hex(input).substr(0, 12);
}

// Builds the card as finished lines without printing. The width is read once, so title, fields and
// closing rule agree even if the terminal is resized meanwhile.
std::vector<std::string> verification_receipt_lines(const RemediationTelemetry& r) {
    const size_t width = tui::card_width();
    std::vector<std::string> lines;
    // One field may take several lines, because card_field_lines returns a list; each is moved
    // onto the end of the card. Label and value are painted before they are laid out.
    auto field = [&](std::string_view label, std::string_view value, const tui::Style& style) {
        for (auto& l : tui::card_field_lines(width, tui::paint(label, tui::dimmed()), tui::paint(value, style)))
            lines.push_back(std::move(l));
    };
    // APPLIED is the title for any outcome the two tests below do not name, so an unknown value
    // never reads as verified.
    std::string title = "VERIFICATION RECEIPT · APPLIED";
    if (r.outcome == "VERIFIED" || r.outcome == "ALREADY_PASSING") title = "VERIFICATION RECEIPT · VERIFIED";
    if (r.outcome == "UNRESOLVED") title = "VERIFICATION RECEIPT · ERROR";
    lines.emplace_back();
    lines.push_back(tui::card_title_line(width, title));
    const tui::Style strong = tui::bold(tui::palette::kBrightText);
    // The order decides the wording. The three named outcomes come first, so a note does not alter
    // their status line; then a note, which tells that a runner did run; then the mode; and the
    // missing runner is the last resort.
    if (r.outcome == "VERIFIED")
        field("Status:", "PASS · Test gate & static audit verified", strong);
    else if (r.outcome == "ALREADY_PASSING")
        field("Status:", "PASS · Suite already green (0 regressions)", strong);
    else if (r.outcome == "UNRESOLVED")
        field("Status:", "FAIL · Verification gate did not pass", tui::bold(tui::palette::kAlertRed));
    else if (r.unverified_note)
        // A runner did run: "no test runner detected" would be untrue here.
        field("Status:", "APPLIED · Modified on disk (not verified)", tui::fg(tui::palette::kBrightWhite));
    else if (r.mode == "turn")
        // A turn detects no runner: it ran none after its change, whatever
        // the project has.
        field("Status:", "APPLIED · Modified on disk (no test run after the change)",
              tui::fg(tui::palette::kBrightWhite));
    else
        field("Status:", "APPLIED · Modified on disk (no test runner detected)", tui::fg(tui::palette::kBrightWhite));
    // A dry run is tested first and shows "(dry run)" in place of the command, even when a command
    // is known.
    std::string gate = r.dry_run_change ? fmt::format("{} -> {} (dry run)", r.tests_before, r.tests_after)
                       : no_usable_command(r.test_cmd)
                           ? fmt::format("{} -> {}", r.tests_before, r.tests_after)
                           : fmt::format("{} -> {} ({})", r.tests_before, r.tests_after, *r.test_cmd);
    field("Test Gate:", gate, tui::fg(tui::palette::kWhite));
    // The next two fields are independent of the status chosen above: each appears whenever its
    // text is set.
    if (r.verified_by) field("Verified By:", *r.verified_by, tui::fg(tui::palette::kWhite));
    if (r.unverified_note) field("Not Verified:", *r.unverified_note, tui::fg(tui::palette::kAlertRed));
    field("AST Audit:", audit_text(r.ast_hazards), tui::fg(tui::palette::kWhite));
    const auto& b = r.blast_impact;
    // This text stands when no file was modified, and the record's own risk level is then not
    // shown. Otherwise the file count is the list's length, while the caller count is a number of
    // its own that the shorter caller list need not match.
    std::string blast = "0 files modified · Risk NONE";
    if (!b.files_modified.empty()) {
        blast = fmt::format("{} file(s) · Risk {} · {} caller file(s)", b.files_modified.size(), b.max_risk_level,
                            b.caller_files_count);
        if (!b.affected_symbols.empty()) blast += " [" + list_head(b.affected_symbols, 4) + "]";
    }
    field("Blast Radius:", blast, tui::fg(tui::palette::kWhite));
    if (!b.files_modified.empty()) field("Touched Files:", list_head(b.files_modified, 5), tui::dimmed());
    if (r.commands_not_listed)
        field("Not Listed:", "files changed by commands (no checkpoint covered this turn's commands)", tui::dimmed());
    // The sentence added here states that the earlier suite passed, so outside_evidence may be
    // filled only after such a pass.
    if (!r.outside_evidence.empty())
        field("Outside Evidence:",
              list_head(r.outside_evidence, 5) + " (test code changed; the suite as it stood before passed)",
              tui::dimmed());
    if (!b.caller_files.empty()) field("Caller Files:", list_head(b.caller_files, 4), tui::dimmed());
    std::vector<std::string> parts;
    // Reuse and saving are separate facts about one run; when both hold they share a line, the
    // reused seed first.
    if (r.crystal.reused_seed_id)
        parts.push_back(fmt::format("Reused `{}` ({})", *r.crystal.reused_seed_id,
                                    r.crystal.zero_llm_replay ? "zero-LLM replay" : "pattern reused"));
    if (r.crystal.saved_seed_id) parts.push_back(fmt::format("Crystallized `{}`", *r.crystal.saved_seed_id));
    if (!parts.empty()) field("Crystal:", text::join(parts, " · "), tui::fg(tui::palette::kBrightWhite));
    field("Vestrel:",
          fmt::format("{} tokens saved · {} lines pruned · ${:.4f} est. savings",
                      telemetry::format_thousands(r.vestrel.tokens_saved), r.vestrel.lines_pruned,
                      r.vestrel.estimated_usd_saved),
          tui::fg(tui::palette::kMutedText));
    field("Receipt:", fmt::format("{} · mode={} · {:.2f}s", r.receipt_hash, r.mode, r.duration_secs), tui::dimmed());
    lines.push_back(tui::card_rule_line(width));
    // The diff follows the closing rule, outside the card, and is not fitted to its width. Its
    // lines carry text from files, so each passes through terminal_safe before it is shown.
    if (r.dry_run_change) {
        lines.emplace_back("Dry run: nothing was written; the change below passed the tests in a scratch copy");
        for (std::string_view l : text::split_lines(*r.dry_run_change)) lines.push_back(text::terminal_safe(l));
    }
    lines.emplace_back();
    return lines;
}

void print_verification_receipt(const RemediationTelemetry& r, const std::function<void(std::string_view)>& out) {
    for (const auto& l : verification_receipt_lines(r)) out(l);
}

// Gives one markdown text made of a table and a fenced diff summary. Unlike the card it lists
// modified files and callers in full, and it has no rows for dry runs, outside evidence or
// commands not listed.
std::string render_receipt_markdown(const RemediationTelemetry& r, std::string_view change_summary) {
    std::string outcome = "APPLIED (no test runner executed)";
    if (r.outcome == "VERIFIED") outcome = "VERIFIED (test suite green after edits)";
    if (r.outcome == "ALREADY_PASSING") outcome = "VERIFIED (repository suite passing)";
    if (r.outcome == "UNRESOLVED") outcome = "FAILED / UNVERIFIED (test gate did not pass)";
    // A note replaces the wording chosen above. Only UNRESOLVED keeps its failure text, with the
    // note added; any other outcome, VERIFIED included, then reads as applied but not verified.
    if (r.unverified_note)
        outcome = r.outcome == "UNRESOLVED"
                      ? fmt::format("FAILED / UNVERIFIED (test gate did not pass: {})", *r.unverified_note)
                      : fmt::format("APPLIED (not verified: {})", *r.unverified_note);
    std::string gate = no_usable_command(r.test_cmd)
                           ? fmt::format("`{}` -> `{}` (none detected)", r.tests_before, r.tests_after)
                           : fmt::format("`{}` (`{}` -> `{}`)", *r.test_cmd, r.tests_before, r.tests_after);
    std::vector<std::string> crystal;
    if (r.crystal.reused_seed_id)
        crystal.push_back(fmt::format("Reused `{}` ({})", *r.crystal.reused_seed_id,
                                      r.crystal.zero_llm_replay ? "zero-LLM replay" : "verified pattern injected"));
    if (r.crystal.saved_seed_id) crystal.push_back(fmt::format("Saved `{}`", *r.crystal.saved_seed_id));
    // A summary of nothing but whitespace counts as empty, so the fenced block below always has a
    // line in it.
    std::string summary(utf8::trim(change_summary));
    if (summary.empty()) summary = "No working tree diff recorded";
    const auto& b = r.blast_impact;
    std::vector<std::string> lines = {
        "## Brenwick Proof-of-Fix Verification Receipt",
        "",
        "| Check | Result |",
        "| :--- | :--- |",
        fmt::format("| **Outcome** | {} |", outcome),
        fmt::format("| **Test Gate** | {} |", gate),
        fmt::format("| **Static AST Audit** | {} |", audit_text(r.ast_hazards)),
        fmt::format("| **Blast Risk** | `{}` ({} caller file(s)) |", b.max_risk_level, b.caller_files_count),
        fmt::format("| **Impacted Callers** | {} |", b.caller_files.empty() ? "None detected" : backticked(b.caller_files)),
        fmt::format("| **Modified Files** | {} |", b.files_modified.empty() ? "None" : backticked(b.files_modified)),
        fmt::format("| **Knowledge Crystal** | {} |", crystal.empty() ? "None" : text::join(crystal, " · ")),
        fmt::format("| **Vestrel Savings** | {} tokens saved · {} lines pruned · ${:.4f} est. savings (prompt {}, "
                    "completion {}) |",
                    r.vestrel.tokens_saved, r.vestrel.lines_pruned, r.vestrel.estimated_usd_saved,
                    r.vestrel.prompt_tokens, r.vestrel.completion_tokens),
        fmt::format("| **Receipt Digest** | `{}` ({:.2f}s) |", r.receipt_hash, r.duration_secs),
        "",
        "### Diff Summary",
        "```text",
        summary,
        "```",
    };
    return text::join(lines, "\n") + "\n";
}

// The JSON is built before entering `with`, so the callback does no more than assign it. It
// replaces the session's previous record, and receipt_hash must already be set to be kept with it.
void store_last_remediation(const telemetry::SharedTelemetry& telemetry, const RemediationTelemetry& record) {
    json::OrderedJson value = serialize_remediation_telemetry(record);
    telemetry.with([&](telemetry::SessionTelemetry& t) { t.repair_run = value; });
}

}  // namespace brenwick::agent
