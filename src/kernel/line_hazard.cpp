/*
 * Masks a function body, searches the masked text for hazards line by line, and records the
 * verdict in the caller's audit tally. The division search runs first; the Rust unwrap search is
 * reached only when it finds nothing, so one target raises at most one hazard. Both turn a
 * position in the masked text into a source line, which works because masking keeps every newline.
 */
#include "kernel/line_hazard.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <cstdlib>
#include <string>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::kernel {
namespace {

// One rule set for every language: quotes, apostrophes and backticks open
// literals; "/*" block comments; "//" and '#' line comments.
std::string mask_body(std::string_view b) {
    // The output has the same byte length as the input: each masked byte becomes one space and
    // newlines stay. Any new state must keep this, since the reported line numbers are counted in
    // the masked text.
    enum class State { Code, Line, Block, Quote, Backtick } st = State::Code;
    char quote = 0;
    std::string out;
    out.reserve(b.size());
    const size_t n = b.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = b[i];
        switch (st) {
            case State::Code:
                if (c == '"' || c == '\'') {
                    st = State::Quote;
                    quote = c;
                    out.push_back(' ');
                } else if (c == '`') {
                    st = State::Backtick;
                    out.push_back(' ');
                } else if (c == '/' && i + 1 < n && b[i + 1] == '*') {
                    st = State::Block;
                    out += "  ";
                    ++i;
                } else if ((c == '/' && i + 1 < n && b[i + 1] == '/') || c == '#') {
                    st = State::Line;
                    out.push_back(' ');
                } else {
                    out.push_back(c);
                }
                break;
            case State::Line:
                if (c == '\n') st = State::Code;
                out.push_back(c == '\n' ? '\n' : ' ');
                break;
            case State::Block:
                if (c == '*' && i + 1 < n && b[i + 1] == '/') {
                    out += "  ";
                    ++i;
                    st = State::Code;
                } else {
                    out.push_back(c == '\n' ? '\n' : ' ');
                }
                break;
            case State::Quote:
            case State::Backtick:
                // An escape takes two bytes at once, so an escaped quote does not end the literal.
                // An escaped newline is kept as a newline, and the literal runs on into the next
                // line.
                if (c == '\\' && i + 1 < n) {
                    out.push_back(' ');
                    out.push_back(b[i + 1] == '\n' ? '\n' : ' ');
                    ++i;
                } else if (c == '\n') {
                    out.push_back('\n');
                    // An unclosed quote or a lone apostrophe masks no more than the rest of its
                    // line; backtick literals may span lines.
                    if (st == State::Quote) st = State::Code;
                } else {
                    if ((st == State::Quote && c == quote) || (st == State::Backtick && c == '`')) st = State::Code;
                    out.push_back(' ');
                }
                break;
        }
    }
    return out;
}

constexpr std::array<std::string_view, 14> kZeroGuards = {"== 0",  "!= 0",      "=== 0",      "!== 0", "<= 0",
                                                          "> 0",   ">= 1",      ".max(1",     "Math.max(1", "max(1",
                                                          "|| 1",  "?? 1",      "is_empty()", ".len() == 0"};
constexpr std::array<std::string_view, 5> kMathCalls = {"Math.min(", "Math.max(", "Math.round(", "Math.floor(",
                                                        "Math.ceil("};

