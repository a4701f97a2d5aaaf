/*
 * Checks a script against its file and network permissions, runs it in process and turns the
 * result into an outcome record. The source is normalised first, then scanned on a copy with
 * strings and comments blanked; a violation ends the run before an interpreter is created.
 * Otherwise execute_lines runs the lines, and its error or returned value decides the exit code,
 * while the collected output becomes stdout. The scan and the interpreter must get the same
 * adjusted limits, since the evaluator repeats the call check as it runs.
 */
#include "selkra/embedded_run.hpp"

#include "selkra/embedded.hpp"
#include "selkra/offline.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::selkra {
namespace {

// The text with string literals (quotes, contents and escapes) and comments
// blanked out; line feeds stay so lines keep their numbers.
std::string mask_strings_and_comments(std::string_view n) {
    std::string out(n);
    enum class State { Code, Single, Double, Comment } state = State::Code;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        switch (state) {
            case State::Comment:
                if (c == '\n') state = State::Code;
                else out[i] = ' ';
                break;
            case State::Single:
            case State::Double:
                // A line feed does not close the string, so a literal left open keeps blanking the
                // following lines until its quote appears.
                if (c == '\n') break;
                if (c == '\\' && i + 1 < out.size()) {
                    out[i] = ' ';
                    // An escaped line feed is kept, because blanking it would join two lines.
                    if (out[i + 1] != '\n') out[i + 1] = ' ';
                    ++i;
                    break;
                }
                if ((state == State::Single && c == '\'') || (state == State::Double && c == '"')) state = State::Code;
                out[i] = ' ';
                break;
            case State::Code:
                if (c == '\'' || c == '"') {
                    state = c == '\'' ? State::Single : State::Double;
                    out[i] = ' ';
                } else if (c == '#' || (c == '/' && i + 1 < out.size() && out[i + 1] == '/')) {
                    state = State::Comment;
                    out[i] = ' ';
                }
                break;
        }
    }
    return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> scan_script_policy(std::string_view normalized, const VmRunLimits& limits) {
    if (limits.allow_fs && limits.allow_net) return std::nullopt;
    const std::string masked = mask_strings_and_comments(normalized);
    for (std::string_view line : text::split_lines(masked)) {
        const std::string_view t = utf8::trim(line);
        // Imports are matched line by line, so "use " counts only at the start of a trimmed line.
        if (!t.starts_with("use ")) continue;
        if (auto v = module_import_violation(use_statement_segment(t.substr(4)), limits.allow_fs, limits.allow_net))
            return v;
    }
    const std::string_view m = masked;
    for (std::size_t i = 0; i < m.size();) {
        if (!is_ascii_letter(m[i]) && m[i] != '_') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < m.size() && (is_ascii_letter(m[i]) || is_ascii_digit(m[i]) || m[i] == '_')) ++i;
        const std::string_view name = m.substr(start, i - start);
        std::size_t j = i;
        while (j < m.size() && (m[j] == ' ' || m[j] == '\t' || m[j] == '\r' || m[j] == '\n' || m[j] == '\f')) ++j;
        // A name followed by "(" counts as a call even with spaces or line breaks between them.
        // Whatever stands before the name is ignored.
        if (j < m.size() && m[j] == '(')
            if (auto v = call_violation(name, limits.allow_fs, limits.allow_net)) return v;
    }
    return std::nullopt;
}

VmRunOutcome run_embedded_vm_script(std::string_view script, const VmRunLimits& given, std::stop_token stop,
                                    RunWatch::Clock clock) {
    const auto start = std::chrono::steady_clock::now();
    const VmRunLimits limits = network_policy_limits(given);
    const std::string normalized = normalize_script_source(script);
    // Both exits pass through here. The clock started before normalising, so the reported time
    // includes the scan.
    auto finish = [&](VmRunOutcome o) {
        o.engine = kEngineEmbedded;
        o.elapsed_ms = elapsed_ms_since(start);
        return o;
    };
    if (auto violation = scan_script_policy(normalized, limits))
        return finish(refused_outcome(kEngineEmbedded, std::move(*violation)));

    const Lines lines = split_script_lines(normalized);
    EmbeddedInterpreter interp(limits.max_instr, limits.allow_fs, limits.allow_net);
    interp.watch.emplace(limits, std::move(stop), std::move(clock));
    auto ran = execute_lines(interp, lines, lines.size(), 0, lines.size());

    VmRunOutcome out;
    // Output is collected before the result is examined, so a failed script still shows what it
    // printed.
    out.stdout_text = text::join(interp.output, "\n");
    if (!ran) {
        out.stderr_text = ran.error().message();
        out.exit_code = 1;
        // Only the boolean false fails the run; returning 0, null or an empty string succeeds.
        out.success = false;
    } else if (*ran && std::holds_alternative<bool>(**ran) && !std::get<bool>(**ran)) {
        out.stderr_text = "Selkra script returned false";
        out.exit_code = 1;
        out.success = false;
    } else {
        out.exit_code = 0;
        out.success = true;
    }
    return finish(std::move(out));
}

}  // namespace brenwick::selkra
