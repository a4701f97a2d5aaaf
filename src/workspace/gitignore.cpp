/*
 * Turns .gitignore text into compiled expressions and tests workspace paths against them. Loading
 * reads the root file, splits it into lines, translates each pattern to RE2 syntax and keeps the
 * rules in file order, because the last match decides. A path is then tested in three stages:
 * built-in names, its parent folders from the top down, and at last the path itself.
 */
#include "workspace/gitignore.hpp"

#include <sys/stat.h>

#include <re2/re2.h>

#include <algorithm>

#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace brenwick::workspace {

// The array size must equal the number of names. A spare slot would hold an empty name, which
// matches the empty component in "a//b" or "src/".
const std::array<std::string_view, 29> kGitignoreBuiltinNames = {
    ".git",     "node_modules",   "target",       ".cargo",    "vendor",       "dist",
    "build",    "__pycache__",    ".venv",        "venv",      ".idea",        ".vscode",
    ".next",    ".turbo",         ".gemini",      ".wrangler", ".cursor",      "local-overlays",
    "research", "sec-bench",      "benchmark-history", "reports", "fixtures",  "__fixtures__",
    "brenwick-ide", ".dart_tool", "Pods",         "ephemeral", ".symlinks",
};

GitignorePattern gitignore_rule_regex(std::string_view p) {
    GitignorePattern out;
    // The trailing slash is noted and removed before the anchoring test, so "build/" still matches
    // at any depth.
    out.dir_only = !p.empty() && p.back() == '/';
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    bool anchored = false;
    if (!p.empty() && p.front() == '/') {
        anchored = true;
        p.remove_prefix(1);
    }
    std::string& e = out.expression;
    e = (anchored || p.find('/') != std::string_view::npos) ? "^" : "(?:^|/)";
    for (size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
            if (i + 2 < p.size() && p[i + 2] == '/') {
                e += "(?:.*/)?";
                i += 2;
            } else {
                e += ".*";
                i += 1;
            }
            continue;
        }
        switch (c) {
            case '*': e += "[^/]*"; break;
            case '?': e += "[^/]"; break;
            // Characters special to RE2 but plain in a pattern are escaped, so "." matches only a
            // dot.
            case '$': case '(': case ')': case '+': case '.': case '[':
            case ']': case '^': case '{': case '|': case '}':
                e += '\\';
                e += c;
                break;
            default: e += c;
        }
    }
    // A folder-only rule names the folder itself, never a path below it:
    // what lies below an ignored folder is ignored through the folder (see
    // is_gitignored), so a later negation of a parent cannot reach it.
    e += '$';
    return out;
}

GitignoreMatcher parse_gitignore_text(std::string_view content) {
    GitignoreMatcher m;
    RE2::Options options;
    options.set_log_errors(false);
    size_t pos = 0;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        std::string_view line = nl == std::string_view::npos ? content.substr(pos) : content.substr(pos, nl - pos);
        pos = nl == std::string_view::npos ? content.size() : nl + 1;
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = utf8::trim(line);
        if (line.empty() || line.front() == '#') continue;
        bool negated = false;
        if (line.front() == '!') {
            negated = true;
            line = utf8::trim(line.substr(1));
            // A lone "!" carries no pattern and is dropped.
            if (line.empty()) continue;
        }
        GitignorePattern pattern = gitignore_rule_regex(line);
        auto re = std::make_shared<const RE2>(pattern.expression, options);
        if (!re->ok()) continue;
        m.rules.push_back(GitignoreRule{std::move(re), negated, pattern.dir_only});
    }
    return m;
}

// When this yields no rules, is_gitignored still applies the built-in names, which do not depend
// on the matcher.
GitignoreMatcher load_gitignore_rules(const std::filesystem::path& root) {
    std::filesystem::path file = root / ".gitignore";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    auto content = fs::read_regular_file(file, fs::kSettingsFileCap);
    if (!content || !utf8::is_valid(*content)) return {};
    return parse_gitignore_text(*content);
}

namespace {

bool is_builtin_name(std::string_view component) {
    return std::find(kGitignoreBuiltinNames.begin(), kGitignoreBuiltinNames.end(), component) !=
           kGitignoreBuiltinNames.end();
}

// The verdict of the file's rules on one path: the last rule that matches decides.
bool last_rule_ignores(const GitignoreMatcher& matcher, std::string_view path, bool is_folder) {
    bool ignored = false;
    for (const auto& rule : matcher.rules) {
        if (rule.dir_only && !is_folder) continue;
        // Each match overwrites the verdict. With "*.log" followed by "!keep.log", "keep.log" ends
        // as not ignored; in the opposite order it ends as ignored. A partial match is enough
        // because the expression carries its own anchors.
        if (RE2::PartialMatch(path, *rule.expression)) ignored = !rule.negated;
    }
    return ignored;
}

}  // namespace

bool is_gitignored(const GitignoreMatcher& matcher, std::string_view relative, bool is_folder) {
    std::string t(relative);
    std::replace(t.begin(), t.end(), '\\', '/');
    size_t lead = t.find_first_not_of('/');
    t.erase(0, lead == std::string::npos ? t.size() : lead);

    // Checks whole components, so "a/dist/b.js" is ignored but "a/distance.js" is not. This comes
    // before the file's rules, so no "!" line can bring a built-in name back.
    for (size_t start = 0; start <= t.size();) {
        size_t end = t.find('/', start);
        if (end == std::string::npos) end = t.size();
        if (is_builtin_name(std::string_view(t).substr(start, end - start))) return true;
        start = end + 1;
    }
    // As git does: a path below an ignored folder is ignored, whatever later
    // rules say about the path itself, because the folder is never entered.
    for (size_t slash = t.find('/'); slash != std::string::npos; slash = t.find('/', slash + 1)) {
        // For "a/b/c.txt" this tests "a" and then "a/b", each as a folder, so folder-only rules
        // apply to them.
        if (slash > 0 && last_rule_ignores(matcher, std::string_view(t).substr(0, slash), true)) return true;
    }
    return last_rule_ignores(matcher, t, is_folder);
}

}  // namespace brenwick::workspace
