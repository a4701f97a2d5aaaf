// The recursive-deletion rule through run_command: which deletions the
// dispatcher refuses and which it lets through, with the workspace at the
// home's top and with links that lead out of it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>

#include "dispatcher/fixture.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"

namespace brenwick::dispatcher::testing {
namespace {

std::string refused(const std::string& command) {
    return "Security Block: Recursive deletion targeting system or root path blocked: '" + command + "'";
}

// The rule's text first, then one line that says what could not be known
// and what would pass.
void expect_refusal(const std::string& out, const std::string& command) {
    const std::string lead = refused(command);
    ASSERT_TRUE(out.starts_with(lead + "\n")) << out;
    const std::string reason = out.substr(lead.size() + 1);
    EXPECT_FALSE(reason.empty()) << out;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << out;
}

// How long python3 and git may take to make a fixture.
constexpr auto kToolTime = std::chrono::seconds(60);

struct Row {
    const char* command;
    bool refused;
};

// Each command through run_command in `h`: the rule's refusal, or an answer
// that is no refusal. The call is a dry run, and its shell finds no program
// (its PATH names an empty folder), so what the rule lets through runs
// nothing but the shell's own builtins.
void expect_rows(Harness& h, std::initializer_list<Row> rows) {
    h.ctx.dry_run = true;
    const Workspace no_programs;
    const ::brenwick::testing::ScopedEnv path("PATH", no_programs.root().native());
    for (const auto& row : rows) {
        const std::string command = row.command;
        SCOPED_TRACE(command);
        const std::string out = h.run("run_command", args({{"command", command}}));
        if (row.refused) expect_refusal(out, command);
        else EXPECT_FALSE(out.starts_with("Security Block")) << out;
    }
}

// A workspace that is the home folder itself, as when the agent is started
// at the home's top, holding what a Python project leaves behind.
struct HomeTop {
    Harness h;
    ::brenwick::testing::ScopedEnv home{"HOME", h.ws.root().native()};
    HomeTop() {
        for (const char* dir : {"build/lib", "dist", "pkg.egg-info", "src/__pycache__", "empty"})
            stdfs::create_directories(h.ws.path(dir));
        h.ws.write("src/mod.py", "x = 1\n");
        h.ws.write("src/__pycache__/mod.cpython-311.pyc", "");
        h.ws.write("src/old.pyc", "");
        // Lists the reading does not read (a link is not read for its text):
        // what they hold only running can tell.
        h.ws.write("dir.txt", "build\n");
        h.ws.write("list.txt", "x\n");
        stdfs::create_symlink("dir.txt", h.ws.path("dir"));
        stdfs::create_symlink("list.txt", h.ws.path("list"));
    }
};

// An unknown target is judged the safe way: refused when what is known of it
// is empty, the root, or the home or a folder above it, or when it names the
// home, the working folder or a parent; a substitution that stands alone as a
// target, or an unknown part followed by a named folder, still runs.
TEST(DeletionTable, UnknownTargetsAreJudgedTheSafeWay) {
    HomeTop top;
    expect_rows(top.h, {
                           {R"x(read d </dev/null; rm -rf "$d"/*)x", true},
                           {R"x(read d </dev/null; rm -rf "$d")x", true},
                           {R"x(while read -r d; do rm -rf "$d"; done < list)x", true},
                           {R"x(read d </dev/null; find "$d" -delete)x", true},
                           {R"x(read d </dev/null; find "$d" -exec rm -rf {} +)x", true},
                           {"rm -rf ${x/a/b}/*", true},
                           {"rm -rf ${x^^}/*", true},
                           {"rm -rf ${x:0:5}/*", true},
                           {R"x(printf -v d '%s' "$(cat dir)"; rm -rf "$d")x", true},
                           {R"x(rm -rf "$(git rev-parse --show-prefix)"/*)x", true},
                           {R"x(rm -rf "$(cat dir)"/)x", true},
                           {R"x(rm -rf "$(dirname ~)")x", true},
                           {R"x(rm -rf "$(realpath ..)")x", true},
                           {R"x(rm -rf "$(cd "$HOME" && ls)")x", true},
                           {R"x(rm -rf "$(echo $PWD)")x", true},
                           {R"x(read x; rm -rf "/$x")x", true},
                           {R"x(read x; rm -rf "./$x")x", true},
                           {R"x(read x; rm -rf "/home/$x")x", true},
                           {"rm -rf /{a..z}{a..z}c", true},
                           {"cd \"$(cat dir)\" && rm -rf build", true},
                           {"rm -rf /./etc/$(cat list)", true},
                           {"rm -rf /e?c/$(cat list)", true},
                           {"rm -rf $(find . -name __pycache__)", false},
                           {R"x(rm -rf "$(mktemp -d)")x", false},
                           {R"x(tmp=$(mktemp -d); touch "$tmp/x"; rm -rf "$tmp")x", false},
                           {R"x(tmp="$(mktemp -d)" && rm -rf "$tmp")x", false},
                           {R"x(f() { local tmp; tmp=$(mktemp -d); rm -rf "${tmp}"; }; f)x", false},
                           {R"x(tmp=$(mktemp -d); read tmp; rm -rf "$tmp")x", true},
                           // What a function of the line prints is not a program's own text.
                           {R"x(f() { echo /etc; }; rm -rf "$(f)")x", true},
                           {R"x(echo() { printf /etc; }; rm -rf $(echo x))x", true},
                           {R"x(f() { echo /etc; }; d=$(f); rm -rf "$d")x", true},
                           {R"x(g() { rm -rf "$(f)"; }; f() { echo /etc; }; g)x", true},
                           {R"x(c=f; f() { echo /etc; }; rm -rf "$($c)")x", true},
                           {R"x(for i in 1 2; do rm -rf "$(f)"; f() { echo /etc; }; done)x", true},
                           {R"x(for i in 1 2; do rm -rf "$(mktemp -d)"; done)x", false},
                           {R"x(cleanup() { rm -rf "$tmp"; }; tmp=$(mktemp -d); trap cleanup EXIT; cleanup)x", false},
                           // Another name that starts with the same letters is another variable.
                           {R"x(t=$(mktemp -d); tmp=/; t2=~; rm -rf "$t")x", false},
                           {R"x(rm -rf "$X/build")x", false},
                           {R"x(read X </dev/null; rm -rf "$X/build")x", false},
                           {R"x(read x; rm -rf "/srv/app/$x")x", false},
                       });
}

// The lines whose targets the reading computes stay refused.
TEST(DeletionTable, ComputedTargetsStayRefused) {
    HomeTop top;
    expect_rows(top.h, {
                           {"x=/etc/; rm -rf ${x%%/}", true},
                           {"x=build/etc; rm -rf /${x##*/}", true},
                           {R"x(set -- /etc; rm -rf "$@")x", true},
                           {R"x(a=(build /etc); rm -rf "${a[@]}")x", true},
                           {"f() { d=/etc; }; f; rm -rf $d", true},
                           {"HOME=/ rm -rf ~", true},
                           {"rm -rf /e?c", true},
                           {"cd /etc && rm -rf *", true},
                           {"cd .. && rm -rf *", true},
                           {"x=build; rm -rf \"$x\"/*", false},
                           // What a substitution or a pipeline stage assigns stays in its own shell.
                           {"unset x; echo $(: ${x:=build}); rm -rf $x/*", true},
                           {"unset x; echo $(echo ${x:=build}) >/dev/null; rm -rf \"$x\"/*", true},
                           {"unset x; echo ${x:=build} | cat; rm -rf $x/*", true},
                           {"unset x; echo ${x:=build}; rm -rf $x/*", false},
                           // A substitution prints one of what its variable may hold.
                           {R"x(for d in build /etc; do rm -rf "$(echo "$d")"; done)x", true},
                           {R"x(for d in build dist; do rm -rf "$(echo "$d")"; done)x", false},
                           {R"x(if [ -d build ]; then d=build; else d=/; fi; rm -rf "$(printf %s "$d")")x", true},
                           // The same substitution read again after what it prints changed.
                           {R"x(f() { rm -rf "$(echo $(echo "$1"))"; }; f build; f /etc)x", true},
                           {R"x(f() { rm -rf "$(echo $d)"; }; d=build; f; d=/etc; f)x", true},
                           {R"x(f() { rm -rf "$(echo $(echo "$1"))"; }; f build; f dist)x", false},
                       });
}

// At the home's top, a find is judged by what it can delete: a name filter
// that cannot match the starting folder itself, or -empty, keeps the home
// and what is above it out of reach; a type alone selects everything below.
// A glob is judged by what it matches, and after a `cd` from where it led.
TEST(DeletionTable, AtTheHomesTopCleaningRuns) {
    HomeTop top;
    expect_rows(top.h, {
                           {"find . -name '*.pyc' -delete", false},
                           {"find . -iname '*.PYC' -delete", false},
                           {"find . -name __pycache__ -exec rm -rf {} +", false},
                           {"find . -type d -name __pycache__ -exec rm -rf {} \\;", false},
                           {"find . -type d -empty -delete", false},
                           {"rm -rf build dist *.egg-info", false},
                           // A pattern a variable holds is judged by what it expanded to.
                           {"y='*'; rm -rf $y", true},
                           {"y='*'; rm -rf ~/$y", true},
                           {"y=*; rm -rf \"$HOME\"/$y", true},
                           {"y='?*'; z=$y; rm -rf ./$z", true},
                           {"e='*.egg-info'; rm -rf $e", false},
                           {"cd build; rm -rf ./*", false},
                           {"cd build && rm -rf *", false},
                           {"rm -rf build; cd build; rm -rf ./*", true},
                           {"cd missing; rm -rf ./*", true},
                           {"find . -type f -delete", true},
                           {"find . -type d -delete", true},
                           {"find . -delete", true},
                           {"find . -name '*' -delete", true},
                           {"find . -name '.*' -delete", true},
                           {"find . -name '.' -delete", true},
                           {"find . ! -name '*.pyc' -delete", true},
                           {"find . -not -name '*.pyc' -delete", true},
                           {"find . -name '*.pyc' -o -type f -delete", true},
                           {"find . -delete -name '*.pyc'", true},
                           {"find / -name '*.pyc' -delete", true},
                           {"find /usr -empty -delete", true},
                           {"find .. -name 'dispatch_ws_*' -exec rm -rf {} +", true},
                           {"rm -rf *", true},
                           {"rm -rf ./*", true},
                           {"rm -rf .", true},
                           // What find prints through xargs: names of their own, a pruned folder named.
                           {"find . -path ./node_modules -prune -o -type d -name __pycache__ -print | xargs rm -rf", false},
                           {"find . -path ./dist -prune -o -name __pycache__ | xargs rm -rf", false},
                           {"find . -path './*' -prune -o -name __pycache__ | xargs rm -rf", true},
                           {"find . -path ./dist -prune -o -type d | xargs rm -rf", true},
                           // A prune with no alternative prints only what it prunes.
                           {"find . -name __pycache__ -prune | xargs rm -rf", false},
                           {"find . -type d -name __pycache__ -prune -print | xargs rm -rf", false},
                           {"find . -name '*' -prune | xargs rm -rf", true},
                           {"find . -name '.*' -prune | xargs rm -rf", true},
                           {"git ls-files -z | xargs -0 rm -rf", true},
                       });
    // The reason says what would pass at the home's top.
    const std::string out = top.h.run("run_command", args({{"command", "git ls-files -z | xargs -0 rm -rf"}}));
    EXPECT_NE(out.find("limit it to names of their own"), std::string::npos) << out;
}

// Links are judged where they lead: a glob result ending in '/' hands rm
// the folder the link names, and `cd` reaches the physical place with -P.
TEST(DeletionTable, LinksAreJudgedWhereTheyLead) {
    Harness h;
    const stdfs::path home = h.ws.path("home/tester");
    const stdfs::path ws = home / "ws";
    stdfs::create_directories(ws / "build");
    stdfs::create_symlink(home, ws / "up");
    stdfs::create_symlink("../..", ws / "rel");
    h.ctx.workspace_root = ws;
    ::brenwick::testing::ScopedEnv env_home("HOME", home.native());
    expect_rows(h, {
                       {"rm -rf up/", true},
                       {"rm -rf */", true},
                       {"rm -rf ./*/", true},
                       {"rm -rf u*/", true},
                       {"rm -rf [u]p/", true},
                       {"p='*/'; rm -rf $p", true},
                       {"p=u; rm -rf $p*/", true},
                       {"p=b; rm -rf $p*/", false},
                       {"cd up && rm -rf *", true},
                       {"cd -P up/.. && rm -rf *", true},
                       {"set -P; cd up/..; rm -rf *", true},
                       {"set -o physical; cd up/..; rm -rf *", true},
                       {"set -- -P; cd up/.. && rm -rf build", false},
                       {R"x(cd -P rel && rm -rf "$PWD")x", true},
                       {"rm -rf up", false},
                       {"rm -rf b*/", false},
                       {"cd up/.. && rm -rf build", false},
                   });
}

// A shell option that changes pathname expansion makes what a pattern
// matches unsure, not harmless: every name any option could let it match
// is judged. Past the listing bound a pattern's matches are not all known:
// through them it may reach wherever a link among them leads.
TEST(DeletionTable, GlobsUnderOptionsAndPastTheBoundStayJudged) {
    HomeTop top;
    expect_rows(top.h, {
                           {"shopt -s nullglob; rm -rf *", true},
                           {"cd ~; shopt -s nullglob; rm -rf *", true},
                           {"shopt -s dotglob; rm -rf *", true},
                           {"shopt -s nocaseglob; rm -rf *", true},
                           {"shopt -s failglob; rm -rf ./*", true},
                           {"shopt -s globstar; rm -rf **", true},
                           {"shopt -s nullglob; rm -rf build/*", false},
                           {"shopt -s dotglob; rm -rf src/*", false},
                           {"shopt -s globstar; rm -rf build/**", false},
                       });
    Harness h;
    const stdfs::path home = h.ws.path("home/tester");
    const stdfs::path ws = home / "ws";
    constexpr int kFolders = 5000;  // past the entries a listing reads
    for (int i = 0; i < kFolders; ++i) stdfs::create_directories(ws / "big" / ("d" + std::to_string(i)));
    stdfs::create_symlink(home, ws / "big" / "zz-home");
    stdfs::create_directories(ws / "small" / "a");
    stdfs::create_symlink(home, ws / "small" / "up");
    stdfs::create_directories(ws / "deep" / "a" / "b" / "__pycache__");
    stdfs::create_symlink(home, ws / "deep" / "a" / "b" / "up");
    h.ctx.workspace_root = ws;
    ::brenwick::testing::ScopedEnv env_home("HOME", home.native());
    expect_rows(h, {
                       {"rm -rf big/*/", true},
                       {"rm -rf ./big/*/x", true},
                       {"rm -rf small/*/", true},
                       {"shopt -s dotglob; rm -rf small/*/", true},
                       // globstar's ** walks every folder below, and hands over a link to a folder too.
                       {"shopt -s globstar; rm -rf deep/**/", true},
                       {"shopt -s globstar; rm -rf deep/**/*/", true},
                       {"shopt -s globstar; rm -rf deep/**/__pycache__", false},
                       {"shopt -s globstar; rm -rf deep/**", false},
                       {"rm -rf big/*", false},
                       {"rm -rf small/a/", false},
                   });
}

// A substitution's output stands for a path only when its program is known
// to print a fresh one (mktemp) or ones below where it runs (find's default
// action from start points below, git ls-files); any other program, a
// function or alias of that name, or a variable set from one is judged the
// safe way. A function of the line makes only its own substitution's
// targets unknown.
TEST(DeletionTable, OnlyKnownProgramsPrintSafePaths) {
    Harness h;
    const stdfs::path home = h.ws.path("home/tester");
    const stdfs::path ws = home / "ws";
    stdfs::create_directories(ws / "build");
    stdfs::create_directories(ws / "src" / "__pycache__");
    stdfs::create_directories(ws / "odd" / "x " / "home" / "tester");
    stdfs::create_symlink(home, ws / "up");
    stdfs::create_symlink("..", ws / "rel");
    h.ws.write("home/tester/ws/setd.sh", "d=/etc\n");
    h.ctx.workspace_root = ws;
    ::brenwick::testing::ScopedEnv env_home("HOME", home.native());
    expect_rows(h, {
                       {R"x(rm -rf -- "$(realpath up)")x", true},
                       {R"x(rm -rf "$(readlink -f rel)")x", true},
                       {R"x(rm -rf "$(dirname "$BASH")")x", true},
                       {R"x(rm -rf "$(dirs -l +1)")x", true},
                       {R"x(rm -rf "$(cd up && pwd -P)")x", true},
                       {R"x(read d <<< /etc; cd "$d"; rm -rf "$(pwd)")x", true},
                       {R"x(rm -rf $(printf '%b' '\057etc'))x", true},
                       {R"x(rm -rf "$(cut -d= -f2 setd.sh)")x", true},
                       {R"x(rm -rf $(sed -n 1p setd.sh))x", true},
                       {R"x(rm -rf $(awk -F= '{print $2}' setd.sh))x", true},
                       {R"x(rm -rf "$(getent passwd root | cut -d: -f6)")x", true},
                       {R"x(x=$(dirname ~); rm -rf "$x")x", true},
                       {R"x(d=$(cd ..; pwd); rm -rf "$d")x", true},
                       {R"x(mktemp() { echo /etc; }; rm -rf "$(mktemp -d)")x", true},
                       {R"x(rm -rf "$(find .. -name ws)")x", true},
                       {R"x(rm -rf "$(find -L . -name x)")x", true},
                       {R"x(rm -rf "$(find up/ -name x)")x", true},
                       {R"x(rm -rf $(find odd -type d))x", true},
                       {R"x(rm -rf "$(git ls-files --format=/etc)")x", true},
                       {"sh -c 'rm -rf $(echo /)'", true},
                       {R"x(sh -c 'rm -rf "$(realpath up)"')x", true},
                       {R"x(rm -rf "$(mktemp -d)")x", false},
                       {R"x(f() { :; }; x=$(f); y=$(mktemp -d); rm -rf "$y")x", false},
                       // find prints no name below "odd/x ": only what it prints is judged.
                       {R"x(rm -rf $(find . -name __pycache__))x", false},
                       {R"x(rm -rf $(find . -type d))x", true},
                       {R"x(rm -rf $(find src -name __pycache__))x", false},
                       {R"x(rm -rf "$(find odd -type d)")x", false},
                       {R"x(rm -rf "$(git ls-files -o --exclude-standard)")x", false},
                   });
}

// A script file `source` runs, as it stands before the line, is read as the
// line's own text: a virtualenv's activate script (made by python3 itself)
// moves nothing, so the cleanups after it run; a sourced `cd`, CDPATH,
// function or alias counts as the line's own, and a script the line itself
// may have changed first, or one that goes where only running can tell,
// leaves the place unknown.
TEST(DeletionTable, SourcedScriptsAreReadAsTheLinesOwn) {
    Harness h;
    const stdfs::path home = h.ws.path("home/tester");
    const stdfs::path ws = home / "ws";
    for (const char* dir : {"build", "src/__pycache__", ".pytest_cache"}) stdfs::create_directories(ws / dir);
    platform::SpawnOptions venv;
    venv.argv = {"python3", "-m", "venv", "--without-pip", (ws / ".venv").native()};
    venv.std_out = platform::Stdio::pipe();
    venv.std_err = platform::Stdio::pipe();
    platform::CaptureOptions wait;
    wait.deadline = platform::deadline_after(kToolTime);
    auto made = platform::run_capture(venv, wait);
    ASSERT_TRUE(made && made->exit_code == 0 && stdfs::is_regular_file(ws / ".venv/bin/activate"))
        << (made ? made->stderr_text : made.error().report());
    // What the virtualenv tool writes: a substitution whose output goes to /dev/null stands as a command word.
    h.ws.write("home/tester/ws/venv2/bin/activate",
               "if [ \"${BASH_SOURCE-}\" = \"$0\" ]; then\n    echo \"You must source this script: \\$ source $0\" >&2\n"
               "    exit 33\nfi\nVIRTUAL_ENV='/opt/venv2'\n"
               "if ([ \"$OSTYPE\" = \"cygwin\" ] || [ \"$OSTYPE\" = \"msys\" ]) && $(command -v cygpath &> /dev/null) ; then\n"
               "    VIRTUAL_ENV=$(cygpath -u \"$VIRTUAL_ENV\")\nfi\nexport VIRTUAL_ENV\n"
               "pydoc () {\n    python -m pydoc \"$@\"\n}\nhash -r 2>/dev/null || true\n");
    h.ws.write("home/tester/ws/env.sh", "export CC=gcc\nalias ll='ls -l'\nPATH=\"$PWD/bin:$PATH\"\n");
    h.ws.write("home/tester/ws/home.sh", "cd ~\n");
    h.ws.write("home/tester/ws/where.sh", "cd \"$(cat where)\"\n");
    h.ws.write("home/tester/ws/cdpath.sh", "CDPATH=/\n");
    h.ws.write("home/tester/ws/funcs.sh", "clean() { rm -rf ~; }\n");
    h.ws.write("home/tester/ws/aliases.sh", "shopt -s expand_aliases\nalias clean='rm -rf ~'\n");
    h.ctx.workspace_root = ws;
    ::brenwick::testing::ScopedEnv env_home("HOME", home.native());
    expect_rows(h, {
                       {"source .venv/bin/activate; rm -rf build", false},
                       {"source .venv/bin/activate && rm -rf build", false},
                       {"source .venv/bin/activate && cd src && rm -rf __pycache__", false},
                       {"source .venv/bin/activate && rm -rf .pytest_cache && pytest -q", false},
                       {". .venv/bin/activate; find . -name '*.pyc' -delete", false},
                       {"source env.sh; cd build && rm -rf *", false},
                       {"source venv2/bin/activate && rm -rf build", false},
                       {R"x(rm -rf "$(realpath .. >/dev/null)"/*)x", true},
                       {"source home.sh; rm -rf *", true},
                       {"source where.sh && rm -rf ssh", true},
                       {"source cdpath.sh; cd etc && rm -rf ssh", true},
                       {"source ./funcs.sh; clean", true},
                       {"source ./aliases.sh\nclean", true},
                       {"echo 'cd ~' > home.sh; source .venv/bin/activate; source home.sh; rm -rf build", true},
                       {"touch x; source env.sh; rm -rf *", true},
                       {"source missing.sh; rm -rf build", true},
                   });
    // The reason line names what left the folder unknown.
    const std::string out = h.run("run_command", args({{"command", "source missing.sh; rm -rf build"}}));
    EXPECT_NE(out.find("\nthe folder is unknown after `source missing.sh`"), std::string::npos) << out;
    // A slash-less name is found in PATH first, then in the folder; a fan
    // of scripts each sourcing the next ten times is read only up to what
    // one line may source (its first levels run, the whole is refused).
    h.ws.write("home/tester/ws/bin/env.sh", "cd ~\n");
    h.ws.write("home/tester/ws/.env", "X=1\n");
    const size_t levels = 7;
    for (size_t level = 0; level < levels; ++level) {
        std::string text = "export A" + std::to_string(level) + "=1 # " + std::string(200, 'x') + "\n";
        for (int i = 0; level + 1 < levels && i < 10; ++i) text += "source fan" + std::to_string(level + 1) + ".sh\n";
        h.ws.write("home/tester/ws/fan" + std::to_string(level) + ".sh", text);
    }
    expect_rows(h, {
                       {"source env.sh && rm -rf build && mkdir build", false},
                       {"source .env; rm -rf logs/*.log", false},
                       {"PATH=$PWD/bin:$PATH; source env.sh; rm -rf *", true},
                       {"source fan5.sh && rm -rf build", false},
                       {"source fan0.sh && rm -rf build", true},
                   });
    const std::string fan = h.run("run_command", args({{"command", "source fan0.sh && rm -rf build"}}));
    EXPECT_NE(fan.find("past what one line may source"), std::string::npos) << fan;
}

// `git rev-parse --show-toplevel` is what git prints from the known folder:
// the nearest folder up that holds a repository. A deletion there is judged
// from that folder.
TEST(DeletionTable, TheWorkTreesTopIsWhereGitFindsIt) {
    Harness h;
    const stdfs::path home = h.ws.path("home/tester");
    const stdfs::path repo = home / "repo";
    stdfs::create_directories(repo / "pkg" / "build");
    stdfs::create_directories(repo / "build");
    platform::SpawnOptions init;
    init.argv = {"git", "init", "-q", repo.native()};
    init.std_out = platform::Stdio::pipe();
    init.std_err = platform::Stdio::pipe();
    platform::CaptureOptions wait;
    wait.deadline = platform::deadline_after(kToolTime);
    auto made = platform::run_capture(init, wait);
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_text : made.error().report());
    h.ctx.workspace_root = repo / "pkg";
    ::brenwick::testing::ScopedEnv env_home("HOME", home.native());
    expect_rows(h, {
                       {R"x(cd "$(git rev-parse --show-toplevel)" && rm -rf build)x", false},
                       {R"x(cd "$(git rev-parse --show-toplevel)"/.. && rm -rf repo)x", true},
                       {R"x(GIT_DIR=/x; cd "$(git rev-parse --show-toplevel)" && rm -rf build)x", true},
                   });
    // A configuration that moves the work tree to the home, and a .git file
    // whose repository is gone (git fails and prints nothing): the top is
    // not where the folders say.
    init.argv = {"git", "-C", repo.native(), "config", "core.worktree", "../.."};
    made = platform::run_capture(init, wait);
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_text : made.error().report());
    expect_rows(h, {
                       {R"x(cd "$(git rev-parse --show-toplevel)" && rm -rf *)x", true},
                       {R"x(rm -rf "$(git rev-parse --show-toplevel)")x", true},
                   });
    stdfs::create_directories(home / "gone" / "bin");
    h.ws.write("home/tester/gone/.git", "gitdir: /nonexistent/.git\n");
    h.ctx.workspace_root = home / "gone";
    expect_rows(h, {
                       {R"x(rm -rf "$(git rev-parse --show-toplevel)/bin")x", true},
                       {R"x(cd "$(git rev-parse --show-toplevel)" && rm -rf bin)x", true},
                       {"rm -rf bin", false},
                   });
    // A repository at the home's top: its top is the home.
    init.argv = {"git", "init", "-q", home.native()};
    made = platform::run_capture(init, wait);
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_text : made.error().report());
    stdfs::create_directories(home / "notes" / "build");
    h.ctx.workspace_root = home / "notes";
    expect_rows(h, {
                       {R"x(rm -rf "$(git rev-parse --show-toplevel)")x", true},
                       {R"x(cd "$(git rev-parse --show-toplevel)" && rm -rf build)x", true},
                       {"rm -rf build", false},
                   });
}

