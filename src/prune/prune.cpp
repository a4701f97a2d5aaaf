/*
 * Shrinks the output of builds and test runs while trying to keep failures in view. The whole text
 * is cleaned first (escape codes, redrawn lines, redaction, goroutine noise) and split into line
 * views; three passes then fold build progress, passing tests, and blank or repeated lines, and
 * the line cap comes last. The views point into the cleaned text and into a deque of marker
 * strings, so both must outlive the final join. The build and passing-test classifiers refuse a
 * line that looks like a failure.
 */
#include "prune/prune.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "quillstrip/extractor.hpp"
#include "quillstrip/redact.hpp"
#include "util/utf8.hpp"

namespace brenwick::prune {
namespace {

// RE2's \s and \S are ASCII; the pruner's patterns mean Unicode white space.
#define PRUNE_WS "[\\t-\\r\\x{85}\\p{Z}]"
// These are macros because the patterns join them as adjacent string literals. This class must
// stay the exact negation of PRUNE_WS.
#define PRUNE_NWS "[^\\t-\\r\\x{85}\\p{Z}]"

// Three shapes: CSI sequences such as colours, OSC sequences ended by BEL or ESC backslash, and
// two-byte escapes. An OSC without its end matches only the last shape, so ESC and `]` go but its
// text stays. Compiled once, on first use.
const RE2& ansi_escape_pattern() {
    static const RE2 re("\\x1b(?:\\[[0-9;?]*[ -/]*[@-~]|\\][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)|[@-Z\\\\-_])");
    return re;
}
// Matches TAP results such as `ok 12 - adds numbers`; the dash is required, so a bare `ok 12`
// doesn't match.
const RE2& tap_ok_pattern() {
    static const RE2 re("^" PRUNE_WS "*ok" PRUNE_WS "+\\p{Nd}+" PRUNE_WS "+-" PRUNE_WS "+");
    return re;
}
const RE2& pytest_pass_pattern() {
    static const RE2 re("^" PRUNE_NWS "+::" PRUNE_NWS "+" PRUNE_WS "+(?:PASSED|SKIPPED|XFAIL)(?:" PRUNE_WS
                        "+\\[" PRUNE_WS "*\\p{Nd}+%\\])?$");
    return re;
}

bool is_ascii(std::string_view s) {
    // Eight bytes at a time: a set top bit in any of them is a non-ASCII byte.
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t word;
        // Copying the bytes avoids an unaligned read, as a view may start at any address.
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// The same ASCII characters as in PRUNE_WS. The two must agree, or the hand-written scan and the
// pattern would judge lines differently.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `pytest_pass_pattern` by hand for ASCII lines (the common case); other
// lines go to the pattern, whose white space is Unicode.
bool is_pytest_pass(std::string_view t) {
    if (!is_ascii(t)) return RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), pytest_pass_pattern());
    size_t i = 0;
    // Advances the shared index i and returns how many characters matched, so the checks read the
    // line from left to right. In `a.py::t PASSED [ 12%]` it takes the 7-character token and a
    // space, then after the verdict a space, and inside the bracket a space and two digits, which
    // leaves `%]`.
    auto run = [&](auto pred) {
        size_t from = i;
        while (i < t.size() && pred(t[i])) ++i;
        return i - from;
    };
    auto non_space = [](char c) { return !ascii_space(c); };
    // \S+::\S+ : the first token must hold "::" with text on both sides.
    size_t token = run(non_space);
    std::string_view word = t.substr(0, token);
    size_t sep = word.find("::");
    bool found = false;
    while (sep != std::string_view::npos) {
        if (sep > 0 && sep + 2 < word.size()) {
            found = true;
            break;
        }
        // Moving on by one instead of two finds overlapping separators: in `:::a` the match at 0
        // has nothing before it, but the one at 1 does.
        sep = word.find("::", sep + 1);
    }
    if (!found || run(ascii_space) == 0) return false;
    std::string_view rest = t.substr(i);
    for (std::string_view verdict : {"PASSED", "SKIPPED", "XFAIL"}) {
        if (!rest.starts_with(verdict)) continue;
        i += verdict.size();
        if (i == t.size()) return true;
        if (run(ascii_space) == 0 || i >= t.size() || t[i] != '[') return false;
        ++i;
        run(ascii_space);
        if (run([](char c) { return c >= '0' && c <= '9'; }) == 0) return false;
        return t.substr(i) == "%]";
    }
    return false;
}

// Substring test that scans for a rare byte of the needle (at `offset` in
// it) instead of its common first byte: most output lines are full of '.'
// and 'p' but seldom hold 'k' or 'F'.
bool holds_anchored(std::string_view hay, char rare, std::string_view needle, size_t offset) {
    // Starting the search at offset keeps p - offset from going below zero. In `panicked at ` the
    // rare byte is `k`, at offset 5.
    for (size_t p = hay.find(rare, offset); p != std::string_view::npos; p = hay.find(rare, p + 1))
        if (hay.substr(p - offset).starts_with(needle)) return true;
    return false;
}

bool has_esc(std::string_view s) { return s.find('\x1b') != std::string_view::npos; }

// The line without escape codes, only when it holds any (no copy otherwise).
struct Plain {
    // The view may point into this string, so a Plain is meant to be used where it is built: a
    // copy's view would still refer to the first object's string.
    std::string owned;
    std::string_view view;
    explicit Plain(std::string_view line) {
        if (has_esc(line)) {
            owned = strip_ansi(line);
            view = owned;
        } else {
            view = line;
        }
    }
};

// The prefixes must not be empty, because their first byte is read without a check.
bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    if (s.empty()) return false;
    // Comparing the first byte inline spares a library call for most prefixes.
    for (auto p : prefixes)
        if (p.front() == s.front() && s.starts_with(p)) return true;
    return false;
}

