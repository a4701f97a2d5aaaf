#pragma once
// The workspace path policy. Every path a tool wants to touch must be a
// relative path that stays inside the workspace after every link on the way
// is followed; credential and secret files are refused, judged by the path as
// written and by the file it really leads to; devices, FIFOs and sockets are
// refused as targets. Refusals are texts beginning with "Security Block: ".
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brenwick::security {

// The absolute path to use, or the refusal text.
using GuardedPath = std::expected<std::filesystem::path, std::string>;

// The general gate for tool path arguments.
GuardedPath resolve_guarded_path(std::string_view path_arg, const std::filesystem::path& workspace_root);

// The gate for paths a tool writes: the general gate, no component of the
// path as written or as resolved may be ".git" (any letter case), and the
// resolved path may not lie in the metadata folder or common folder that any
// `.git` entry of the workspace (a folder, a gitfile "gitdir: <path>", a link,
// even one to a folder not made yet) leads to, whatever its name and place.
// What lies in a repository's metadata folder (config, commondir, hooks, a
// submodule's modules/) decides which programs git runs, so a write there
// could plant a command for the next git run in that repository. Where the
// `.git` entries are is kept in one process-wide index of the workspace's
// folders (of bounded size), brought up to date on each call by a stat of
// each indexed folder and a listing of those that changed; every entry
// found is read again on each call. A workspace larger than the index also
// has folders on the way judged by their shape.
// Blocking: reads the file system (folder stamps and listings, link targets,
// small gitfiles); the index is behind its own lock, any thread.
GuardedPath resolve_guarded_write_path(std::string_view path_arg, const std::filesystem::path& workspace_root);

// Resolution and containment without the sensitive-file test.
GuardedPath resolve_workspace_path(std::string_view path_arg, const std::filesystem::path& workspace_root);

// The dotenv second chance of view_file: accepts a dotenv secret file (shown
// through redact_dotenv_text), refusing everything else.
GuardedPath resolve_dotenv_path(std::string_view path_arg, const std::filesystem::path& workspace_root);

// Credential and secret files (.ssh/, .env, id_rsa, *.pem, .git/config...).
bool is_sensitive_path(std::string_view path);

// ".env", ".envrc" and ".env.<x>" except the example/template forms; takes a
// lower-cased file name.
bool is_dotenv_secret_name(std::string_view lower_file_name);

// Manifests, lock files, build files, workflows, migrations and git hooks,
// whose change needs the operator's approval. Callers pass both the path as
// written and the resolved path, so that a link cannot hide a critical file.
bool is_critical_project_file(std::string_view path);

// A verbatim drive path (\\?\C:\...) as a plain drive path; anything else
// unchanged.
std::filesystem::path simplify_verbatim_path(const std::filesystem::path& path);

// Every value of a dotenv text masked: "KEY=[REDACTED]".
std::string redact_dotenv_text(std::string_view text);

}  // namespace brenwick::security
