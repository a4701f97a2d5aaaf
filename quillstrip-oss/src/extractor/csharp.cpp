#include "pattern_extractor.hpp"

namespace brenwick::quillstrip {

std::unique_ptr<TraceExtractor> make_csharp_extractor() {
    detail::ExtractorSpec spec;
    spec.detect = [](std::string_view t) {
        using detail::contains_any;
        return contains_any(t, {".cs:line "}) ||
               (contains_any(t, {"Exception:"}) && contains_any(t, {" in "}) && contains_any(t, {".cs"}));
    };
    spec.pattern = R"re((?:in\s+|\s+)([a-zA-Z0-9_\-/\.\\:]+\.cs):line\s+(\d+))re";

    return std::make_unique<detail::PatternExtractor>(std::move(spec));
}

}  // namespace brenwick::quillstrip