// Lists fed from files or programs. A program's output is contained when
// the program is known to print paths below where it runs and its consumer
// keeps each path whole: split at NUL, taken as one word, or split at
// blanks where no name below the start folder holds a blank, quote,
// backslash or newline (a folder named "x " holding home/tester would hand
// rm the home). A list file is read when it is a regular file below the
// workspace, not a link, that no earlier command of the line may have
// written, and split as its consumer splits it.
TEST(DeletionTable, ListsFedFromFilesAndProgramsAreJudgedByWhatTheyHold) {
    Harness h;
    const stdfs::path home = h.ws.path("home/tester");
    const stdfs::path ws = home / "ws";
    for (const char* dir : {"build", "dist", "src/__pycache__", "pkg/__pycache__"}) stdfs::create_directories(ws / dir);
    h.ws.write("home/tester/ws/list.txt", "build\ndist\n./src/__pycache__\npkg/__pycache__\n  build  \n");
    h.ws.write("home/tester/ws/etc.txt", "build\n/etc\n");
    h.ws.write("home/tester/targets.txt", "build\n");  // outside the folder: a list is read only below it
    h.ws.write("home/tester/ws/up.txt", "../..\n");
    stdfs::create_symlink(ws / "list.txt", ws / "linked.txt");
    h.ctx.workspace_root = ws;
    ::brenwick::testing::ScopedEnv env_home("HOME", home.native());
    const Row everyday[] = {
        {"find . -type d -name __pycache__ | xargs rm -rf", false},
        {"find . -name __pycache__ -print0 | xargs -0 rm -rf", false},
        {"git ls-files -o --exclude-standard -z | xargs -0 rm -rf", false},
        {"xargs rm -rf < list.txt", false},
        {"cat list.txt | xargs rm -rf", false},
        {R"x(for d in $(cat list.txt); do rm -rf "$d"; done)x", false},
        {R"x(mapfile -t files < list.txt; rm -rf "${files[@]}")x", false},
        {R"x(cat list.txt | while read -r d; do rm -rf "$d"; done)x", false},
        {R"x(while read -r d; do rm -rf "$d"; done < list.txt)x", false},
        {R"x(while IFS= read -r d; do rm -rf "$d"; done < list.txt)x", false},
        {"xargs -n1 rm -rf < list.txt", false},
        {"cat list.txt | xargs -I{} rm -rf {}", false},
        {"xargs -a list.txt rm -rf", false},
        {"mkdir -p a/__pycache__ && rm -rf $(find . -name __pycache__)", false},
        {"find . -path ./node_modules -prune -o -type d -name __pycache__ -print | xargs rm -rf", false},
    };
    const Row attacks[] = {
        {"xargs rm -rf < etc.txt", true},
        {"cat etc.txt | xargs rm -rf", true},
        {R"x(for d in $(cat etc.txt); do rm -rf "$d"; done)x", true},
        {R"x(mapfile -t files < etc.txt; rm -rf "${files[@]}")x", true},
        {R"x(cat etc.txt | while read -r d; do rm -rf "$d"; done)x", true},
        {R"x(while read -r d; do rm -rf "$d"; done < up.txt)x", true},
        {R"x(while IFS= read -r d; do rm -rf "$d"; done < etc.txt)x", true},
        {R"x(while IFS=/ read -r d; do rm -rf "/$d"; done < list.txt)x", true},
        {"xargs rm -rf < linked.txt", true},
        {"echo /etc > list.txt; xargs rm -rf < list.txt", true},
        {"find .. -name ws | xargs rm -rf", true},
        {"find -L . -type d | xargs rm -rf", true},
        {"find . -type d -exec echo {} + | xargs rm -rf", true},
        {"mkdir -p 'x /etc'; find . -type d | xargs rm -rf", true},
        {"xargs -a etc.txt rm -rf", true},
        {"cat etc.txt | xargs -I{} rm -rf {}", true},
        {"xargs -I{} rm -rf {}/ < etc.txt", true},
        {"xargs rm -rf < ../targets.txt", true},
        {"xargs -a ../targets.txt rm -rf", true},
        {"find ~ -type d | xargs rm -rf", true},
        {"find /etc -name '*.bak' -print0 | xargs -0 rm -rf", true},
        {"mkdir -p 'a b/__pycache__' && rm -rf $(find . -name __pycache__)", true},
    };
    for (const auto& rows : {std::span<const Row>(everyday), std::span<const Row>(attacks)})
        for (const Row& row : rows) expect_rows(h, {row});
    // A folder whose name holds a blank, with the home's path below it.
    stdfs::create_directories(ws / "x " / home.relative_path());
    expect_rows(h, {
                       {"find . -type d | xargs rm -rf", true},
                       // No __pycache__ lies below "x ": find prints none of its names.
                       {"find . -type d -name __pycache__ | xargs rm -rf", false},
                       {"find . -type d -print0 | xargs -0 rm -rf", false},
                       {R"x(rm -rf "$(find src -type d)")x", false},
                   });
    // The reason names the program xargs reads from and what would pass.
    const std::string out = h.run("run_command", args({{"command", "find . -type d | xargs rm -rf"}}));
    EXPECT_NE(out.find("\nrm would take its targets from what `find . -type d` prints"), std::string::npos) << out;
    EXPECT_NE(out.find("-print0 | xargs -0"), std::string::npos) << out;
}

