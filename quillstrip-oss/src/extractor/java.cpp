/*
 * Supplies the Java and Kotlin extractor, which also captures the method of a frame, so that it
 * can be compared with a list of framework packages.
 */
#include "pattern_extractor.hpp"

namespace brenwick::quillstrip {

std::unique_ptr<TraceExtractor> make_java_extractor() {
    detail::ExtractorSpec spec;
    spec.detect = [](std::string_view t) {
        using detail::contains_any;
        return contains_any(t, {"Exception", "Caused by:", "\tat "});
    };
    spec.pattern = R"re((?:at\s+([a-zA-Z0-9_\-/\.$]+)\s*)?\(([a-zA-Z0-9_\-/\.]+\.(?:java|kt)):(\d+)\))re";
    // `at com.app.Main.run(Main.java:42)` gives group 1 `com.app.Main.run`, group 2 `Main.java`
    // and group 3 `42`; group 1 stays empty for a bare `(Main.java:42)`.
    spec.file_group = 2;
    spec.line_group = 3;
    spec.method_group = 1;
    // Frames inside these packages are framework plumbing, not the user's code.
    spec.framework_prefixes = {"org.springframework.", "org.apache.", "org.hibernate.", "org.eclipse.jetty.",
                               "jakarta.", "javax.", "io.netty.", "io.undertow.", "com.zaxxer.hikari.",
                               "java.base/", "java.lang.reflect.", "jdk.internal.", "sun.reflect.", "sun.misc.",
                               "kotlinx.coroutines.", "org.junit.", "org.testng.", "org.mockito."};
    return std::make_unique<detail::PatternExtractor>(std::move(spec));
}

}  // namespace brenwick::quillstrip
