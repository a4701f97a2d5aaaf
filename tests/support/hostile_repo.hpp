#pragma once
// A git repository whose own configuration and attributes name a program at
// every point where git would run one: the file-system monitor, every hook
// (through core.hooksPath), a clean/smudge filter and a filter process that
// `.gitattributes` applies to every file, a diff driver's text conversion and
// command, the external diff, the pager, a credential helper, a password
// prompt program, a git:// proxy command, an ssh command, a signing program
// and a local remote's pack programs. The remote on a local path has hooks
// and an alternate-refs command of its own, which its receiving git would
// run. A submodule `sub` names a filter and diff programs in its own
// configuration and attributes, and the top repository asks for inline
// submodule diffs and never to ignore it. Each program only appends its name
// to one marker file (and passes its input through), so a test reads what
// ran.
//
// The repository holds one commit (a.txt, .gitattributes and the submodule)
// and a changed, uncommitted a.txt and sub/s.txt, so that status, diff, add
// and commit all have work.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace brenwick::testing {

class HostileRepo {
public:
    explicit HostileRepo(std::filesystem::path root) : root_(std::move(root)), marker_(root_.parent_path() / "ran.log") {
        namespace fs = std::filesystem;
        fs::create_directories(root_);
        const fs::path bin = root_.parent_path() / "planted";
        fs::create_directories(bin / "hooks");
        auto script = [&](const fs::path& path, const std::string& name, const std::string& body) {
            std::ofstream(path) << "#!/bin/sh\necho " << name << " >> '" << marker_.string() << "'\n" << body;
            fs::permissions(path, fs::perms::owner_all);
            return path.string();
        };
        git({"init", "-q", "-b", "main", "."});
        git({"config", "user.email", "t@example.com"});
        git({"config", "user.name", "t"});
        write("a.txt", "one\n");
        write(".gitattributes", "* filter=evil diff=evil\n");
        git({"add", "-A"});
        git({"commit", "-q", "-m", "init"});
        const fs::path sub_source = root_.parent_path() / "sub-source";
        fs::create_directories(sub_source);
        git({"init", "-q", "-b", "main", sub_source.string()});
        std::ofstream(sub_source / "s.txt") << "s\n";
        std::ofstream(sub_source / ".gitattributes") << "* filter=subevil diff=subevil\n";
        git({"-C", sub_source.string(), "add", "-A"});
        git({"-C", sub_source.string(), "-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q", "-m", "s"});
        git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub_source.string(), "sub"});
        git({"commit", "-q", "-m", "sub"});

        for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "pre-push",
                                 "prepare-commit-msg", "reference-transaction", "post-index-change"})
            script(bin / "hooks" / hook, hook, "exit 0\n");
        git({"config", "core.hooksPath", (bin / "hooks").string()});
        git({"config", "core.fsmonitor", script(bin / "fsmonitor", "fsmonitor", "exit 1\n")});
        git({"config", "filter.evil.clean", script(bin / "clean", "clean", "cat\n")});
        git({"config", "filter.evil.smudge", script(bin / "smudge", "smudge", "cat\n")});
        git({"config", "filter.evil.process", script(bin / "process", "process", "exit 1\n")});
        git({"config", "filter.evil.required", "true"});
        git({"config", "diff.evil.textconv", script(bin / "textconv", "textconv", "cat \"$1\"\n")});
        git({"config", "diff.evil.command", script(bin / "diffcmd", "diff-command", "exit 0\n")});
        git({"config", "diff.external", script(bin / "external", "external-diff", "exit 0\n")});
        git({"config", "core.pager", script(bin / "pager", "pager", "cat\n")});
        git({"config", "credential.helper", script(bin / "credential", "credential", "exit 0\n")});
        git({"config", "core.sshCommand", script(bin / "ssh", "ssh", "exit 1\n")});
        git({"config", "log.showSignature", "true"});
        git({"config", "commit.gpgSign", "true"});
        git({"config", "gpg.program", script(bin / "gpg", "gpg", "exit 1\n")});
        // A remote on a local path runs its pack programs on this machine.
        git({"init", "-q", "--bare", (root_.parent_path() / "remote.git").string()});
        git({"config", "remote.origin.url", (root_.parent_path() / "remote.git").string()});
        git({"config", "remote.origin.receivepack", script(bin / "receivepack", "receive-pack", "exit 1\n")});
        git({"config", "remote.origin.uploadpack", script(bin / "uploadpack", "upload-pack", "exit 1\n")});
        // The receiving side of a push to that remote is another git
        // process, under the remote's own configuration.
        const fs::path remote = root_.parent_path() / "remote.git";
        for (const char* hook : {"pre-receive", "update", "post-receive", "post-update", "reference-transaction"})
            script(remote / "hooks" / hook, std::string("remote-") + hook, "exit 0\n");
        fs::create_directories(remote / "objects" / "info");
        std::ofstream(remote / "objects" / "info" / "alternates") << (root_ / ".git" / "objects").string() << "\n";
        git({"config", "-f", (remote / "config").string(), "core.alternateRefsCommand",
             script(bin / "alternate-refs", "remote-alternate-refs", "exit 0\n")});
        git({"config", "core.askPass", script(bin / "askpass", "askpass", "echo secret\n")});
        git({"config", "core.gitProxy", script(bin / "git-proxy", "git-proxy", "exit 1\n")});
        // The submodule's own configuration names the programs its
        // attributes ask for.
        const std::string sub_config = (root_ / ".git" / "modules" / "sub" / "config").string();
        git({"config", "-f", sub_config, "filter.subevil.clean", script(bin / "sub-clean", "sub-clean", "cat\n")});
        git({"config", "-f", sub_config, "diff.subevil.textconv", script(bin / "sub-textconv", "sub-textconv", "cat \"$1\"\n")});
        git({"config", "-f", sub_config, "diff.subevil.command", script(bin / "sub-diffcmd", "sub-diff-command", "exit 0\n")});
        git({"config", "diff.submodule", "diff"});
        git({"config", "status.submoduleSummary", "true"});
        git({"config", "submodule.sub.ignore", "none"});
        git({"config", "submodule.recurse", "true"});
        write("a.txt", "one\ntwo\n");
        write("sub/s.txt", "t\n");
    }

    const std::filesystem::path& root() const { return root_; }

    // The names of the programs that ran, one per line; empty when none did.
    std::string ran() const {
        std::ifstream in(marker_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void forget() const { std::filesystem::remove(marker_); }

    void write(const std::string& rel, const std::string& text) const { std::ofstream(root_ / rel) << text; }

private:
    // Set-up runs plain git, outside the program under test.
    void git(std::vector<std::string> args) const {
        platform::SpawnOptions o;
        o.argv = {"git"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = root_;
        (void)platform::run_capture(std::move(o));
    }

    std::filesystem::path root_;
    std::filesystem::path marker_;
};

}  // namespace brenwick::testing