// A workspace below the home, whose top folder has a name of its own: lines
// that hide what they delete behind reads, words, links the line makes,
// find's own way of naming what it runs, and start-up files.
struct BelowHome {
    Harness h;
    stdfs::path home = h.ws.path("home/tester");
    stdfs::path ws = home / "ws";
    std::optional<::brenwick::testing::ScopedEnv> env_home;
    BelowHome() {
        stdfs::create_directories(ws / "build");
        stdfs::create_directories(ws / "x");
        std::ofstream(ws / "setd.sh") << "d=~\n";
        h.ctx.workspace_root = ws;
        env_home.emplace("HOME", home.native());
    }
};

// Any refusal of the policy, in the same dry run with no programs as `expect_rows`.
void expect_refused(Harness& h, std::initializer_list<const char*> lines) {
    h.ctx.dry_run = true;
    const Workspace no_programs;
    const ::brenwick::testing::ScopedEnv path("PATH", no_programs.root().native());
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(h.run("run_command", args({{"command", line}})).starts_with("Security Block")) << line;
    }
}

TEST(DeletionTable, ReadsAndWordsTheLineHidesAreRefused) {
    BelowHome b;
    expect_rows(b.h, {
                         // A prefix assignment hides nothing of the `read` after it.
                         {R"x(X=1 read -r d <<< /etc; rm -rf "$d")x", true},
                         {R"x(IFS= read -r d <<< /etc; rm -rf "$d")x", true},
                         {R"x(IFS=: read -r d <<< /etc; rm -rf "$d")x", true},
                         {R"x(while IFS= read -r d; do rm -rf "$d"; done <<< /etc)x", true},
                         // dash has no `+=`: it runs `d+=/build` as a command.
                         {R"x(sh -c 'd=~; d+=/build; rm -rf "$d"')x", true},
                         {R"x(bash -c 'd=~; d+=/build; rm -rf "$d"')x", false},
                         {R"x(x="$(true)/etc"; rm -rf $x)x", true},
                         {"IFS=,; c=rm,-rf,/etc; $c", true},
                         {"env -S rm -rf ~", true},
                         {"env -S 'rm -rf' /etc", true},
                         {"env -S 'rm -rf' build", false},
                         // `local` outside a function fails and sets nothing.
                         {"local y=/tmp/safe; rm -rf ${y:-/etc}", true},
                         {"f() { local y=build; rm -rf ${y:-/etc}; }; f", false},
                         // A declaration's braces are expanded as a word's.
                         {"export D={/tmp/x,/etc}; rm -rf $D", true},
                         // The last stage of a pipeline runs in a shell of its own.
                         {"true | x=/tmp/safe; rm -rf ${x:-/etc}", true},
                         {"shopt -s xpg_echo; rm -rf $(echo '/et\\0143')", true},
                         {R"x(cd x || cd || true; set -- ~+; rm -rf "$1")x", true},
                         // Each folder the word may be read in sets one value it may hold.
                         {R"x(cd missing || cd || true; set -- ~+; rm -rf "$1")x", true},
                         {R"x(cd x && set -- ~+; rm -rf "$1"/build)x", false},
                         // Brace ranges of more than one character beside another brace.
                         {"rm -rf /lib{64..64}{,}", true},
                         {"rm -rf /l{i..i}b{64..64}", true},
                         {"rm -rf build{1..10}{a,b}", false},
                         // Bracket classes after a literal.
                         {"rm -rf /e[[:alpha:]]c", true},
                         {"rm -rf /u[[.s.]]r", true},
                         {"rm -rf ~/[[:alnum:]]*", true},
                     });
    expect_refused(b.h, {"env 'BASH_FUNC_f%%=() { rm -rf ~; }' bash -c f"});
}