bool is_blank(std::string_view line) { return utf8::trim(line).empty(); }

// Returns views, so the text must outlive them. A final newline ends the last line and doesn't
// open an empty one: `a\nb\n` gives two lines, which agrees with count_lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

uint64_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    uint64_t n = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return text.back() == '\n' ? n : n + 1;
}

uint64_t tokens_for(uint64_t bytes) { return (bytes + 3) / 4; }

std::string pruned_marker(size_t n) { return fmt::format("[...{} lines pruned by brenwick prune...]", n); }

// The line cap, keeping the first failure in view when it can. Marker lines
// are kept in `markers`.
std::vector<std::string_view> cap_lines(std::vector<std::string_view> lines, uint64_t max_lines,
                                        std::deque<std::string>& markers) {
    const size_t n = lines.size();
    // A cap of 0 means no cap.
    if (max_lines == 0 || n <= max_lines) return lines;
    const size_t m = static_cast<size_t>(max_lines);
    // Too few lines to share between head, marker and tail, so just the last m lines are kept,
    // without a marker.
    if (m < 5) return std::vector<std::string_view>(lines.end() - static_cast<long>(m), lines.end());
    std::optional<size_t> f;
    for (size_t i = 0; i < n; ++i)
        if (is_failure_line(lines[i])) {
            f = i;
            break;
        }
    // The plain split: about a third for the head, one line for the marker, the rest for the tail.
    // A cap of 150 gives 50 + 1 + 99.
    size_t h = std::min(std::max<size_t>(m / 3, 1), m - 2);
    size_t t = std::max<size_t>(m - h - 1, 1);
    std::vector<std::string_view> out;
    auto take = [&](size_t from, size_t to) { out.insert(out.end(), lines.begin() + from, lines.begin() + to); };
    auto pruned = [&](size_t count) { out.push_back(markers.emplace_back(pruned_marker(count))); };
    // The middle window is needed only when the first failure falls in the part that the plain
    // split would drop. Caps below 15 leave too little room for it.
    if (f && m >= 15 && *f >= h && *f < n - t) {
        size_t h3 = m / 5, t3 = 2 * m / 5;
        size_t w = m - h3 - t3 - 2;
        if (w >= 4) {
            size_t s = std::max(*f >= 2 ? *f - 2 : 0, h3);
            size_t tail = n - t3;
            if (s < tail) {
                size_t e = std::min(s + w, tail);
                // When the tail cuts the window short, the window slides back to regain its w
                // lines, but not into the head. In the same example with the failure at index 890,
                // it covers 882-939 and touches the tail, so no second marker is written.
                size_t a = std::max(e >= w ? e - w : 0, h3);
                take(0, h3);
                if (a > h3) pruned(a - h3);
                take(a, e);
                if (s + w < tail) pruned(tail - e);
                take(tail, n);
                return out;
            }
        }
    }
    take(0, h);
    pruned(n - t - h);
    take(n - t, n);
    return out;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
    if (!has_esc(text)) return std::string(text);
    std::string out(text);
    RE2::GlobalReplace(&out, ansi_escape_pattern(), "");
    return out;
}

