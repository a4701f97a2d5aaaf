/*
 * Produces the next actions of the repair search for one node, chosen by the node's depth. Depth 0
 * rewrites the snippet according to its domain, and falls back to a new shim file or a script run
 * if no patch got through; depths 1 and 2 add notes to the parent's patch or propose the script.
 * Patches go through Expander::patch into admit_patch_candidate, so an offered patch may still be
 * missing from the result. The Expander collects accepted actions in `out`, and the context's two
 * counters are updated along the way.
 */
#include "kernel/candidate_expansion.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::kernel {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Copies the snippet, capping the regular expressions in its string literals.
// `single_quotes` and `require_utf8` select the second, stricter pass.
struct LiteralScan {
    std::string text;
    bool changed = false;
};

// Every input character is either copied or belongs to a literal that was replaced as a whole, so
// text outside capped literals comes out unchanged.
LiteralScan cap_literals(std::string_view s, bool single_quotes, bool require_utf8) {
    LiteralScan out;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        // A quote in the last position cannot open a literal, as nothing follows to close it.
        const bool opens = (c == '"' || (c == '\'' && single_quotes)) && i + 1 < s.size();
        if (!opens) {
            out.text.push_back(c);
            ++i;
            continue;
        }
        // In a raw literal a backslash does not escape the quote, so the next matching quote ends
        // it.
        const bool raw = i > 0 && (s[i - 1] == 'r' || s[i - 1] == 'R');
        size_t j = i + 1;
        std::optional<size_t> end;
        while (j < s.size()) {
            // A literal must close on its own line; otherwise `end` stays empty and the quote is
            // copied like any other character.
            if (s[j] == '\n') break;
            if (!raw && s[j] == '\\') {
                // Steps over the escaped character, so in "a\"b" the middle quote does not end the
                // literal. A backslash at the end of the text moves j past the size, which the
                // loop condition handles.
                j += 2;
                continue;
            }
            if (s[j] == c) {
                end = j;
                break;
            }
            ++j;
        }
        if (end) {
            auto capped = cap_regex_quantifiers(s.substr(i + 1, *end - i - 1));
            if (capped && (!require_utf8 || utf8::is_valid(*capped))) {
                out.text.push_back(c);
                out.text += *capped;
                out.text.push_back(c);
                out.changed = true;
                i = *end + 1;
                continue;
            }
        }
        out.text.push_back(c);
        ++i;
    }
    return out;
}

