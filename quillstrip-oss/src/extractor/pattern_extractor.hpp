#pragma once
// The shared shape of a language extractor: substring markers decide
// detection, one RE2 pattern (compiled on first use) finds locations.
#include <re2/re2.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quillstrip/extractor.hpp"

namespace brenwick::quillstrip::detail {

// RE2's \d and \s are ASCII; the trace patterns use them in their Unicode
// meaning, so they are written out before compiling.
std::string unicode_classes(std::string_view pattern);

// True when any of `markers` occurs in `text`.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers);

struct ExtractorSpec {
    std::function<bool(std::string_view)> detect;
    std::string pattern;  // before `unicode_classes`
    int file_group = 1;
    int line_group = 2;
    // Second alternative of the pattern (Python), used when the first did not take part.
    int alt_file_group = 0;
    int alt_line_group = 0;
    // Java: a frame whose method capture starts with one of these is dropped.
    int method_group = 0;
    std::vector<std::string_view> framework_prefixes;
};

class PatternExtractor final : public TraceExtractor {
public:
    explicit PatternExtractor(ExtractorSpec spec) : spec_(std::move(spec)) {}
    bool detect_trace(std::string_view text) const override { return spec_.detect(text); }
    std::vector<TraceLocation> extract_locations(std::string_view text) const override;

private:
    const RE2& pattern() const;
    ExtractorSpec spec_;
    mutable std::once_flag once_;
    mutable std::unique_ptr<RE2> re_;
};

}  // namespace brenwick::quillstrip::detail
