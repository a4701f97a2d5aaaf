/*
 * Builds the Python extractor from detection markers and a two-branch pattern.
 */
#include "pattern_extractor.hpp"

namespace brenwick::quillstrip {

std::unique_ptr<TraceExtractor> make_python_extractor() {
    detail::ExtractorSpec spec;
    spec.detect = [](std::string_view t) {
        using detail::contains_any;
        return contains_any(t, {"Traceback (most recent call last):", ".py:", ".pyi:", ".pyx:", "File \"", ".py\", line "});
    };
    spec.pattern = R"re((?:File\s+"([^"]+\.(?:py|pyi|pyx))",\s+line\s+(\d+)|(?:^|\s+|at\s+)([a-zA-Z0-9_\-/\.]+\.(?:py|pyi|pyx)):(\d+)))re";
    spec.alt_file_group = 3;
    spec.alt_line_group = 4;
    return std::make_unique<detail::PatternExtractor>(std::move(spec));
}

}  // namespace brenwick::quillstrip