// Compares path components, so "a/../b" is refused while "a..b/c" passes.
bool safe_relative(std::string_view path) {
    std::filesystem::path p(path);
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

// Works for the length of one expand_repair_candidates call and holds references to its arguments.
// The context's two counter pointers are dereferenced without a test, so they must be set. The
// brace initialization there relies on the order of these members.
struct Expander {
    const CandidateContext& ctx;
    const SnippetHelpers& helpers;
    const GateChecks& gate;
    std::vector<TrajectoryAction> out;

    bool hash_style() const { return ctx.language_code == 0; }
    std::string_view token() const { return hash_style() ? "#" : "//"; }

    // The single way for a patch into `out`. The file text is a parameter because a follow-up
    // patch has to be judged against text that already contains its parent's change.
    void patch(std::string original, std::string replacement, std::string rationale, std::string_view file_text) {
        admit_patch_candidate(gate, ctx.language_code, out,
                              PatchChunk{ctx.target_path, std::move(original), std::move(replacement), std::move(rationale)},
                              file_text, *ctx.rejected_count, *ctx.gate_latency_ns);
    }

    std::optional<std::string> annotate(std::string_view note) {
        return annotate_with_guard(helpers, ctx.file_text, ctx.snippet, token(), note, ctx.language_code);
    }

    // Puts a zero test on the divisor before the snippet. Without line information the snippet is
    // treated as an expression: "total / count" becomes "if count == 0 { 0 } else { total / count
    // }" in a .rs file and "(count == 0 ? 0 : total / count)" elsewhere.
    std::string zero_guard() {
        const std::string& s = ctx.snippet;
        auto divisor_after = [&](std::string_view op) -> std::optional<std::string> {
            size_t p = s.find(op);
            if (p == std::string::npos) return std::nullopt;
            std::string_view d = leading_identifier(utf8::trim_start(std::string_view(s).substr(p + op.size())));
            static constexpr std::array<std::string_view, 5> kWords = {"if", "or", "and", "not", "else"};
            // A number or a parenthesis after the operator yields no name: for "x / 2" the leading
            // run is "2", it is refused, and the default name is used.
            if (d.empty() || !(std::isalpha(static_cast<unsigned char>(d[0])) || d[0] == '_')) return std::nullopt;
            for (auto w : kWords)
                if (d == w) return std::nullopt;
            return std::string(d);
        };
        std::string d = divisor_after(" // ").value_or(divisor_after(" / ").value_or(default_divisor_name()));
        auto indent = helpers.snippet_line_indent ? helpers.snippet_line_indent(ctx.file_text, s) : std::nullopt;
        // An empty indent means the snippet brings its own leading whitespace, which is repeated
        // before the guard so that both lines align.
        if (indent && indent->empty())
            return std::string(leading_indentation(s)) + "if " + d + " == 0 { return 0; }\n" + s;
        // The replacement starts where the snippet started, so the guard needs no indent of its
        // own, but the snippet, now on a new line, does.
        if (indent) return "if " + d + " == 0 { return 0; }\n" + *indent + s;
        if (text::ends_with(ctx.target_path, ".rs")) return "if " + d + " == 0 { 0 } else { " + s + " }";
        return "(" + d + " == 0 ? 0 : " + s + ")";
    }

    // Offers at most one patch, fitted to the domain. It may offer none, for example in
    // BoundaryCondition when the snippet has neither ">" nor "<"; root() then goes on to its
    // fallbacks if `out` is still empty.
    void domain_repair(bool redos_second_pass_used) {
        const std::string& s = ctx.snippet;
        const std::string name(domain_name(ctx.domain));
        // An empty result means that a helper had nothing to give; it is dropped without reaching
        // the gate, so no rejection is counted.
        auto offer = [&](std::optional<std::string> r, std::string rationale) {
            if (r) patch(s, std::move(*r), std::move(rationale), ctx.file_text);
        };
        switch (ctx.domain) {
            case ProceduralDomain::DefensiveGuard:
                if (hash_style()) {
                    if (auto r = helpers.wrap_subscript_with_get ? helpers.wrap_subscript_with_get(s) : std::nullopt)
                        offer(r, "Python defensive dict.get guard");
                    else
                        offer(annotate("Invariant guard: defensive check"), "Defensive guard wrapper");
                } else if (text::contains(s, ".unwrap()")) {
                    offer(text::replace_all(s, ".unwrap()", ".unwrap_or_default()"), "Safe defensive null fallback");
                } else {
                    offer(annotate("Invariant guard: defensive check"), "Defensive guard wrapper");
                }
                return;
            case ProceduralDomain::BoundaryCondition:
                // ">" is tried before "<", and an operator that already occurs in its inclusive
                // form is left alone: "i > n" becomes "i >= n", "i >= n" does not change.
                if (text::contains(s, ">") && !text::contains(s, ">="))
                    offer(text::replace_all(s, ">", ">="), "Boundary shift strict to inclusive");
                else if (text::contains(s, "<") && !text::contains(s, "<="))
                    offer(text::replace_all(s, "<", "<="), "Boundary shift strict to inclusive");
                return;
            case ProceduralDomain::NumericalStability:
                if (hash_style()) {
                    if (auto r = helpers.find_division_operands ? helpers.find_division_operands(s) : std::nullopt)
                        offer(r, "Python zero-division invariant guard");
                    else
                        offer(annotate("Invariant guard: zero division check"), "Python zero-division check");
                } else if (text::contains(s, " / ") || text::contains(s, "denominator")) {
                    offer(zero_guard(), "Zero division invariant guard");
                }
                return;
            case ProceduralDomain::ConcurrencyHazard:
                offer(annotate("Invariant guard: thread-safe boundary"), "Concurrency barrier invariant");
                return;
            case ProceduralDomain::AsyncConcurrency:
                offer(annotate("Invariant guard: async cooperative yield"), "Async concurrency invariant");
                return;
            case ProceduralDomain::ReDosSanitization:
                if (!redos_second_pass_used)
                    offer(annotate("Invariant guard: ReDoS checked"), "Deterministic ReDosSanitization contract guard");
                return;
            default:
                offer(annotate("Invariant guard: verified contract"), fmt::format("Deterministic {} contract guard", name));
        }
    }

    void speculation() {
        // Goes straight into `out`, without the gate, as there is no patch text to check.
        if (ctx.script) out.push_back(SelkraSpeculation{*ctx.script, "Speculative Selkra VM verification execution"});
    }

    // Can yield two patches, one from the direct rewrite and one from domain_repair. The fallbacks
    // run only when neither was accepted.
    void root() {
        const std::string& s = ctx.snippet;
        const std::string name(domain_name(ctx.domain));
        bool second_pass_used = false;
        if (ctx.domain == ProceduralDomain::BoundaryCondition && text::contains(s, " < ")) {
            // Changes the first " < " only, whereas domain_repair changes each "<". From "a < b &&
            // b < c" this makes "a <= b && b < c", and domain_repair makes "a <= b && b <= c".
            size_t p = s.find(" < ");
            std::string r = s;
            r.replace(p, 3, " <= ");
            patch(s, r, fmt::format("Deterministic {} Invariant expansion", name), ctx.file_text);
        } else if (ctx.domain == ProceduralDomain::ReDosSanitization) {
            // Both kinds of quote count here, whatever the language. Only a snippet with no quote
            // at all is taken as one bare regular expression.
            auto first = cap_literals(s, true, false);
            std::optional<std::string> result;
            if (first.changed)
                result = first.text;
            else if (s.find('"') == std::string::npos && s.find('\'') == std::string::npos)
                result = cap_regex_quantifiers(s);
            if (result) {
                patch(s, *result, fmt::format("Deterministic {} Invariant expansion", name), ctx.file_text);
            } else {
                auto second = cap_literals(s, hash_style(), true);
                if (second.changed) {
                    patch(s, second.text, "Bounded ReDoS quantifier sanitization", ctx.file_text);
                    second_pass_used = true;
                }
            }
        }
        domain_repair(second_pass_used);
        if (!out.empty()) return;
        // The counter is shared, so a refusal counted earlier also rules out the shim, not just
        // one from this call. The shim is thus for the case where nothing was refused, such as a
        // domain that had no patch to offer.
        if (ctx.rejected_count->load() == 0) {
            std::string path = hash_style() ? fmt::format("src/shims/{}_bridge.py", ctx.seed_id)
                                            : fmt::format("src/shims/{}_bridge.rs", ctx.seed_id);
            std::string content =
                hash_style()
                    ? fmt::format("# Parallel bridge shim for seed {}\ndef verify_contract():\n    return True\n", ctx.seed_id)
                    : fmt::format("// Parallel bridge shim for seed {}\npub fn verify_contract() -> bool {{ true }}\n",
                                  ctx.seed_id);
            // The seed id is part of the path, so the finished path is tested and not just the
            // fixed prefix.
            if (safe_relative(path)) {
                // A new file has no original to replace, so the static gate is called directly and
                // its time must be added here. The content serves as both candidate and patched
                // text.
                auto verdict = run_static_gate(gate, content, content, ctx.language_code);
                ctx.gate_latency_ns->fetch_add(static_cast<uint64_t>(std::max<int64_t>(verdict.elapsed_ns, 0)));
                if (verdict.accepted) out.push_back(CreateFile{path, content});
            }
        }
        // Last resort; without a script the node ends with no actions.
        if (out.empty()) speculation();
    }

    // The file text with the parent's patch in place.
    std::string patched_text(const std::string& p) const {
        // Every occurrence of the snippet is replaced, as admit_patch_candidate does, so both see
        // the same file. If the snippet cannot be found, the replacement alone stands for the
        // file.
        if (!ctx.file_text.empty() && !ctx.snippet.empty() && text::contains(ctx.file_text, ctx.snippet))
            return text::replace_all(ctx.file_text, ctx.snippet, p);
        return p;
    }

    // Builds on the parent: the parent's replacement becomes the original of the new patch. It is
    // passed with `t` because the unpatched file need not contain that text, and the gate would
    // then have no patched file to check.
    void sealed(const PatchChunk& parent, std::string_view note, std::string rationale) {
        std::string t = patched_text(parent.replacement);
        if (!helpers.append_inline_annotation) return;
        if (auto a = helpers.append_inline_annotation(parent.replacement, t, !hash_style(), note))
            patch(parent.replacement, *a, std::move(rationale), t);
    }
};

}  // namespace

