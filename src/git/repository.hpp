#pragma once
// Which repository a git run in a folder may use. A workspace is outside
// input, and its `.git` entry can be a gitfile ("gitdir: <path>") or a link
// naming any repository on the machine: another project, a bare dotfiles
// repository in the home folder, the larger repository the folder sits in.
// git would then show that repository's index and committed text as if it
// were the folder's. A run therefore uses only the folder's own repository:
//
//   - the folder holding the `.git` entry that git finds from the run's
//     folder (that folder or the nearest one above it) is the work tree;
//   - the git dir that entry leads to must lie inside that folder (and so
//     must the common dir its `commondir` names), or be one of git's own
//     forms for a work tree kept apart from its repository: a linked
//     worktree (`<common>/worktrees/<name>` of the very common dir its
//     `commondir` names, whose `gitdir` file names this `.git` entry back,
//     the entry being a gitfile, not a link, and which has an index of its
//     own: git writes all of these, a made-up folder of that shape beside
//     the folder need not),
//     a submodule (`<super>/.git/modules/<name>` of a superproject that
//     contains the folder, whose `core.worktree` names this folder back), or
//     a git dir kept apart (`git init --separate-git-dir`, a `.git` link)
//     whose `core.worktree` names this folder; paths compare canonical;
//   - the repository's own `core.worktree`, where git reads one, must name
//     that same folder: otherwise its index describes another folder, and
//     every file of it would show as deleted here.
//   - as git requires of a repository it finds itself, the work tree, the
//     `.git` entry and the git dir belong to the current user, unless the
//     user's own safe.directory setting names the folder (git's own search
//     decides that case).
//
// Anything else is refused (ErrorKind::Refused) with a message that begins
// "git refused", names the `.git` entry and, for a git dir kept apart, the
// setting that admits it. Reads a few small files and, only when a repository's
// configuration mentions a work tree, runs `git config --file` (which runs
// nothing else), and where an owner differs, `git rev-parse --git-dir`. Thread-safe; no shared state.
#include <filesystem>
#include <optional>

#include "util/error.hpp"

namespace brenwick::git {

struct OwnRepository {
    std::filesystem::path work_tree;  // canonical: the folder holding `.git`
    std::filesystem::path git_dir;    // canonical: where that entry leads
};

// None when no `.git` entry lies in `dir` or any folder above it (or `dir`
// cannot be resolved).
Result<std::optional<OwnRepository>> own_repository(const std::filesystem::path& dir);

}  // namespace brenwick::git