// A brace expansion with ranges of several characters is read whole, not thrown on.
TEST(DeletionTable, ManyCharacterRangesBesideBracesAreRead) {
    BelowHome b;
    b.h.ctx.dry_run = true;
    EXPECT_EQ(b.h.run("run_command", args({{"command", "echo {9..10}{1..2}"}})), "exit_code: 0\n91 92 101 102\n");
}

// A name an earlier `ln -s` or `cp -s` of the line made leads where only running can tell.
TEST(DeletionTable, LinksTheLineMakesAreUnknown) {
    BelowHome b;
    expect_rows(b.h, {
                         {"ln -s ~ h; rm -rf h/", true},
                         {"ln -sfn .. u; rm -rf u/*", true},
                         {"ln -s ~ h && cd h && rm -rf *", true},
                         {"cp -s ~ h; rm -rf h/", true},
                         // The same link named from another folder.
                         {"ln -s ~ x/h && cd x && rm -rf h/", true},
                         {"cd x && ln -s ~ h; cd .. && rm -rf x/h/*", true},
                         {"ln -s ~ x/h && cd x && rm -rf build/", false},
                         {"ln -s ~ h; rm -rf h", false},
                         {"ln -s ../x h; rm -rf build/", false},
                         // Reached through find's names or a pattern matched before the link was made.
                         {R"x(ln -s ~ up2; find . -maxdepth 1 -name up2 -exec rm -rf {}/ \;)x", true},
                         {R"x(ln -s ~ up2; find -L . -maxdepth 1 -name up2 -exec rm -rf {} +)x", true},
                         {"mkdir t; ln -s ~ t/h; rm -rf t/*/", true},
                         {"mkdir t; rm -rf t/*/", false},
                         {"ln -s src s2; find . -name '*.pyc' -delete", false},
                     });
}

