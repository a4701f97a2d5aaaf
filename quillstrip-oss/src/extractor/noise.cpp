/*
 * Recognises stack-trace lines that come from libraries and runtimes, labels the group a line
 * belongs to, and removes such lines from a text while counting them per group. A line is tested
 * by is_noise_line first, and category_for then picks its label through a chain of checks in which
 * the first hit wins. prune_goroutine_noise applies this line by line and adds one piece of state,
 * whether it is inside an idle goroutine's block, so that such a block is dropped with its header.
 */
#include <fmt/format.h>

#include <array>

#include "lowercase.hpp"
#include "quillstrip/extractor.hpp"
#include "util/utf8.hpp"

namespace brenwick::quillstrip {

namespace detail {

// Pure ASCII text takes a plain byte loop, and one byte of 0x80 or above sends the whole text to
// the Unicode routine. The byte is read as unsigned because a signed char never reaches 0x80.
std::string lower_text(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return utf8::to_lower(text);
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Lets one lowercase needle with forward slashes match both path styles: C:\App\Node_Modules\x
// becomes c:/app/node_modules/x.
std::string lower_with_slashes(std::string_view text) {
    std::string out = lower_text(text);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

std::span<const std::string_view> idle_goroutine_states() {
    static constexpr std::array<std::string_view, 6> kIdle = {"[force gc (idle)]", "[GC sweep wait]",
                                                              "[GC scavenge wait]", "[finalizer wait]",
                                                              "[scavenge wait]",    "[select (no cases)]"};
    return kIdle;
}

bool has_idle_goroutine_state(std::string_view text) {
    // Each listed state begins with a bracket, so a text without one cannot match; a state added
    // without a bracket could be hidden by this early return.
    if (text.find('[') == std::string_view::npos) return false;
    // The brackets are part of the needle, so "goroutine 3 [finalizer wait]:" matches and
    // "goroutine 18 [select]:" does not.
    for (auto s : idle_goroutine_states())
        if (text.find(s) != std::string_view::npos) return true;
    return false;
}

}  // namespace detail

namespace {

using namespace std::string_view_literals;

bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// The text after the first occurrence of `marker`, split at '/'.
std::vector<std::string_view> pieces_after(std::string_view n, std::string_view marker) {
    std::vector<std::string_view> out;
    size_t p = n.find(marker);
    if (p == std::string_view::npos) return out;
    std::string_view rest = n.substr(p + marker.size());
    // The rest after the last slash is pushed too, so a found marker gives at least one piece,
    // possibly empty, and callers may read element 0 once has() succeeded. The pieces are views
    // into n and must not outlive it.
    while (true) {
        size_t slash = rest.find('/');
        out.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

std::string_view up_to_dash(std::string_view s) { return s.substr(0, s.find('-')); }

std::string category_for(std::string_view line, std::span<const std::string> custom) {
    if (!custom.empty()) {
        std::string lower = detail::lower_text(line);
        // An empty pattern is skipped because it would be found in every line. The label keeps the
        // pattern's own spelling, though the comparison is in lower case.
        for (const auto& pattern : custom)
            if (!pattern.empty() && has(lower, detail::lower_text(pattern))) return "custom:" + pattern;
    }
    // Needles searched in this lowered copy must be lowercase with forward slashes, while the
    // prefixes tested on u are case-sensitive.
    const std::string n = detail::lower_with_slashes(line);
    const std::string_view u = utf8::trim_start(line);
    if (has(n, "node_modules/")) {
        auto p = pieces_after(n, "node_modules/");
        std::string cat = "node_modules/" + std::string(p[0]);
        // A scoped package needs two pieces to be named: node_modules/@babel/core/x.js counts
        // under node_modules/@babel/core.
        if (p[0].starts_with('@') && p.size() > 1) cat += "/" + std::string(p[1]);
        return cat;
    }
    // These come before the lib/python test because installed packages can lie below that folder:
    // /usr/lib/python3/dist-packages/yaml/x.py counts as site-packages/yaml, not python:stdlib.
    for (auto marker : {"site-packages/"sv, "dist-packages/"sv}) {
        if (has(n, marker)) {
            std::string_view first = pieces_after(n, marker)[0];
            if (first.ends_with(".py")) first.remove_suffix(3);
            return "site-packages/" + std::string(first);
        }
    }
    if (has(n, "node:internal/") || has(n, "internal/modules")) return "node:internal";
    if (has(n, "<frozen ")) return "python:frozen";
    if (has(n, "asyncio/")) return "python:asyncio";
    if (has(n, "starlette/")) return "site-packages/starlette";
    if (has(n, "uvicorn/")) return "site-packages/uvicorn";
    if (has(n, "gunicorn/")) return "site-packages/gunicorn";
    if (has(n, "lib/python")) return "python:stdlib";
    if (contains_segment(n, "venv") || contains_segment(n, ".venv")) return "python:venv";
    if (u.starts_with("at org.springframework.")) return "org.springframework";
    if (u.starts_with("at org.apache.")) return "org.apache";
    if (u.starts_with("at org.hibernate.")) return "org.hibernate";
    if (u.starts_with("at jakarta.") || u.starts_with("at javax.")) return "java:servlet";
    if (u.starts_with("at io.netty.")) return "io.netty";
    if (u.starts_with("at java.base/")) return "java.base";
    if (u.starts_with("at java.lang.reflect.") || u.starts_with("at jdk.internal.") || u.starts_with("at sun.reflect."))
        return "java:internal";
    if (u.starts_with("at com.zaxxer.hikari.")) return "hikari_cp";
    if (u.starts_with("... ") && u.ends_with("common frames omitted")) return "java:common_omitted";
    if (has(n, "system.private.corelib") || u.starts_with("at System.")) return "dotnet:corelib";
    if (has(n, "microsoft.aspnetcore.")) return "dotnet:aspnetcore";
    if (has(n, "__sanitizer") || has(n, "libasan") || has(n, "__asan")) return "cpp:asan";
    if (has(n, "libc") || has(n, "glibc")) return "cpp:libc";
    if (has(n, "libstdc++")) return "cpp:libstdc++";
    if (has(n, ".cargo/registry/src/")) {
        auto p = pieces_after(n, ".cargo/registry/src/");
        // The second piece holds the crate and its version, below the registry's own folder:
        // index/serde-1.0.190/src gives cargo:serde.
        if (p.size() >= 2) return "cargo:" + std::string(up_to_dash(p[1]));
        return "cargo:registry";
    }
    if (has(n, ".rustup") || has(n, "rustc")) return "rust:std";
    if (has(n, "go/src")) return "go:stdlib";
    if (has(n, "pkg/mod/")) {
        auto p = pieces_after(n, "pkg/mod/");
        if (p.size() >= 2) return "go:" + std::string(p[0]) + "/" + std::string(p[1]);
        return "go:pkg_mod";
    }
    if (u.starts_with("runtime.")) return "go:runtime";
    if (has(n, "gems/")) return "ruby:" + std::string(up_to_dash(pieces_after(n, "gems/")[0]));
    for (auto seg : detail::dependency_segments())
        if (contains_segment(n, seg)) return std::string(seg);
    return "framework_noise";
}

// Keep this in step with the custom check in category_for; a line let in here but missed there
// would get a label unrelated to its pattern.
bool matches_custom(std::string_view line, std::span<const std::string> custom) {
    if (custom.empty()) return false;
    std::string lower = detail::lower_text(line);
    for (const auto& pattern : custom)
        if (!pattern.empty() && has(lower, detail::lower_text(pattern))) return true;
    return false;
}

}  // namespace

bool is_noise_line(std::string_view line, std::span<const std::string> custom) {
    return is_dependency_path(line) || matches_custom(line, custom);
}

std::optional<std::string> categorize_noise_line(std::string_view line, std::span<const std::string> custom) {
    if (!is_noise_line(line, custom)) return std::nullopt;
    return category_for(line, custom);
}

PruneResult prune_goroutine_noise(std::string_view text, std::span<const std::string> custom) {
    PruneResult result;
    bool idle_block = false;
    bool first_kept = true;
    auto keep = [&](std::string_view line) {
        // A flag is used rather than a test for empty text because the first kept line may itself
        // be empty and still needs a separator after it.
        if (!first_kept) result.text.push_back('\n');
        result.text.append(line);
        first_kept = false;
    };
    auto drop = [&](std::string category) {
        ++result.removed;
        ++result.categories[std::move(category)];
    };
    result.text.reserve(text.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        // A carriage return is dropped only as part of a line ending. With no noise in it,
        // a\r\nb\n comes out as a\nb, also without the final newline.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        start = nl == std::string_view::npos ? text.size() : nl + 1;

        std::string_view t = utf8::trim(line);
        if (t.size() >= 10 && t.starts_with("goroutine ") && detail::has_idle_goroutine_state(t)) {
            drop("go:idle_goroutines");
            idle_block = true;
            continue;
        }
        bool header = t.size() >= 10 && t.starts_with("goroutine ");
        // An idle block ends at a truly empty line or at the next goroutine header; a line of
        // spaces is still dropped with the block. The line that ends it goes through the ordinary
        // noise test below.
        if (!header && idle_block && !line.empty()) {
            drop("go:idle_goroutines");
            continue;
        }
        idle_block = false;
        // The needle prefilter inside runs on this line only, so the whole
        // text is still scanned once.
        if (auto category = categorize_noise_line(line, custom))
            drop(std::move(*category));
        else
            keep(line);
    }
    return result;
}

std::string prune_goroutine_text(std::string_view text) { return prune_goroutine_noise(text).text; }

std::string format_prune_stats(const PruneResult& result) {
    if (result.removed == 0) return "0 frames (lossless)";
    // Builds, for example, "3 frames (go:runtime: 2, go:stdlib: 1)".
    std::string out = fmt::format("{} frames (", result.removed);
    bool first = true;
    for (const auto& [name, count] : result.categories) {
        if (!first) out += ", ";
        out += fmt::format("{}: {}", name, count);
        first = false;
    }
    out += ")";
    return out;
}

}  // namespace brenwick::quillstrip
