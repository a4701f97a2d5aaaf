/*
 * Builds the Rust extractor, for which either marker is enough to detect a trace.
 */
#include "pattern_extractor.hpp"

namespace brenwick::quillstrip {

std::unique_ptr<TraceExtractor> make_rust_extractor() {
    detail::ExtractorSpec spec;
    spec.detect = [](std::string_view t) {
        using detail::contains_any;
        return contains_any(t, {"panicked at", ".rs:"});
    };
    spec.pattern = R"re(([a-zA-Z0-9_/\.\-]+\.rs):(\d+))re";

    return std::make_unique<detail::PatternExtractor>(std::move(spec));
}

}  // namespace brenwick::quillstrip
