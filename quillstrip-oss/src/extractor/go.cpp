#include "pattern_extractor.hpp"

namespace brenwick::quillstrip {

std::unique_ptr<TraceExtractor> make_go_extractor() {
    detail::ExtractorSpec spec;
    spec.detect = [](std::string_view t) {
        using detail::contains_any;
        return contains_any(t, {"panic:", "goroutine ", ".go:"});
    };
    spec.pattern = R"re(([a-zA-Z0-9_\-/\.]+\.go):(\d+))re";

    return std::make_unique<detail::PatternExtractor>(std::move(spec));
}

}  // namespace brenwick::quillstrip
