/*
 * Builds the PHP extractor by handing its markers and pattern to PatternExtractor.
 */
#include "pattern_extractor.hpp"

namespace brenwick::quillstrip {

std::unique_ptr<TraceExtractor> make_php_extractor() {
    detail::ExtractorSpec spec;
    spec.detect = [](std::string_view t) {
        using detail::contains_any;
        return contains_any(t, {"Fatal error:", "Uncaught "}) ||
               (contains_any(t, {"Stack trace:"}) && contains_any(t, {".php"}));
    };
    spec.pattern = R"re((?:in\s+|\s+)([a-zA-Z0-9_\-/\.]+\.php)(?::|\()(\d+))re";

    return std::make_unique<detail::PatternExtractor>(std::move(spec));
}

}  // namespace brenwick::quillstrip
