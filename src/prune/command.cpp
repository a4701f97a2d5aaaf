/*
 * Runs the prune command: reads standard input, has it pruned, and writes the result to standard
 * output as text or JSON. At most kMaxPruneInput bytes are kept while the rest is drained, and a
 * cut input gets a note after pruning. The optional one-line summary goes to standard error, so a
 * pipe on standard output carries only the result. Read and write failures return to the caller as
 * a status.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "prune/prune.hpp"
#include "util/utf8.hpp"

namespace brenwick::prune {
namespace {

constexpr int kStdin = 0, kStdout = 1, kStderr = 2;

struct Input {
    std::string bytes;
    bool truncated = false;
};

// Reads standard input to its end. What lies past the cap is read and
// dropped: a producer writing into a pipe nobody drains would die of SIGPIPE
// or hang.
Result<Input> read_all_stdin() {
    Input in;
    std::string scratch;
    while (true) {
        // Bytes go to the result until the cap is reached, then to the scratch buffer. The room
        // asked for shrinks near the cap so that the kept part doesn't run past it.
        std::string& into = in.bytes.size() < kMaxPruneInput ? in.bytes : scratch;
        size_t room = in.bytes.size() < kMaxPruneInput ? static_cast<size_t>(kMaxPruneInput - in.bytes.size()) : 1u << 16;
        BW_ASSIGN_OR_RETURN(auto r, platform::read_some(kStdin, into, std::min<size_t>(room, 1u << 20)));
        // Set only when bytes really arrived past the cap, so input of exactly kMaxPruneInput
        // bytes isn't marked. Clearing each time keeps the drain from growing memory.
        if (&into == &scratch && !scratch.empty()) {
            in.truncated = true;
            scratch.clear();
        }
        if (r.eof) break;
    }
    return in;
}

// True when everything was written; false when the reader went away.
Result<bool> write_fully(int fd, std::string_view data) {
    BW_ASSIGN_OR_RETURN(auto r, platform::write_all(fd, data));
    return !r.eof;
}

}  // namespace

std::string format_prune_summary(const PruneStats& s) {
    // Markers can make the output larger than the input; the unsigned difference would then wrap
    // to a huge number, so it is held at 0.
    uint64_t saved =
        s.estimated_tokens_before > s.estimated_tokens_after ? s.estimated_tokens_before - s.estimated_tokens_after : 0;
    std::string out = fmt::format("[brenwick prune: {} -> {} lines \u00b7 -{:.1f}% \u00b7 ~{} tokens saved", s.input_lines,
                                  s.output_lines, s.reduction_pct, saved);
    if (s.framework_frames_dropped != 0) out += fmt::format(" \u00b7 {} fw frames dropped", s.framework_frames_dropped);
    if (s.secrets_redacted != 0) out += fmt::format(" \u00b7 {} secret(s) redacted", s.secrets_redacted);
    out += "]";
    return out;
}

std::string prune_stats_json(const PruneStats& s) {
    nlohmann::ordered_json j;
    j["pruned_output"] = s.pruned_output;
    j["input_lines"] = s.input_lines;
    j["output_lines"] = s.output_lines;
    j["lines_pruned"] = s.lines_pruned;
    j["framework_frames_dropped"] = s.framework_frames_dropped;
    j["framework_summary"] = s.framework_summary;
    j["build_lines_collapsed"] = s.build_lines_collapsed;
    j["passing_tests_collapsed"] = s.passing_tests_collapsed;
    j["duplicate_lines_collapsed"] = s.duplicate_lines_collapsed;
    j["secrets_redacted"] = s.secrets_redacted;
    j["input_bytes"] = s.input_bytes;
    j["output_bytes"] = s.output_bytes;
    j["estimated_tokens_before"] = s.estimated_tokens_before;
    j["estimated_tokens_after"] = s.estimated_tokens_after;
    j["reduction_pct"] = s.reduction_pct;
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status run_prune_command(const PruneOptions& options, bool stats, bool json) {
    if (platform::stdin_is_tty()) {
        BW_TRY(write_fully(kStderr,
                           "Usage: <command> 2>&1 | brenwick prune [--max-lines 150] [--stats] [--json]\n"
                           "Example: cargo test 2>&1 | brenwick prune\n"));
        return {};
    }
    BW_ASSIGN_OR_RETURN(auto input, read_all_stdin());
    PruneStats result = prune_output(utf8::lossy(input.bytes), options);
    input.bytes = std::string();
    // The note is added after pruning so the line cap can't remove it, which means the output may
    // hold one line more than max_lines. The counts must then be refreshed, since prune_output
    // computed them without the note.
    if (input.truncated) {
        if (!result.pruned_output.empty()) result.pruned_output += '\n';
        result.pruned_output +=
            fmt::format("[brenwick prune: input truncated after {} bytes; the rest was read and dropped]", kMaxPruneInput);
        ++result.output_lines;
        finish_output_counts(result);
    }
    std::string out;
    if (json)
        out = prune_stats_json(result) + "\n";
    else if (!result.pruned_output.empty())
        out = result.pruned_output + "\n";
    BW_ASSIGN_OR_RETURN(bool written, write_fully(kStdout, out));
    // A reader that went away early is the user's choice (`| head`), not an error.
    if (!written) return {};
    // The JSON object already holds these numbers, so the summary is left out there.
    if (stats && !json) BW_TRY(write_fully(kStderr, format_prune_summary(result) + "\n"));
    return {};
}

}  // namespace brenwick::prune
