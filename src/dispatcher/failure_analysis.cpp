/*
 * Adapts the results of three lower-level modules to the plain structs that the tools module
 * declares. Each field of the table gets a captureless lambda that makes one call and moves or
 * copies the outcome into the matching tools type. The table is built on the first call of the
 * accessor and then shared by reference.
 */
#include "dispatcher/failure_analysis.hpp"

#include "ast_parser/text_search.hpp"
#include "kernel/failure_frames.hpp"
#include "quillstrip/extractor.hpp"

namespace brenwick::dispatcher {
namespace {

tools::FailureAnalysis make_analysis() {
    tools::FailureAnalysis a;
    a.prune_noise = [](std::string_view text) {
        quillstrip::PruneResult r = quillstrip::prune_goroutine_noise(text);
        return tools::PruneOutcome{std::move(r.text), r.removed};
    };
    a.trace_locations = [](std::string_view text, std::size_t radius,
                           const std::optional<std::filesystem::path>& root) {
        quillstrip::TraceReport r = quillstrip::extract_trace_locations(text, radius, root);
        return tools::TraceLocations{std::move(r.text), std::move(r.files)};
    };
    a.failure_frame = [](std::string_view text,
                         const std::filesystem::path& root) -> std::optional<tools::FailureFrame> {
        // The kernel takes the root first and the text second, the reverse of this callback's own
        // parameters.
        auto frame = kernel::extract_failure_frames(root, text);
        if (!frame) return std::nullopt;
        return tools::FailureFrame{frame->path.string(), frame->line, frame->symbol};
    };
    a.find_definitions = [](const std::filesystem::path& root, const std::string& path, std::uint64_t line,
                            const std::string& name) {
        std::vector<tools::DefinitionHit> hits;
        for (auto& h : ast::find_definition_by_text(root, path, line, name))
            hits.push_back(tools::DefinitionHit{std::move(h.symbol), std::move(h.file), h.line});
        return hits;
    };
    return a;
}

}  // namespace

const tools::FailureAnalysis& command_failure_analysis() {
    // A function-local static is initialised once even when threads race to the first call, and
    // the reference stays valid until static destruction at exit.
    static const tools::FailureAnalysis analysis = make_analysis();
    return analysis;
}

}  // namespace brenwick::dispatcher
