#pragma once
// The .gitignore matcher of the whole-workspace scans (watch mode, blast
// radius): the root .gitignore's rules plus a fixed list of dependency,
// build and tool folders that are always left out. Only the root file is read.
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace brenwick::workspace {

// Whole path components that are always ignored (exact, case-sensitive),
// wherever they occur in a path.
extern const std::array<std::string_view, 29> kGitignoreBuiltinNames;

struct GitignoreRule {
    std::shared_ptr<const re2::RE2> expression;  // carries its own anchors; case-sensitive
    bool negated = false;                        // "!": a match un-ignores
    bool dir_only = false;                       // trailing "/": folders only
};

// The rules in file order. Immutable after loading; share freely.
struct GitignoreMatcher {
    std::vector<GitignoreRule> rules;
};

struct GitignorePattern {
    std::string expression;
    bool dir_only = false;
};

// Reads <root>/.gitignore; a missing, unreadable or non-UTF-8 file gives no
// rules, and a line whose expression does not compile is dropped.
GitignoreMatcher load_gitignore_rules(const std::filesystem::path& root);

// Compiles .gitignore text (the loader's work without the file).
GitignoreMatcher parse_gitignore_text(std::string_view content);

// The expression of one pattern (the line after "!" and trimming).
GitignorePattern gitignore_rule_regex(std::string_view pattern);

// True when `relative` (either separator; a leading "/" is ignored) is to be
// left out: one of its components is a built-in name, one of its parent
// folders is ignored, or the last rule matching the path itself ignores it.
// `is_folder` says whether it names a folder; folder-only rules apply to
// folders alone. Agrees with `git check-ignore` on the patterns this matcher
// reads the way git does (all but bracket classes and backslash escapes).
bool is_gitignored(const GitignoreMatcher& matcher, std::string_view relative, bool is_folder);

}  // namespace brenwick::workspace
