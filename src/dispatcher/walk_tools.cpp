// list_files, find_files and search_code: the workspace walks with fixed
// budgets, the path guard on the start path and on every reported entry, and
// one retry from the workspace root when a subfolder search found nothing.
#include <fmt/format.h>

#include "dispatcher/arms.hpp"
#include "quillstrip/redact.hpp"
#include "security/path_policy.hpp"
#include "tools/view.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/walk.hpp"

namespace brenwick::dispatcher {
namespace {

namespace stdfs = std::filesystem;

// The walks keep to the workspace themselves (links to folders are never
// followed, a link's target must lie inside), so an ordinary entry needs only
// the sensitive-name test; a link, or a name the full guard reads specially,
// goes through the whole path guard, which judges where it leads.
bool walk_refuses(const std::string& relative, const std::string& root) {
    std::error_code ec;
    // symlink_status looks at the entry itself; a plain status call would follow a link and hide
    // that it is one.
    const stdfs::file_status st = stdfs::symlink_status(root + "/" + relative, ec);
    // An entry that has vanished or cannot be read also goes to the full guard. The ".." test
    // matches anywhere in the path, so a harmless name such as "notes..txt" takes the longer route
    // too.
    if (ec || !stdfs::exists(st) || stdfs::is_symlink(st) || relative.find("..") != std::string::npos)
        return !security::resolve_guarded_path(relative, root).has_value();
    return security::is_sensitive_path(relative);
}

const workspace::WalkGuards& walk_guards() {
    // Neither callback keeps state, so one table serves all three tools and concurrent calls.
    static const workspace::WalkGuards guards{
        walk_refuses,
        [](std::string_view line) { return quillstrip::redacted(line); },
    };
    return guards;
}

// The canonical workspace root, or the error text of the tools.
std::expected<stdfs::path, std::string> canonical_root(const stdfs::path& root) {
    std::error_code ec;
    // canonical requires the path to exist, so a workspace folder that has been removed ends here
    // as an error text.
    stdfs::path canon = stdfs::canonical(root, ec);
    if (ec) return std::unexpected(fmt::format("error resolving workspace: {}", ec.message()));
    return canon;
}

bool same_location(const stdfs::path& a, const stdfs::path& b) {
    std::error_code ec;
    // Compares the file-system objects and not the spelling, so two different paths to one folder
    // match. On an error the result is false, which lets the retry from the root go ahead.
    return stdfs::equivalent(a, b, ec);
}

// The result of a successful walk_start: the location has passed the path guard and existed at
// that moment.
struct WalkStart {
    stdfs::path location;  // the resolved start path
    stdfs::path root;      // the canonical workspace root
    // Lets search_code tell a folder, which may be retried from the root, from a single file,
    // which is not.
    bool is_directory = false;
};

// Resolves a walk's start path and the workspace root, or gives the text the
// tool answers with. `missing_word` names the path in the missing-path text
// ("Directory" or "Path"); with `need_directory` a file is refused.
std::expected<WalkStart, std::string> walk_start(const std::string& path, const stdfs::path& workspace,
                                                 std::string_view missing_word, bool need_directory) {
    // The guard comes first, so the status call below sees only paths that it accepted, and its
    // own error text reaches the caller unchanged.
    auto resolved = security::resolve_guarded_path(path, workspace);
    if (!resolved) return std::unexpected(resolved.error());
    std::error_code ec;
    // status follows links, so a permitted link to a folder counts as a folder.
    auto status = stdfs::status(*resolved, ec);
    // A path whose status cannot be read gets the same answer as one that is missing.
    if (ec || !stdfs::exists(status))
        return std::unexpected(fmt::format("error: {} '{}' does not exist in workspace.", missing_word, path));
    if (need_directory && !stdfs::is_directory(status))
        return std::unexpected(
            fmt::format("error: '{}' is a file, not a directory (use `view_file` to inspect it).", path));
    auto root = canonical_root(workspace);
    if (!root) return std::unexpected(root.error());
    return WalkStart{*resolved, *root, stdfs::is_directory(status)};
}

}  // namespace

ArmOutput list_files_arm(const ArmInput& in) {
    const std::string path = json::string_member(in.args, "path").value_or(".");
    auto start = walk_start(path, in.ctx.workspace_root, "Directory", true);
    if (!start) return ArmOutput::normal(start.error());
    std::vector<std::string> lines;
    workspace::ListOutcome outcome =
        workspace::list_workspace_tree(start->location, 0, workspace::list_depth_from_arguments(in.args), lines,
                                       start->root, workspace::kListBudget, walk_guards());
    // At most one note is added, and the overall cap takes precedence over the nested one. Both
    // are pushed before the empty test below, so a capped walk is never reported as an empty
    // folder.
    if (!outcome.complete)
        lines.push_back(fmt::format(
            "  [...Vestrel Token Surgery: Capped to {} items to conserve token budget. Specify a subpath to inspect "
            "deeper.]",
            workspace::kListBudget));
    else if (outcome.nested_capped)
        lines.push_back(fmt::format(
            "  [Note: All direct entries of '{}' are listed above; nested subdirectories were capped at {} total "
            "items. Summarize these direct entries directly unless a specific subfolder was requested.]",
            path, workspace::kListBudget));
    if (lines.empty())
        return ArmOutput::normal(fmt::format("Directory '{}' is empty or contained only ignored files.", path));
    return ArmOutput::normal(fmt::format("Directory structure of '{}':\n{}", path, text::join(lines, "\n")));
}

ArmOutput find_files_arm(const ArmInput& in) {
    // Trimmed before the test, so a pattern of blanks alone is refused as missing.
    const std::string pattern(utf8::trim(json::string_member(in.args, "pattern").value_or("")));
    if (pattern.empty()) return ArmOutput::normal("error: 'pattern' argument is required for find_files");
    const std::string path(utf8::trim(json::string_member(in.args, "path").value_or(".")));
    auto start = walk_start(path, in.ctx.workspace_root, "Path", true);
    if (!start) return ArmOutput::normal(start.error());
    const stdfs::path& root = start->root;
    std::vector<std::string> found;
    // The count shown in the answer is the size of this list, which is collected under kFindLimit,
    // so it need not be the number of all matches in the tree.
    workspace::find_workspace_files(start->location, pattern, workspace::kFindLimit, found, root, walk_guards());
    if (!found.empty())
        return ArmOutput::normal(
            fmt::format("Found {} matching files for '{}':\n{}", found.size(), pattern, text::join(found, "\n")));
    // The retry is pointless if the first walk already began at the root, whether written as ".",
    // left blank or reached by another spelling. For example, a search in "docs" without a hit is
    // repeated from the root, and the answer then says "0 in 'docs'".
    if (path != "." && !path.empty() && !same_location(start->location, root)) {
        // found is known to be empty here, so the same vector can be reused and its size counts
        // only the hits of the second walk.
        workspace::find_workspace_files(root, pattern, workspace::kFindLimit, found, root, walk_guards());
        if (!found.empty())
            return ArmOutput::normal(fmt::format(
                "Found {} matching files for '{}' (0 in '{}', auto-expanded to workspace root '.'):\n{}",
                found.size(), pattern, path, text::join(found, "\n")));
    }
    return ArmOutput::normal(fmt::format("No files matching '{}' found in '{}'", pattern, path));
}

ArmOutput search_code_arm(const ArmInput& in) {
    // Not trimmed, unlike the pattern of find_files, because leading or trailing blanks can be
    // part of the text searched for.
    const std::string pattern = json::string_member(in.args, "pattern").value_or("");
    if (pattern.empty()) return ArmOutput::normal("error: 'pattern' argument is required for search_code");
    const std::string path = json::string_member(in.args, "path").value_or(".");
    // The last argument permits a file as the start, so a search can be limited to one file.
    auto start = walk_start(path, in.ctx.workspace_root, "Path", false);
    if (!start) return ArmOutput::normal(start.error());
    const stdfs::path& root = start->root;
    std::vector<std::string> hits;
    workspace::search_workspace_code(start->location, pattern, workspace::kSearchLimit, hits, root, walk_guards());
    std::string out;
    if (!hits.empty()) {
        // No hit in a file named by the caller is a full answer, so only a folder search is
        // widened to the whole workspace.
        out = fmt::format("Found {} matches for '{}':\n{}", hits.size(), pattern, text::join(hits, "\n"));
    } else if (start->is_directory && path != "." && !path.empty() && !same_location(start->location, root)) {
        workspace::search_workspace_code(root, pattern, workspace::kSearchLimit, hits, root, walk_guards());
        if (!hits.empty())
            out = fmt::format("Found {} matches for '{}' (0 in '{}', auto-expanded to workspace root '.'):\n{}",
                              hits.size(), pattern, path, text::join(hits, "\n"));
    }
    // Past this return hits is not empty and out holds one of the two headings, which the
    // synthesis below relies on when it appends.
    if (hits.empty())
        return ArmOutput::normal(fmt::format(
            "No occurrences of '{}' found in '{}'. (Tip: If searching for external services, products, libraries, "
            "or documentation, use 'web_search' or cockpit command '/search <query>'.)",
            pattern, path));
    if (auto question = json::string_member(in.args, "subagent_query")) {
        std::string q(utf8::trim(*question));
        if (!q.empty()) {
            // Works on the hits of whichever search succeeded, including the widened one. An empty
            // synthesis adds nothing, so the plain hit list still goes out.
            std::string synthesis = tools::synthesize_search_context(hits, q, root);
            if (!synthesis.empty()) out += "\n\n" + synthesis;
        }
    }
    return ArmOutput::normal(std::move(out));
}

}  // namespace brenwick::dispatcher
