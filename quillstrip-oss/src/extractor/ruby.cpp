/*
 * Builds the Ruby extractor, whose detection needs .rb: together with a second marker.
 */
#include "pattern_extractor.hpp"

namespace brenwick::quillstrip {

std::unique_ptr<TraceExtractor> make_ruby_extractor() {
    detail::ExtractorSpec spec;
    spec.detect = [](std::string_view t) {
        using detail::contains_any;
        return contains_any(t, {".rb:"}) && contains_any(t, {"gems/", "Error", "Exception", ":in '", ":in `"});
    };
    spec.pattern = R"re((?:^|\s+|\()([a-zA-Z0-9_\-/\.]+\.rb):(\d+)(?::in|:|\)))re";

    return std::make_unique<detail::PatternExtractor>(std::move(spec));
}

}  // namespace brenwick::quillstrip