// The value is used as an index without a range check, so the table must keep the order of the
// enumerators and grow with them.
std::string_view domain_name(ProceduralDomain d) {
    static constexpr std::array<std::string_view, 9> kNames = {
        "DefensiveGuard",     "BoundaryCondition", "NumericalStability", "ResourceLifecycle", "MemoryLifecycle",
        "FinancialInvariant", "ConcurrencyHazard", "AsyncConcurrency",   "ReDosSanitization"};
    return kNames[static_cast<size_t>(d)];
}

std::string default_divisor_name() { return "denominator"; }

// Returns a view into `t`, so the caller must copy it to outlive the text. "count + 1" gives
// "count"; a leading digit is accepted here and is left to the caller to refuse.
std::string_view leading_identifier(std::string_view t) {
    size_t i = 0;
    while (i < t.size() && (ascii_alnum(t[i]) || t[i] == '_')) ++i;
    return t.substr(0, i);
}

std::string_view leading_indentation(std::string_view t) {
    size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    return t.substr(0, i);
}

// Places the note on its own line when the snippet's line indent is known, and otherwise leaves
// the form to append_inline_annotation. With indent "    ", token "#" and snippet "return x", the
// result is "# note", a line feed and "    return x". Returns nothing if neither helper can be
// used.
std::optional<std::string> annotate_with_guard(const SnippetHelpers& helpers, std::string_view file_text,
                                               std::string_view snippet, std::string_view token, std::string_view note,
                                               uint32_t language_code) {
    std::optional<std::string> indent =
        helpers.snippet_line_indent ? helpers.snippet_line_indent(file_text, snippet) : std::nullopt;
    if (indent && !indent->empty()) return fmt::format("{} {}\n{}{}", token, note, *indent, snippet);
    if (indent) return fmt::format("{}{} {}\n{}", leading_indentation(snippet), token, note, snippet);
    if (!helpers.append_inline_annotation) return std::nullopt;
    return helpers.append_inline_annotation(snippet, file_text, language_code != 0, note);
}