std::string collapse_carriage_returns(std::string_view text) {
    if (text.find('\r') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // A CR right before the line feed is a CRLF ending, not a redraw.
        if (nl != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
        if (piece.find('\r') == std::string_view::npos) {
            out.append(piece);
        } else {
            // Keep the last non-empty state of a redrawn line.
            std::string_view last;
            size_t seg = 0;
            while (true) {
                size_t cr = piece.find('\r', seg);
                std::string_view part = piece.substr(seg, cr == std::string_view::npos ? std::string_view::npos : cr - seg);
                // For `10%\r50%\r100%\r` this leaves `100%`: the empty part after the last CR
                // doesn't replace it.
                if (!part.empty()) last = part;
                if (cr == std::string_view::npos) break;
                seg = cr + 1;
            }
            out.append(last);
        }
        if (nl == std::string_view::npos) break;
        out.push_back('\n');
        start = nl + 1;
    }
    return out;
}

namespace {

// `is_failure_line` for a line already free of escape codes and trimmed.
bool is_plain_failure_line(std::string_view t) {
    if (t.empty()) return false;
    if (holds_anchored(t, 'k', "panicked at ", 5) || holds_anchored(t, 'F', "... FAILED", 4)) return true;
    // Only these first bytes can begin a failure prefix.
    switch (t.front()) {
        // A new prefix in the list below also needs its first byte here, or it is never compared.
        // The two high bytes begin the UTF-8 forms of the cross marks.
        case 'e': case 'E': case 'F': case '-': case 'n': case 'T': case 'A': case '=': case 'f':
        case '\xe2': case '\xc3':
            break;
        default:
            return false;
    }
    if (starts_with_any(t, {"error[", "error:", "Error:", "FAIL ", "FAIL\t", "--- FAIL:", "FAILED ", "not ok ",
                            "Traceback (most recent call last)", "AssertionError", "E   ", "==== FAILURES ====",
                            "failures:", "\u2715 ", "\u2717 ", "\u00d7 "}))
        return true;
    // A panic line ("thread 'x' panicked at") holds "panicked at ", already looked for above.
    return false;
}

}  // namespace

bool is_failure_line(std::string_view line) {
    Plain p(line);
    return is_plain_failure_line(utf8::trim(p.view));
}

bool is_build_noise_line(std::string_view line) {
    Plain p(line);
    std::string_view t = utf8::trim_start(p.view);
    if (t.empty()) return false;
    // Only these first bytes can begin a noise prefix.
    switch (t.front()) {
        case 'C': case 'D': case 'U': case 'F': case 'L': case 'B': case 'P': case 'n': case 'a':
            break;
        default:
            return false;
    }
    if (t.starts_with("warning:") || t.starts_with("Finished ")) return false;
    if (!starts_with_any(t, {"Compiling ", "Downloading ", "Downloaded ", "Updating ", "Fresh ", "Checking ",
                             "Locking ", "Blocking waiting for file lock", "Documenting ", "Packaging ",
                             "npm warn ", "npm notice ", "added "}))
        return false;
    // `added 12 packages` is noise, but other text that happens to begin with `added ` is kept.
    if (t.starts_with("added ") && t.find("package") == std::string_view::npos) return false;
    // A progress line that also holds something like `panicked at ` must stay visible.
    return !is_failure_line(line);
}

namespace {

// The passing shapes, before the failure exclusion.
bool looks_passing(std::string_view t) {
    // Reads the first byte unchecked, so t must not be empty; is_passing_test_line tests that
    // first.
    switch (t.front()) {
        case 't': case 'T': case 'R': case '=': case 'P': case '-': case 'o': case '\xe2':
            break;
        default:
            // Only a pytest line can still pass: it holds "::".
            return t.find("::") != std::string_view::npos && is_pytest_pass(t);
    }
    // Summary lines carry the totals, so they are ruled out before the passing shapes are tried.
    if (starts_with_any(t, {"test result:", "Test Suites:", "Tests:", "Test Files ", "Ran ", "===="})) return false;
    if ((t.starts_with("test ") || t.starts_with("test_")) && (t.ends_with(" ... ok") || t.ends_with(" ... ignored")))
        return true;
    if (starts_with_any(t, {"PASS [", "--- PASS:", "PASS\t", "PASS ", "ok\t", "ok  \t", "\u2713 ", "\u2714 "}))
        return true;
    if (t.starts_with("ok") && RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), tap_ok_pattern())) return true;
    return t.find("::") != std::string_view::npos && is_pytest_pass(t);
}

}  // namespace