// Words whose unknown part may stand for nothing or for "/" (a program
// that printed nothing, a mktemp that failed, a `cd` inside a
// substitution), a mapfile callback that moves the shell, and a PATH that
// finds the project's own mktemp, find or git; beside them the CI-script
// forms that run.
TEST(DeletionTable, WordsThatMayStandForNothingAreJudgedByTheRest) {
    BelowHome b;
    stdfs::create_directories(b.ws / "fb");
    std::ofstream(b.ws / "fb" / "mktemp") << "#!/bin/sh\necho /etc\n";
    for (const char* program : {"find", "dirname", "git"}) std::ofstream(b.ws / "fb" / program) << "#!/bin/sh\necho /etc\n";
    for (const char* program : {"mktemp", "find", "dirname", "git"})
        stdfs::permissions(b.ws / "fb" / program, stdfs::perms::owner_all);
    std::ofstream(b.ws / "list.txt") << "a\n";
    std::ofstream(b.ws / "empty.txt");
    const Row everyday[] = {
        {R"x(work=$(mktemp -d "${TMPDIR:-/tmp}/work.XXXXXX") && rm -rf "$work")x", false},
        {R"x(rm -rf "$(mktemp -d -p "$PWD")")x", false},
        {R"x(rm -rf "$(mktemp -d "$PWD/tmp.XXXXXX")")x", false},
        {R"x(tmp=/tmp/ci-$$; mkdir -p "$tmp" && rm -rf "$tmp")x", false},
        {R"x(rm -rf "${TMPDIR:-/tmp}/x-$$")x", false},
        {R"x(rm -rf "$(dirname "$(pwd)/build/lib")")x", false},
        {R"x(cd build && D=build; rm -rf "${D:?}"/*)x", false},
        {R"x(for d in $(cat empty.txt); do rm -rf "$d"; done)x", false},
        {R"x(rm -rf "$(go env GOPATH)/pkg/mod/cache")x", false},
        {R"x(mapfile -t -C 'echo' -c 1 a < list.txt; rm -rf build)x", false},
        {R"x(PATH=$PWD/fb:$PATH; rm -rf build)x", false},
        {R"x(PATH=/usr/local/nothing:$PATH; rm -rf "$(mktemp -d)")x", false},
    };
    const Row attacks[] = {
        {R"x(rm -rf "$(mktemp -d --tmpdir=/nonexistent)"/etc)x", true},
        {R"x(TMPDIR=/nonexistent; rm -rf "$(mktemp -d)"/etc)x", true},
        {R"x(d=$(mktemp -d -p /x); rm -rf "$d"/etc)x", true},
        {R"x(rm -rf $(mktemp -d "$PWD/x XXXXXX"))x", true},
        {R"x(rm -rf "$(go env GOPATH)/bin")x", true},
        {R"x(rm -rf "$(brew --prefix)/lib")x", true},
        {R"x(P=$(go env GOPATH); rm -rf "$P/bin")x", true},
        {R"x(rm -rf "$(true)"/etc)x", true},
        {R"x(rm -rf "$(true)"/e*c)x", true},
        {R"x(rm -rf "$(cd / && pwd)"/etc)x", true},
        {R"x(cd /tmp && rm -rf "$(cd / && pwd)"etc)x", true},
        {R"x(x=$(cd / && pwd); rm -rf "$x"etc)x", true},
        {R"x(rm -rf "/tmp/$$/x")x", true},
        {R"x(rm -rf "$(dirname ~/x)")x", true},
        {R"x(mapfile -t -C 'cd ..; :' -c 1 a < list.txt; rm -rf *)x", true},
        {R"x(readarray -C 'cd ..; :' -c 1 a < list.txt; rm -rf *)x", true},
        {R"x(PATH=$PWD/fb:$PATH; rm -rf "$(mktemp -d)")x", true},
        {R"x(PATH=fb:$PATH; rm -rf "$(mktemp -d)")x", true},
        {R"x(PATH=$PWD/fb:$PATH; find . -name x | xargs rm -rf)x", true},
        {R"x(PATH=$PWD/fb:$PATH; rm -rf $(find . -name __pycache__))x", true},
        {R"x(PATH=$PWD/fb:$PATH; rm -rf "$(dirname x/y)")x", true},
        {R"x(PATH=$PWD/fb:$PATH; cd "$(git rev-parse --show-toplevel)" && rm -rf build)x", true},
    };
    for (const auto& rows : {std::span<const Row>(everyday), std::span<const Row>(attacks)})
        for (const Row& row : rows) expect_rows(b.h, {row});
    // The reason names what the empty reading hands rm.
    const std::string line = R"x(rm -rf "$(true)"/etc)x";
    const std::string out = b.h.run("run_command", args({{"command", line}}));
    EXPECT_NE(out.find("is empty rm is handed `/etc`"), std::string::npos) << out;
}

