/*
 * Supplies the C and C++ extractor: substring markers decide whether a text is worth scanning,
 * then one pattern captures the path and line, as in ` src/a.cpp:42`.
 */
#include "pattern_extractor.hpp"

namespace brenwick::quillstrip {

std::unique_ptr<TraceExtractor> make_cpp_extractor() {
    detail::ExtractorSpec spec;
    spec.detect = [](std::string_view t) {
        using detail::contains_any;
        return contains_any(t, {"AddressSanitizer", "Segmentation fault", "core dumped", ".cpp:", ".cc:", ".cxx:"});
    };
    spec.pattern = R"re((?:at\s+|\s+)([a-zA-Z0-9_\-/\.]+\.(?:cpp|cc|cxx|c|hpp|h)):(\d+))re";

    return std::make_unique<detail::PatternExtractor>(std::move(spec));
}

}  // namespace brenwick::quillstrip