bool is_passing_test_line(std::string_view line) {
    Plain p(line);
    std::string_view t = utf8::trim(p.view);
    // The failure test is the costly one: only lines of a passing shape need it.
    return !t.empty() && looks_passing(t) && !is_plain_failure_line(t);
}

PruneStats prune_output(std::string_view input, const PruneOptions& options) {
    PruneStats stats;
    if (input.empty()) return stats;
    // Counted on the raw input, so lines lost during cleaning also show up in lines_pruned.
    stats.input_lines = count_lines(input);
    stats.input_bytes = input.size();
    stats.estimated_tokens_before = tokens_for(input.size());

    // With keep_ansi the codes stay in the text, and the classifiers strip them from their own
    // copy of a line, so coloured lines are still recognised.
    std::string text = options.keep_ansi ? std::string(input) : strip_ansi(input);
    text = collapse_carriage_returns(text);
    if (options.redact) {
        auto r = quillstrip::redact_text(text);
        text = std::move(r.text);
        stats.secrets_redacted = r.count;
    }
    auto noise = quillstrip::prune_goroutine_noise(text);
    text = std::string();
    stats.framework_frames_dropped = noise.removed;
    stats.framework_summary = quillstrip::format_prune_stats(noise);
    const auto lines = split_lines(noise.text);

    // Marker lines live here; the passes hold views into it (a deque never
    // moves what it already holds).
    std::deque<std::string> markers;
    auto marker = [&](std::string m) -> std::string_view { return markers.emplace_back(std::move(m)); };

    // Pass one: Go's RUN/PASS pairs and runs of build progress.
    std::vector<std::string_view> first;
    first.reserve(lines.size());
    auto starts_plain = [](std::string_view l, std::string_view prefix) {
        if (!has_esc(l)) return utf8::trim_start(l).starts_with(prefix);
        Plain p(l);
        return utf8::trim_start(p.view).starts_with(prefix);
    };
    for (size_t i = 0; i < lines.size();) {
        // The two lines must be adjacent; a RUN line followed by log output stays. The counter
        // counts lines: four pairs in a row add 4 here for the RUN lines and 4 more in pass two,
        // when the PASS lines are folded.
        if (i + 1 < lines.size() && starts_plain(lines[i], "=== RUN ") && starts_plain(lines[i + 1], "--- PASS:")) {
            first.push_back(lines[i + 1]);
            ++stats.passing_tests_collapsed;
            i += 2;
            continue;
        }
        if (is_build_noise_line(lines[i])) {
            size_t j = i + 1;
            while (j < lines.size() && is_build_noise_line(lines[j])) ++j;
            size_t run = j - i;
            // Runs of one or two lines are copied unchanged, since a marker takes up a line
            // itself.
            if (run >= 3) {
                first.push_back(marker(fmt::format("[pruned {} build/compile progress lines]", run)));
                stats.build_lines_collapsed += run;
            } else {
                for (size_t k = i; k < j; ++k) first.push_back(lines[k]);
            }
            i = j;
            continue;
        }
        first.push_back(lines[i]);
        ++i;
    }

    // Pass two: runs of passing tests.
    std::vector<std::string_view> second;
    second.reserve(first.size());
    std::vector<bool> passing(first.size());
    // Stored up front because the line that ends a run is looked at again at the top of the loop.
    for (size_t i = 0; i < first.size(); ++i) passing[i] = is_passing_test_line(first[i]);
    for (size_t i = 0; i < first.size();) {
        if (!passing[i]) {
            second.push_back(first[i++]);
            continue;
        }
        size_t j = i + 1;
        while (j < first.size() && passing[j]) ++j;
        size_t run = j - i;
        // Up to three passing lines in a row are kept, while five become a single marker. A blank
        // line also ends a run.
        if (run >= 4) {
            second.push_back(marker(fmt::format("[...{} passing test lines omitted...]", run)));
            stats.passing_tests_collapsed += run;
        } else {
            for (size_t k = i; k < j; ++k) second.push_back(first[k]);
        }
        i = j;
    }
    first = {};

    // Pass three: blank runs and repeated lines.
    std::vector<std::string_view> third;
    third.reserve(second.size());
    for (size_t i = 0; i < second.size();) {
        if (is_blank(second[i])) {
            while (i < second.size() && is_blank(second[i])) ++i;
            // Skipped while nothing has been written, which drops leading blank lines; the loop
            // after this pass drops the trailing ones.
            if (!third.empty()) third.push_back(std::string_view());
            continue;
        }
        // Lines are compared byte for byte, so a changing timestamp breaks a run. Five equal lines
        // become the line and `[...repeated 4 more times...]`; two stay, as folding them would
        // save nothing.
        size_t j = i + 1;
        while (j < second.size() && second[j] == second[i]) ++j;
        size_t run = j - i;
        if (run >= 3) {
            third.push_back(second[i]);
            third.push_back(marker(fmt::format("[...repeated {} more times...]", run - 1)));
            stats.duplicate_lines_collapsed += run - 1;
        } else {
            for (size_t k = i; k < j; ++k) third.push_back(second[k]);
        }
        i = j;
    }
    while (!third.empty() && is_blank(third.back())) third.pop_back();
    second = {};

    std::vector<std::string_view> out;
    out.reserve(third.size() + 1);
    // Added before the cap, so this note counts towards max_lines.
    if (stats.framework_frames_dropped != 0)
        out.push_back(marker(fmt::format("[brenwick prune: dropped {}]", stats.framework_summary)));
    out.insert(out.end(), third.begin(), third.end());
    third = {};
    out = cap_lines(std::move(out), options.max_lines, markers);

    // The exact final size, line lengths plus one newline between neighbours, so the join needs
    // only one allocation.
    size_t total = out.empty() ? 0 : out.size() - 1;
    for (const auto& l : out) total += l.size();
    stats.pruned_output.reserve(total);
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) stats.pruned_output.push_back('\n');
        stats.pruned_output += out[i];
    }
    stats.output_lines = out.size();
    finish_output_counts(stats);
    return stats;
}

// Needs the input counts, output_lines and pruned_output to be set already. Call it again after
// changing the output, as run_prune_command does for its truncation note.
void finish_output_counts(PruneStats& stats) {
    // Markers can leave more lines than came in; the check stops the unsigned difference from
    // wrapping.
    stats.lines_pruned = stats.input_lines > stats.output_lines ? stats.input_lines - stats.output_lines : 0;
    stats.output_bytes = stats.pruned_output.size();
    stats.estimated_tokens_after = tokens_for(stats.output_bytes);
    // Avoids dividing by zero.
    if (stats.input_bytes == 0) {
        stats.reduction_pct = 0.0;
        return;
    }
    uint64_t saved = stats.input_bytes > stats.output_bytes ? stats.input_bytes - stats.output_bytes : 0;
    double pct = static_cast<double>(saved) / static_cast<double>(stats.input_bytes) * 100.0;
    // Scaling by 10 around the rounding keeps one decimal: 2000 of 3000 bytes saved is 66.67
    // percent, stored as 66.7.
    stats.reduction_pct = std::round(pct * 10.0) / 10.0;
}

}  // namespace brenwick::prune