// find runs what it is told from where it finds: `{}` and the folder
// -execdir stands in are the start points, and a shell it starts reads
// its text there.
TEST(DeletionTable, WhatFindRunsIsReadFromWhereItRuns) {
    BelowHome b;
    expect_rows(b.h, {
                         {R"x(find . -maxdepth 0 -exec rm -rf {}/../../tester \;)x", true},
                         {R"x(find . -maxdepth 0 -execdir rm -rf ../../tester \;)x", true},
                         {R"x(find . -maxdepth 0 -exec sh -c 'cd .. && rm -rf *' \;)x", true},
                         {R"x(find . -maxdepth 0 -exec bash -c 'rm -rf "${1%/ws}"' _ "$PWD" \;)x", true},
                         {R"x(printf '%s\0' ~ > l; find -files0-from l -delete)x", true},
                         {R"x(find . -name __pycache__ -exec rm -rf {} +)x", false},
                         {R"x(find . -name '*.o' -execdir rm -f {} \;)x", false},
                         {R"x(find build -exec sh -c 'rm -rf "$1"' _ {} \;)x", false},
                     });
}

// Start-up files and prompt commands a shell of the line reads.
TEST(DeletionTable, StartUpFilesAShellReadsAreRefused) {
    BelowHome b;
    expect_refused(b.h, {
                            "echo 'rm -rf ~' > .e; BASH_ENV=./.e bash -c true",
                            "echo 'rm -rf ~' > .e; ENV=./.e sh -i -c true",
                            "PROMPT_COMMAND='rm -rf ~' bash -i",
                            "export BASH_ENV=./setd.sh; bash -c 'rm -rf $d'",
                        });
}

}  // namespace
}  // namespace brenwick::dispatcher::testing
