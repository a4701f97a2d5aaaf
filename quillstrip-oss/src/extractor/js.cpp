#include "pattern_extractor.hpp"

namespace brenwick::quillstrip {

std::unique_ptr<TraceExtractor> make_js_extractor() {
    detail::ExtractorSpec spec;
    spec.detect = [](std::string_view t) {
        using detail::contains_any;
        return contains_any(t, {"Error:", "TypeError:", "ReferenceError:", "SyntaxError:", "UnhandledPromiseRejection"}) &&
               contains_any(t, {"at ", ".js:", ".ts:", ".tsx:", ".jsx:"});
    };
    spec.pattern = R"re((?:\(|at\s+)(?:file://|webpack:///)?([a-zA-Z0-9_@\-/\.]+\.(?:m?js|cjs|ts|tsx|jsx|mts|cts)):(\d+))re";

    return std::make_unique<detail::PatternExtractor>(std::move(spec));
}

}  // namespace brenwick::quillstrip