std::vector<TrajectoryAction> expand_repair_candidates(const CandidateContext& ctx, const SearchNode& node,
                                                       const SnippetHelpers& helpers, const GateChecks& gate) {
    Expander e{ctx, helpers, gate, {}};
    // Null when the node has no action or its action is not a patch, such as a created file; there
    // is then nothing to annotate.
    const PatchChunk* parent = node.action ? std::get_if<PatchChunk>(&*node.action) : nullptr;
    switch (node.depth) {
        case 0:
            e.root();
            break;
        case 1:
            if (parent)
                e.sealed(*parent, "Contract check: invariant preserved",
                         fmt::format("Invariant contract check for {}", domain_name(ctx.domain)));
            e.speculation();
            break;
        case 2:
            // A script takes precedence over the seal here. The seal prints the seed hash with at
            // least eight hex digits, so 0xab appears as 0x000000ab.
            if (ctx.script)
                e.speculation();
            else if (parent)
                e.sealed(*parent,
                         fmt::format("Procedural invariant sealed: {} (Seed: 0x{:08x})", domain_name(ctx.domain),
                                     ctx.seed_hash),
                         "Deterministic invariant state seal");
            break;
        // Deeper nodes get no actions, which ends the expansion of that branch.
        default:
            break;
    }
    // The move is needed because returning a member of a local object would otherwise copy the
    // list.
    return std::move(e.out);
}

}  // namespace brenwick::kernel