// A literal divisor that reads as a non-zero number. Digit separators
// ("10_000") are read as the number they spell: a literal is never zero by
// accident of its spelling.
bool is_nonzero_literal(std::string_view token) {
    std::string digits;
    for (char c : token)
        if (c != '_') digits.push_back(c);
    if (digits.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(digits.c_str(), &end);
    // The whole token must parse: "2x" stops at the "x" and returns false, so the caller still
    // counts it as a possible zero.
    if (end != digits.c_str() + digits.size()) return false;
    // strtod also reads "0x10" and "inf"; only plain decimal spellings count.
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
    return v != 0.0;
}

// Index of the first line holding a division hazard, if any.
std::optional<size_t> division_hazard_line(std::string_view masked) {
    // Guards are matched as plain text over the whole body, so a single match on any line clears
    // every division in the target.
    for (auto g : kZeroGuards)
        if (text::contains(masked, g)) return std::nullopt;
    size_t index = 0, start = 0;
    while (start <= masked.size()) {
        size_t nl = masked.find('\n', start);
        std::string_view line = masked.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        bool skip = false;
        // One of these calls anywhere on a line exempts the whole line.
        for (auto m : kMathCalls) skip = skip || text::contains(line, m);
        for (size_t i = 0; !skip && i < line.size(); ++i) {
            if (line[i] != '/') continue;
            if (i + 1 >= line.size()) continue;
            // Together with the check on the next character, this passes over comment marks and
            // markup such as "</p>" and "<br/>", where the slash does not divide.
            if (i > 0 && (line[i - 1] == '*' || line[i - 1] == '/' || line[i - 1] == '<')) continue;
            char after = line[i + 1];
            if (after == '*' || after == '/' || after == '>') continue;
            size_t k = i + 1;
            while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '=')) ++k;
            if (k >= line.size() || line[k] == '(') continue;
            std::string_view token = leading_dotted_identifier(line.substr(k));
            if (token.empty()) continue;
            if (token.front() >= '0' && token.front() <= '9') {
                if (is_nonzero_literal(token)) continue;
            }
            // The index counts from zero within the body; the caller adds the body's first line.
            return index;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
        ++index;
    }
    return std::nullopt;
}

}  // namespace

// A leading digit is accepted, so numbers come through as well as names: "2.5;" gives "2.5" and
// "a.b + 1" gives "a.b". The result is a view into the argument and must not outlive its text.
std::string_view leading_dotted_identifier(std::string_view t) {
    size_t i = 0;
    while (i < t.size() && ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z') || (t[i] >= '0' && t[i] <= '9') ||
                            t[i] == '_' || t[i] == '.'))
        ++i;
    return t.substr(0, i);
}

void detect_line_hazard(audit::FileAuditReport& tally, std::string_view name, uint64_t first_line,
                        std::string_view body) {
    // A blank body under another name goes on and is recorded as hardened.
    if (name == "<module>" && utf8::trim(body).empty()) return;
    const std::string masked = mask_body(body);
    audit::SymbolAuditFinding f;
    f.function_name = std::string(name);
    if (auto line = division_hazard_line(masked)) {
        f.line_number = first_line + *line;
        f.report.outcome =
            audit::AuditOutcome::vulnerable_because("Potential ZeroDivisionError / division without explicit zero check");
        f.report.flagged_boundaries = {"divisor == 0"};
        f.report.recommendations = {"Guard divisor against 0 before dividing"};
        f.counterexample_test = "assert " + std::string(name) + "(1, 0) handles zero divisor safely";
        ++tally.vulnerable_targets;
    } else if (tally.language == "Rust" && text::contains(masked, ".unwrap()") && !name.starts_with("test_")) {
        size_t before = masked.find(".unwrap()");
        // Counting the newlines before the first match gives its zero-based line in the body.
        f.line_number = first_line + static_cast<uint64_t>(std::count(masked.begin(), masked.begin() + before, '\n'));
        f.report.outcome = audit::AuditOutcome::vulnerable_because("Unhandled Rust panic hazard via .unwrap()");
        f.report.flagged_boundaries = {"None / Err panic"};
        f.report.recommendations = {"Propagate Result/Option or use unwrap_or_default()"};
        ++tally.vulnerable_targets;
    } else {
        f.line_number = first_line;
        f.report.outcome = audit::AuditOutcome::hardened();
        ++tally.hardened_targets;
    }
    tally.findings.push_back(std::move(f));
}

}  // namespace brenwick::kernel
