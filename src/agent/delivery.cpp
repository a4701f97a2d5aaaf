/*
 * Turns a workspace's change into a commit and, when asked, a branch, a push and a pull request,
 * and judges what the delivery may claim about its tests. `deliver_pull_request` is the centre: it
 * takes or makes a verification record, gathers candidate files, filters and stages them, looks
 * for secrets, commits, pushes and opens the pull request, filling its report as it goes.
 * `deliver_turn_change` feeds it from the session's last record. Candidate paths come from
 * summaries, diffs, records or snapshots, and pass the same exclusion rule before staging.
 */
#include "agent/delivery.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "agent/change_audit.hpp"
#include "agent/oneshot.hpp"
#include "agent/reply_text.hpp"
#include "agent/run_evidence.hpp"
#include "config/trust.hpp"
#include "git/run.hpp"
#include "guard/guard.hpp"
#include "http/client.hpp"
#include "platform/process.hpp"
#include "security/path_policy.hpp"
#include "tui/spinner.hpp"
#include "tui/style.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "verification/suite_check.hpp"

namespace brenwick::agent {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::seconds;

constexpr tui::Rgb kGrey = tui::palette::kMutedText;
constexpr std::string_view kGithubHost = "github.com";
constexpr std::string_view kGithubWeb = "https://github.com";
// The timeout message in `deliver_pull_request` spells out "30s" as plain text, so a new value
// here needs the same change there.
constexpr seconds kPushLimit{30};
constexpr seconds kGhLimit{30};
// Applies to one git run, not to a whole delivery: the deadline is worked out anew for each run,
// so several slow runs together may take longer than 120 seconds.
constexpr seconds kGitLimit{120};
// Bounds the delivery's test run and, separately, the later run of the suite as it stood at HEAD,
// so one verification can use this time twice.
constexpr uint64_t kVerificationTimeoutSecs = 60;
constexpr git::GitMode kChange = git::GitMode::Change;

// The outcome of one child process, flattened so that callers can test `ok()` and print
// `reason()`. The defaults describe a run that did not start: `started` is false, `exit_code` is
// -1 and both texts are empty. `refused` is filled only together with `started` false.
struct GitResult {
    bool started = false;
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
    std::string refused;  // why the git runner would not start this run
    // The exit code alone does not settle it: a run cut off by its deadline counts as failed
    // whatever code it holds.
    bool ok() const { return started && exit_code == 0 && !timed_out; }
    // The most specific cause wins. A refused run also has `started` false, so the refusal is
    // looked at first, or its message would be lost behind the general one. After that stderr is
    // preferred, and stdout is used when stderr is empty. A program that failed with code 2 and
    // printed nothing gives "exit status 2".
    std::string reason() const {
        if (!refused.empty()) return refused;
        if (!started) return "could not be started";
        if (timed_out) return "timed out";
        std::string why(utf8::trim(utf8::lossy(err.empty() ? out : err)));
        return why.empty() ? fmt::format("exit status {}", exit_code) : why;
    }
};

// A refusal keeps its message. Another error leaves just `started` false, which `reason()` words
// as "could not be started".
GitResult captured(Result<platform::CaptureResult> done) {
    GitResult r;
    if (!done) {
        if (done.error().kind() == ErrorKind::Refused) r.refused = done.error().message();
        return r;
    }
    r.started = true;
    r.exit_code = done->exit_code;
    r.timed_out = done->timed_out;
    r.out = std::move(done->stdout_text);
    r.err = std::move(done->stderr_text);
    return r;
}

// For programs other than git, such as `gh`. The arguments travel as a vector, so a title or body
// with blanks and quotes stays one argument.
GitResult run_program(const stdfs::path& root, std::vector<std::string> argv, seconds limit, std::stop_token stop) {
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.cwd = root;
    platform::CaptureOptions c;
    c.stop = stop;
    c.deadline = platform::deadline_after(limit);
    return captured(platform::run_capture(o, c));
}

// Reads run as read-only git runs; the branch, staging, commit and push the
// user asked for keep the repository's hooks, filters and credential helpers
// only when the workspace is trusted.
GitResult run_git(const stdfs::path& root, std::vector<std::string> args, seconds limit, std::stop_token stop,
                  git::GitMode mode = git::GitMode::Inspect) {
    git::GitRun how;
    how.mode = mode;
    // The trust lookup is made for changing runs alone; a reading run is marked untrusted even in
    // a trusted workspace.
    how.trusted = mode == git::GitMode::Change && is_workspace_trusted(root);
    how.deadline = platform::deadline_after(limit);
    how.stop = stop;
    return captured(git::run_git(root, std::move(args), how));
}

// Folders and suffixes of material a change listing never delivers.
constexpr std::array<std::string_view, 12> kNoiseDirs = {
    ".git",      ".tox",        ".nox",        "target",       "htmlcov",     ".brenwick",
    ".coverage", "__pycache__", ".mypy_cache", ".ruff_cache",  "node_modules", ".pytest_cache",
};
constexpr std::array<std::string_view, 9> kNoiseSuffixes = {".pyc", ".pyo", ".pyd", ".log", ".tmp",
                                                            ".swp", ".swo", ".bak", ".orig"};
// Further tool caches and environments that staging leaves out as well.
constexpr std::array<std::string_view, 6> kStagingCacheDirs = {".venv", "venv", ".cache", ".next", ".gradle",
                                                               ".DS_Store"};

// Compares whole components, exactly: `build/target/x` has the component `target`, `targets/x`
// does not.
bool has_component(std::string_view path, std::string_view name) {
    for (const auto& part : text::split(path, '/'))
        if (part == name) return true;
    return false;
}

// Never staged: noise, secrets, caches.
bool excluded_from_staging(std::string_view rel) {
    // Noise is matched without regard to case, because `is_noise_change_path` lowers the path
    // first. The cache names below are compared as written: `.DS_Store` matches, `.ds_store` does
    // not.
    if (is_noise_change_path(rel) || security::is_sensitive_path(rel)) return true;
    for (auto c : kStagingCacheDirs)
        if (has_component(rel, c)) return true;
    return false;
}

// Gives paths one separator, so that they compare equal to the generic names from workspace
// captures and can be split by `has_component`.
std::string slashes(std::string s) { return text::replace_all(std::move(s), "\\", "/"); }

// Takes off every quote at both ends, not one matched pair, and leaves escapes inside alone;
// undoing those is the work of `git_unquoted`.
std::string strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

// The name inside a C-style quoted path as git writes it in a listing
// (`"caf\303\251.py"`, `"a \"b\".txt"`): escapes undone, octal bytes put back.
std::string git_unquoted(std::string_view quoted) {
    std::string out;
    for (size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        // A backslash that ends the text has nothing to escape. It is kept as it is, and this test
        // also keeps the read of the next character in bounds.
        if (c != '\\' || i + 1 == quoted.size()) {
            out.push_back(c);
            continue;
        }
        const char e = quoted[++i];
        if (e >= '0' && e <= '7') {
            int value = 0;
            size_t n = 0;
            // Reads at most three octal digits, the first being `e` itself. `\303` gives 3*64 +
            // 0*8 + 3 = 195 (0xC3) and `\251` gives 169 (0xA9); these are the two UTF-8 bytes of
            // one accented letter, pushed one at a time.
            while (n < 3 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7') {
                value = value * 8 + (quoted[i] - '0');
                ++i;
                ++n;
            }
            // The digit loop stops one past the last digit and the outer loop steps on by itself.
            // Without this step back the character after the escape would be lost.
            --i;
            out.push_back(static_cast<char>(value & 0xFF));
            continue;
        }
        switch (e) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'v': out.push_back('\v'); break;
            default: out.push_back(e); break;  // \\ and \" and anything else: the character itself
        }
    }
    return out;
}

// Where the quoted name that ends `line` opens: the last '"' before the
// closing one that no backslash escapes; npos when there is none.
size_t opening_quote(std::string_view line) {
    for (size_t at = line.size() - 1; at-- > 0;) {
        if (line[at] != '"') continue;
        size_t slashes_before = 0;
        while (slashes_before < at && line[at - 1 - slashes_before] == '\\') ++slashes_before;
        // An even run of backslashes consists of escaped backslashes and leaves the quote bare. In
        // an odd run the last backslash belongs to the quote.
        if (slashes_before % 2 == 0) return at;
    }
    return std::string_view::npos;
}

// Keeps the unreserved URL characters and writes every other byte as `%` and two upper-case hex
// digits. A letter outside ASCII becomes several escapes, and `/` becomes `%2F`, so a name stays
// within its own path segment. The loop variable is unsigned so that 0xC3 is formatted as `C3` and
// not as a negative number.
std::string percent_encode(std::string_view piece) {
    std::string out;
    for (unsigned char c : piece) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The changed files of the listing plus the tracked files `git diff` names.
std::vector<std::string> listed_changed_files(const stdfs::path& root, std::string_view change_summary,
                                              std::stop_token stop) {
    // The set merges both sources, drops duplicates and gives a sorted result. The diff adds
    // tracked files the summary does not name. If it fails, as it does in a repository without a
    // commit, the summary's files stand alone.
    std::vector<std::string> listed = changed_files_from_summary(change_summary);
    std::set<std::string> files(listed.begin(), listed.end());
    // NUL-separated: each name as git spells it, so a name outside ASCII
    // is the file's own and `git add` finds it.
    GitResult diff = run_git(root, {"diff", "--name-only", "-z", "HEAD"}, kGitLimit, stop);
    const std::string names = diff.ok() ? diff.out : "";
    for (const std::string& name : text::split(names, '\0')) {
        std::string path = slashes(name);
        if (!path.empty() && !is_noise_change_path(path)) files.insert(std::move(path));
    }
    return {files.begin(), files.end()};
}

// Every path `git status --porcelain -z --untracked-files=all` names (a
// rename's new and old names), as git spells them: no quoting to undo.
std::optional<std::vector<std::string>> status_paths(const stdfs::path& root, std::stop_token stop) {
    GitResult st = run_git(root, {"status", "--porcelain", "-z", "--untracked-files=all"}, kGitLimit, stop);
    if (!st.ok()) return std::nullopt;
    std::vector<std::string> paths;
    const std::vector<std::string> fields = text::split(st.out, '\0');
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        // A field is two status letters, a blank and the path, so ` M a.py` has its path from
        // index 3. Fewer than four characters hold no path, which also drops an empty piece after
        // the last NUL.
        if (f.size() < 4) continue;
        paths.push_back(f.substr(3));
        // A rename or copy carries its old name in the next field.
        if ((f[0] == 'R' || f[0] == 'C') && i + 1 < fields.size()) paths.push_back(fields[++i]);
    }
    return paths;
}

// What a previous record in the session left behind.
struct LastRecord {
    std::vector<std::string> files_modified;
    std::optional<std::string> tests_before;
    std::optional<uint64_t> vulnerable_before;
    // The seed ids are a fallback for the next record: `run_delivery_verification` uses them where
    // the session's snapshot has none of its own.
    std::optional<std::string> reused_seed_id;
    std::optional<std::string> saved_seed_id;
    std::optional<std::string> reused_label;
    bool zero_llm_replay = false;
    // Why that record is not verified; none when it is.
    std::optional<std::string> unverified_note;
    // `delivery_not_verified` passes over the note of a record whose outcome is VERIFIED; a record
    // without an outcome still has its note considered.
    std::optional<std::string> outcome;
    // The command whose run gave that reason.
    std::optional<std::string> test_cmd;
};

// Absent, null and wrongly typed members read as none, and so does a document that is no object,
// so callers need no type checks of their own.
std::optional<std::string> text_member(const json::OrderedJson& o, const char* key) {
    if (o.is_object() && o.contains(key) && o[key].is_string()) return o[key].get<std::string>();
    return std::nullopt;
}

// Reads the stored record member by member. A missing or wrongly typed member leaves its own field
// at the default while the others are still read. None is returned when there is no record or it
// is no JSON object, so a result with empty fields still means that a record exists.
std::optional<LastRecord> last_record_of(const telemetry::SharedTelemetry& t) {
    auto doc = t.snapshot().repair_run;
    if (!doc || !doc->is_object()) return std::nullopt;
    LastRecord last;
    const auto& d = *doc;
    if (d.contains("blast_impact") && d["blast_impact"].is_object() && d["blast_impact"].contains("files_modified"))
        for (const auto& f : d["blast_impact"]["files_modified"])
            if (f.is_string()) last.files_modified.push_back(f.get<std::string>());
    last.tests_before = text_member(d, "tests_before");
    last.unverified_note = text_member(d, "unverified_note");
    last.outcome = text_member(d, "outcome");
    last.test_cmd = text_member(d, "test_cmd");
    if (d.contains("ast_hazards") && d["ast_hazards"].is_object()) {
        const auto& a = d["ast_hazards"];
        // A negative or fractional count is not taken: the field stays unset instead of turning
        // into a wrong unsigned number.
        if (a.contains("vulnerable_before") && a["vulnerable_before"].is_number_unsigned())
            last.vulnerable_before = a["vulnerable_before"].get<uint64_t>();
    }
    if (d.contains("crystal") && d["crystal"].is_object()) {
        const auto& c = d["crystal"];
        last.reused_seed_id = text_member(c, "reused_seed_id");
        last.saved_seed_id = text_member(c, "saved_seed_id");
        last.reused_label = text_member(c, "reused_label");
        last.zero_llm_replay = c.contains("zero_llm_replay") && c["zero_llm_replay"].is_boolean() &&
                               c["zero_llm_replay"].get<bool>();
    }
    return last;
}

// Index saves and restores of a delivery: changing runs, with the
// delivery's own limit and stop.
git::GitRun index_run(const stdfs::path& root, std::stop_token stop) {
    // The deadline counts from this call, so the settings are built afresh for each save or
    // restore. Settings kept from before `git add` would have part of their time used up when a
    // restore needs them.
    git::GitRun how;
    how.mode = kChange;
    how.trusted = is_workspace_trusted(root);
    how.deadline = platform::deadline_after(kGitLimit);
    how.stop = stop;
    return how;
}

// The one test for outcomes that may be claimed as tested. The report's `verified`, the commit
// subject, the pull request title and the gate in `deliver_turn_change` depend on it, so a new
// outcome word counts as unverified until it is added here.
bool outcome_verified(const std::string& outcome) { return outcome == "VERIFIED" || outcome == "ALREADY_PASSING"; }

// Files and directories named for staging, as files: directories are
// walked (never through links), and excluded paths are dropped. A path
// that is gone from disk stays only when git tracks it (a deletion).
std::vector<std::string> stageable_files(const stdfs::path& root, const std::vector<std::string>& candidates,
                                         std::stop_token stop) {
    // A set, since a file can be named by itself and again through its directory. It also puts the
    // list for `git add` in a fixed order.
    std::set<std::string> files;
    std::vector<std::string> missing;
    for (const auto& rel : candidates) {
        if (rel.empty() || excluded_from_staging(rel)) continue;
        std::error_code ec;
        const stdfs::path full = root / rel;
        // Looks at the link itself and not at its target: a link to a directory is staged as one
        // entry, and a dangling link still counts as present.
        const auto st = stdfs::symlink_status(full, ec);
        if (ec || !stdfs::exists(st)) {
            missing.push_back(rel);
        } else if (stdfs::is_directory(st)) {
            stdfs::recursive_directory_iterator it(full, stdfs::directory_options::skip_permission_denied, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                const std::string sub = slashes(stdfs::relative(it->path(), root, ec).generic_string());
                if (ec) break;
                // An excluded directory is not entered, so a `node_modules` inside a new folder
                // costs one check however many files it holds.
                if (excluded_from_staging(sub)) {
                    if (it->is_directory()) it.disable_recursion_pending();
                    continue;
                }
                if (it->is_regular_file() || it->is_symlink()) files.insert(sub);
            }
        } else {
            files.insert(slashes(rel));
        }
    }
    // `git add` fails as a whole on a path that matches nothing. The index is therefore asked
    // which of the missing paths it holds: a deleted tracked file comes back and is staged as a
    // deletion, while a path git does not track drops out.
    if (!missing.empty()) {
        std::vector<std::string> ls = {"ls-files", "-z", "--"};
        ls.insert(ls.end(), missing.begin(), missing.end());
        if (GitResult r = run_git(root, ls, kGitLimit, stop); r.ok())
            for (const auto& tracked : text::split(r.out, '\0'))
                if (!tracked.empty()) files.insert(tracked);
    }
    return {files.begin(), files.end()};
}

// The files of `files` that git ignores and does not track (`git
// check-ignore` leaves tracked files out): `git add` refuses those, and a
// lock file a library keeps out of its repository is one of them.
std::vector<std::string> ignored_by_git(const stdfs::path& root, const std::vector<std::string>& files,
                                        std::stop_token stop) {
    // The names go in through standard input, each ended by a NUL, so a long list cannot overrun
    // the command line and a blank or line break in a name does not split it.
    std::string input;
    for (const auto& f : files) input.append(f).push_back('\0');
    git::GitRun how;
    how.deadline = platform::deadline_after(kGitLimit);
    how.stop = stop;
    how.input = std::move(input);
    auto done = git::run_git(root, {"check-ignore", "-z", "--stdin"}, how);
    // Stays empty when the check fails, so no file is dropped on the strength of a broken answer.
    // Truncated output counts as a failure too, because its last name may be cut short.
    std::vector<std::string> ignored;
    // Status 1: none of them is ignored.
    if (!done || done->exit_code != 0 || done->timed_out || done->truncated) return ignored;
    for (const auto& name : text::split(done->stdout_text, '\0'))
        if (!name.empty()) ignored.emplace_back(name);
    return ignored;
}

// The base branch of the pull request: GITHUB_BASE_REF, BRENWICK_PR_BASE,
// origin's default branch, else "main".
std::string pull_request_base(const stdfs::path& root, std::stop_token stop) {
    // The first variable that is set wins, and git is then not asked at all.
    for (const char* var : {"GITHUB_BASE_REF", "BRENWICK_PR_BASE"})
        if (auto v = env::get(var)) return *v;
    GitResult head = run_git(root, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}, kGitLimit, stop);
    if (head.ok()) {
        std::string text(utf8::trim(utf8::lossy(head.out)));
        // `--short` gives a name such as `origin/main`. The cut is at the first slash, so
        // `origin/release/2` yields `release/2` with its own slash kept.
        if (size_t slash = text.find('/'); slash != std::string::npos) return text.substr(slash + 1);
    }
    return "main";
}

std::string link_style(std::string_view url) { return tui::paint(text::terminal_safe(url), tui::bold(tui::palette::kWhite)); }

// What a commit line says of a change the tests did not verify.
std::string not_verified_why(const RemediationTelemetry* verdict) {
    // No verdict means that no record came with the commit. A failed run gives its state, as in
    // "tests FAILING". A stored note is cleaned for the terminal because it can quote file names.
    if (!verdict) return "no test run";
    if (verdict->outcome == "UNRESOLVED") return fmt::format("tests {}", verdict->tests_after);
    if (verdict->unverified_note) return text::terminal_safe(*verdict->unverified_note);
    return "no test command verified it";
}

// The most names a "Left out" reason lists before it counts the rest.
constexpr size_t kLeftOutNamesShown = 10;

// The names of a "Left out" reason, the first few of a long list.
std::string shown_names(const std::vector<std::string>& names) {
    // Ten names or fewer are shown in full. Of 13 names the first ten are joined and the text ends
    // in "and 3 more".
    if (names.size() <= kLeftOutNamesShown) return text::join(names, ", ");
    std::vector<std::string> head(names.begin(), names.begin() + kLeftOutNamesShown);
    return fmt::format("{} and {} more", text::join(head, ", "), names.size() - kLeftOutNamesShown);
}

// The changed files git lists that neither the snapshot nor a capture made
// now holds (a name the capture never copies, such as `.env.example`, or a
// file past its limits). Those a write of the repair made are its change
// (`written`); of the others nothing tells whether the repair changed them
// (`unknown`). Noise and credential files are left out silently.
struct OutsideSnapshot {
    std::vector<std::string> written;
    std::vector<std::string> unknown;
};
OutsideSnapshot outside_snapshot(const stdfs::path& root, const FileMap& snapshot,
                                 const std::vector<std::string>& candidates,
                                 const std::vector<std::string>* written_by_repair, std::stop_token stop) {
    OutsideSnapshot out;
    const auto listed = status_paths(root, stop);
    // Both the listing and a fresh capture are needed to tell what lies outside. If either fails,
    // both lists come back empty.
    if (!listed) return out;
    auto now = capture_workspace_files(root, CaptureOptions{std::nullopt});
    if (!now) return out;
    std::set<std::string> seen;
    for (const std::string& raw : *listed) {
        const std::string f = slashes(raw);
        // `insert` tells whether the name is new, so a path that git lists twice is judged once. A
        // trailing slash marks a directory entry, which is no file to compare.
        if (f.empty() || f.back() == '/' || excluded_from_staging(f) || !seen.insert(f).second) continue;
        const stdfs::path p(f);
        // A file held by either capture was already within reach of the comparison in
        // `files_changed_since`, so it is not repeated here, whether it changed or not.
        if (snapshot.count(p) || now->count(p)) continue;
        if (std::find(candidates.begin(), candidates.end(), f) != candidates.end()) continue;
        // With a null list nothing can be put down to the repair, and the file goes to `unknown`.
        const bool written = written_by_repair && std::find(written_by_repair->begin(), written_by_repair->end(),
                                                            f) != written_by_repair->end();
        (written ? out.written : out.unknown).push_back(f);
    }
    return out;
}

}  // namespace

// The three things a delivery needs from a turn: how to run the test command, where to print and
// when to stop. `run_tool` may be empty; `run_delivery_verification` then goes through the
// dispatcher.
DeliveryEnv delivery_env(const AgentContext& ctx) {
    return DeliveryEnv{ctx.run_tool, ctx.console, ctx.client_env.stop};
}

bool is_noise_change_path(std::string_view path) {
    // Lowered before matching, so entries of both tables must be lower case or they could not
    // match. `Out/X.LOG` is noise through `.log`. A directory name counts anywhere in the path, a
    // suffix at its end. An empty path counts as noise.
    const std::string p = text::ascii_lower(slashes(strip_quotes(utf8::trim(path))));
    if (p.empty()) return true;
    for (auto d : kNoiseDirs)
        if (has_component(p, d)) return true;
    for (auto s : kNoiseSuffixes)
        if (p.ends_with(s)) return true;
    return false;
}

// Judges a line by its last word, which is where a status listing has its path: ` M out/a.log`
// goes, ` M src/a.cpp` stays. A diffstat line such as `a.log | 2 +-` ends in its marks and
// therefore stays here; `changed_files_from_summary` drops it by its `|`.
std::string drop_ignored_path_lines(std::string_view listing) {
    std::vector<std::string> kept;
    for (std::string_view line : text::split_lines(listing)) {
        line = utf8::trim_end(line);
        if (line.empty()) continue;
        auto words = text::split_whitespace(line);
        if (!words.empty() && is_noise_change_path(words.back())) continue;
        kept.emplace_back(line);
    }
    return text::join(kept, "\n");
}

std::vector<std::string> changed_files_from_summary(std::string_view change_summary) {
    std::set<std::string> files;
    const std::string kept = drop_ignored_path_lines(change_summary);
    for (std::string_view line : text::split_lines(kept)) {
        line = utf8::trim(line);
        // A `|` marks a diffstat line, whose last word is no path. Fewer than three characters
        // cannot hold a status mark, a blank and a name.
        if (line.size() < 3 || line.find('|') != std::string_view::npos) continue;
        std::string path;
        // A quoted path (git quotes names with blanks, quotes and bytes
        // outside ASCII) is taken whole, as the name git quoted.
        if (size_t open = line.size() > 1 && line.back() == '"' ? opening_quote(line) : std::string::npos;
            open != std::string_view::npos) {
            path = slashes(git_unquoted(line.substr(open + 1, line.size() - open - 2)));
        } else {
            auto words = text::split_whitespace(line);
            if (words.empty()) continue;
            // For a rename written as `old -> new` the last word is the new name, and the old one
            // is not taken from this line.
            path = slashes(strip_quotes(words.back()));
        }
        // A word that starts with a plus or minus is taken for a change mark and not for a file
        // name.
        if (path.empty() || path.front() == '+' || path.front() == '-' || is_noise_change_path(path)) continue;
        files.insert(std::move(path));
    }
    return {files.begin(), files.end()};
}

bool is_placeholder_test_command(std::string_view command) {
    static constexpr std::array<std::string_view, 6> kNoOps = {"true", ":", "exit 0", "/bin/true", "/usr/bin/true",
                                                               "exit"};
    // The whole trimmed command must match: `true` is a placeholder, `true && pytest` is not. A
    // blank command counts as one too, and that is how a delivery without a test command ends up
    // as APPLIED_NO_TEST_GATE.
    const std::string_view c = utf8::trim(command);
    if (c.empty()) return true;
    return std::find(kNoOps.begin(), kNoOps.end(), c) != kNoOps.end();
}

namespace {

// The uncommitted change as git sees it against HEAD: changed, deleted and
// untracked files (each file of a new folder, not the folder). `head` gets
// the committed text of each file HEAD holds. None without a commit.
std::optional<std::vector<std::string>> uncommitted_change(const stdfs::path& root, FileMap& head, std::stop_token stop) {
    // Two listings, because a diff against HEAD does not name untracked files, and
    // `--exclude-standard` keeps ignored ones out of the second.
    GitResult diff = run_git(root, {"diff", "--name-only", "HEAD"}, kGitLimit, stop);
    GitResult untracked = run_git(root, {"ls-files", "--others", "--exclude-standard"}, kGitLimit, stop);
    // If either listing fails the answer is none, since half of it would make the change look
    // smaller than it is.
    if (!diff.ok() || !untracked.ok()) return std::nullopt;
    std::vector<std::string> changed;
    for (const GitResult* listing : {&diff, &untracked})
        for (std::string_view line : text::split_lines(listing->out)) {
            const std::string path(utf8::trim(line));
            if (path.empty() || is_noise_change_path(path)) continue;
            if (std::find(changed.begin(), changed.end(), path) != changed.end()) continue;
            changed.push_back(path);
            // `git show` fails for a file that HEAD does not hold. The file then gets no entry in
            // `head`, which tells a new file apart from one whose committed text is empty.
            GitResult shown = run_git(root, {"show", "HEAD:" + path}, kGitLimit, stop);
            if (shown.ok()) head[stdfs::path(path)] = shown.out;
        }
    return changed;
}

// Why the delivery's passing run may not say VERIFIED, worded for the
// change it delivers: the session's last record was not verified, its
// files are still changed and the delivery's run does not cover its reason
// (that reason is carried, never upgraded); the change holds a file the
// runner reads, or a weakened test; or it holds test code and the suite as
// it stands at HEAD fails, or could not be run there. Passed with test code:
// `outside` names it.
std::optional<std::string> delivery_not_verified(const stdfs::path& root, const std::optional<LastRecord>& last,
                                                 const std::string& test_command, RemediationTelemetry& r,
                                                 std::stop_token stop) {
    // The first reason found is returned. Reasons carried over from the last record come first,
    // then the comparison with HEAD, and the second run of the suite comes last, because it is the
    // one step here that runs tests. `r` is changed in two cases: a passing older suite adds to
    // `outside_evidence`, and a failing one replaces the outcome.
    FileMap head;
    auto changed = uncommitted_change(root, head, stop);
    if (!changed) return std::nullopt;
    // The delivery's own run is the project's whole suite, so a reason given
    // to a run of some other line (`pytest -q -k add0`: short of the whole
    // suite) is answered by it, and the checks below judge the change
    // afresh. A reason given to a run of this very command is one its pass
    // does not answer (a file the runner reads changed): it stands while
    // the files it was about are still changed; so does one given to no
    // run at all.
    if (last && last->unverified_note && last->outcome != "VERIFIED" &&
        (!last->test_cmd || utf8::trim(*last->test_cmd) == utf8::trim(test_command))) {
        // The old reason lives on through the files that are still changed. If the last record was
        // about `a.py` and `b.py` and `a.py` has since been put back, the text names `b.py` alone;
        // with both put back the reason is dropped.
        std::vector<std::string> still;
        for (const auto& f : last->files_modified)
            if (std::find(changed->begin(), changed->end(), f) != changed->end()) still.push_back(f);
        if (!still.empty())
            return fmt::format("the change holds {}, which the session's last run did not verify: {}",
                               text::join(still, ", "), *last->unverified_note);
    }
    // Either kind settles the question without a second run: changed settings that the runner
    // reads, or a weakened test, may be why the suite passed.
    if (auto change = find_uncertified_test_change(root, *changed, head)) {
        if (change->kind == TestChange::Kind::ConfigChanged)
            return fmt::format("the change holds {}, which the run reads", change->path);
        return fmt::format("the change holds a weakened test: {}", change->detail.empty() ? change->path : change->detail);
    }
    const std::vector<TestCodeChange> tests = find_test_code_changes(root, *changed, head);
    if (tests.empty()) return std::nullopt;
    const std::string files = test_code_paths(tests);
    std::optional<std::string> inseparable;
    // When `inseparable` is set, the test changes cannot be taken back on their own. The second
    // run is then skipped and `prior` keeps its default value.
    const std::vector<verification::SuiteChange> undo = undo_of(root, tests, inseparable);
    verification::SuiteCheck prior;
    if (!inseparable)
        prior = verification::run_suite_as_it_stood(root, test_command, undo,
                                                     std::chrono::seconds(kVerificationTimeoutSecs), stop);
    // The suite passes without the new test code as well, so the verdict does not rest on that
    // code. The files are still named in the record.
    if (prior.result == verification::SuiteCheck::Result::Passed) {
        for (const auto& t : tests) r.outside_evidence.push_back(t.path);
        return std::nullopt;
    }
    // Replaces the VERIFIED and PASSING that the caller had already written into `r`: the
    // delivery's own run passed, but not without the changed tests.
    if (prior.result == verification::SuiteCheck::Result::Failed) {
        r.outcome = "UNRESOLVED";
        r.tests_after = "FAILING";
        return fmt::format("the change holds test code: {}; the suite as it stood at the last commit fails", files);
    }
    if (prior.result == verification::SuiteCheck::Result::NoResult)
        return fmt::format("the change holds test code: {}; the suite as it stood at the last commit showed no passing "
                           "result ({})",
                           files, prior.why);
    return fmt::format("the change holds test code: {}; the suite as it stood at the last commit was not run", files);
}

}  // namespace

// Builds the record that a pull request carries. A placeholder command runs nothing and gives
// APPLIED_NO_TEST_GATE. Otherwise the command runs once: a failure is UNRESOLVED, and a pass is
// VERIFIED unless `delivery_not_verified` finds a reason against it. `session` may be null; the
// record then has no earlier one to draw on and is not stored.
RemediationTelemetry run_delivery_verification(const stdfs::path& root, std::string_view change_summary,
                                               std::string_view test_command,
                                               const telemetry::SharedTelemetry* session, bool quiet, bool json,
                                               const DeliveryEnv& env) {
    // A steady clock, so that a change of the system time during the run cannot distort
    // `duration_secs`.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> changed = listed_changed_files(root, change_summary, env.stop);
    const telemetry::SharedTelemetry telemetry = session ? *session : telemetry::SharedTelemetry{};
    const std::optional<LastRecord> last = session ? last_record_of(*session) : std::nullopt;
    // With nothing left to list, for instance because the change is already committed, the last
    // record's files stand in, so that the audit and the impact check still have files to judge.
    if (changed.empty() && last) changed = last->files_modified;

    RemediationTelemetry r;
    r.mode = "pr";
    // This function runs no test on the state before the change. The value is the last record's or
    // says that nothing was run.
    r.tests_before = last && last->tests_before ? *last->tests_before : "NOT_RUN";
    const std::optional<uint64_t> before = last ? last->vulnerable_before : std::nullopt;
    if (is_placeholder_test_command(test_command)) {
        // A command that cannot fail proves nothing: the change goes out as
        // applied, never as verified.
        r.outcome = "APPLIED_NO_TEST_GATE";
        r.tests_after = "NO_TEST_SUITE";
    } else {
        ParsedToolCall call{"run_command", json::Json{{"command", std::string(test_command)}}, false};
        // Nobody approved installs here: a missing module fails the run.
        const ToolRunOptions o{root.string(), kVerificationTimeoutSecs, AutonomyMode::Auto, false, false, false,
                               std::nullopt};
        // A runner handed in through `env` takes precedence; otherwise the call goes through the
        // dispatcher with this telemetry and stop token.
        const ToolExecutor run = env.run_tool ? env.run_tool : dispatcher_tool_executor(telemetry, env.stop);
        const std::string output = run(call, o);
        const bool passed = test_run_passed(output);
        r.outcome = passed ? "VERIFIED" : "UNRESOLVED";
        r.tests_after = passed ? "PASSING" : "FAILING";
        // Recorded so that a later delivery can tell whether its own command is the one that
        // produced a reason. `delivery_not_verified` compares the two.
        r.test_cmd = std::string(test_command);
        if (passed)
            if (auto reason = delivery_not_verified(root, last, std::string(test_command), r, env.stop)) {
                // UNRESOLVED can come only from the helper at this point and must stand. The other
                // reasons turn the pass into an applied change without a test result.
                if (r.outcome != "UNRESOLVED") {
                    r.outcome = "APPLIED_NO_TEST_GATE";
                    r.tests_after = "NOT_RUN";
                }
                r.unverified_note = std::move(*reason);
            }
    }
    r.ast_hazards = audit_changed_files(root, changed, before);
    r.blast_impact = assess_change_blast_impact(root, changed, nullptr, env.stop);
    if (session) r.vestrel = token_savings_since(*session, std::nullopt);
    const auto snap = telemetry.snapshot();
    // A seed id in the current snapshot wins over the one in the last record, which fills in where
    // the snapshot has none.
    r.crystal.reused_seed_id = snap.last_reused_crystal ? snap.last_reused_crystal
                                                        : (last ? last->reused_seed_id : std::nullopt);
    r.crystal.saved_seed_id = snap.last_saved_crystal ? snap.last_saved_crystal
                                                      : (last ? last->saved_seed_id : std::nullopt);
    if (last) {
        r.crystal.reused_label = last->reused_label;
        r.crystal.zero_llm_replay = last->zero_llm_replay;
    }
    r.duration_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Comes after the fields above are filled, the duration included, and before the record is
    // stored and printed, so both carry the hash.
    compute_receipt_hash(r);
    if (session) store_last_remediation(*session, r);
    if (!quiet && !json) print_verification_receipt(r, env.console.out);
    return r;
}

// None means that there is no record yet, or one without a hash. A value taken before a turn
// serves as `hash_before` in `deliver_turn_change`, which reads the same member.
std::optional<std::string> last_receipt_hash(const telemetry::SharedTelemetry& session) {
    const auto doc = session.snapshot().repair_run;
    return doc ? text_member(*doc, "receipt_hash") : std::nullopt;
}

// Commits what a turn changed on the strength of the record the turn left behind, without running
// tests again. Outside a dry run, the record must be new and its outcome verified to get as far as
// `deliver_pull_request`, which then takes both its verdict and its file list from it. `pr` is
// switched off on each path that reaches that call.
void deliver_turn_change(const AgentContext& ctx, const std::optional<std::string>& hash_before,
                         bool say_when_unchanged) {
    const Cli& s = ctx.settings;
    if (!(s.commit || s.branch.has_value() || s.pr)) return;
    const bool quiet = s.quiet || s.json;
    const DeliveryEnv env = delivery_env(ctx);
    auto note = [&](std::string_view line) {
        if (!quiet)
            env.console.out(fmt::format("  {} {}", tui::paint("\xE2\x96\xB2", tui::bold(kGrey)), line));
    };
    // A copy, because `pr` is switched off below while the context's own settings have to keep it.
    Cli settings = s;
    if (settings.dry_run) {
        // Delivery says itself that a dry run changes nothing.
        settings.pr = false;
        (void)deliver_pull_request(ctx.workspace, "", "", 1, nullptr, nullptr, settings, quiet, env);
        return;
    }
    const telemetry::SharedTelemetry& session = ctx.client_env.telemetry;
    const auto doc = session.snapshot().repair_run;
    const std::optional<std::string> hash = doc ? text_member(*doc, "receipt_hash") : std::nullopt;
    // The same hash as before means that this turn stored no new record. With `hash_before` none,
    // a record with a hash counts as new.
    if (!doc || !hash || hash == hash_before) {
        if (say_when_unchanged) note("Nothing committed: this turn changed no file.");
        return;
    }
    if (settings.pr) {
        settings.pr = false;
        note("No pull request opened: a plain turn does not open one (`/pr` and `--fix --pr` verify the change "
             "first).");
        // If `pr` was the one thing asked for, nothing is left to do. A commit or branch asked for
        // along with it still goes ahead.
        if (!settings.commit && !settings.branch) return;
    }
    // Rebuilt from the stored document with the members that delivery reads. The defaults lean to
    // the unverified side: a missing outcome becomes the empty text, which `outcome_verified`
    // turns down.
    RemediationTelemetry record;
    record.mode = text_member(*doc, "mode").value_or("turn");
    record.outcome = text_member(*doc, "outcome").value_or("");
    record.tests_after = text_member(*doc, "tests_after").value_or("NOT_RUN");
    record.test_cmd = text_member(*doc, "test_cmd");
    record.unverified_note = text_member(*doc, "unverified_note");
    record.receipt_hash = *hash;
    if (const auto last = last_record_of(session)) record.blast_impact.files_modified = last->files_modified;
    if (!outcome_verified(record.outcome)) {
        std::string why = record.unverified_note ? *record.unverified_note
                          : record.outcome == "UNRESOLVED" ? fmt::format("tests {}", record.tests_after)
                                                           : std::string("no test run verified it");
        note(fmt::format("Nothing committed: this turn's change was not verified ({}). `--commit` commits a change "
                         "once its tests pass.",
                         text::terminal_safe(why)));
        return;
    }
    (void)deliver_pull_request(ctx.workspace, "", record.test_cmd.value_or(""), 1, &record, &session, settings, quiet,
                               env);
}

std::optional<GithubRepository> github_repository(std::string_view remote_url) {
    std::string_view u = utf8::trim(remote_url);
    // Loops because the endings can be stacked: for `owner/tool.git/` the slash goes first, then
    // `.git`, which leaves `owner/tool`.
    while (true) {
        if (u.ends_with(".git")) u.remove_suffix(4);
        else if (u.ends_with("/")) u.remove_suffix(1);
        else break;
    }
    const std::string https = std::string(kGithubHost) + "/";
    const std::string ssh = std::string(kGithubHost) + ":";
    size_t at = u.find(https);
    size_t len = https.size();
    // The web form has a slash after the host and the short ssh form a colon. `len` follows the
    // form that matched, so that the cut below falls right after the separator.
    if (at == std::string_view::npos) {
        at = u.find(ssh);
        len = ssh.size();
    }
    if (at == std::string_view::npos) return std::nullopt;
    auto pieces = text::split(u.substr(at + len), '/');
    // An owner and a name are both required; further pieces after them are ignored.
    if (pieces.size() < 2 || pieces[0].empty() || pieces[1].empty()) return std::nullopt;
    return GithubRepository{pieces[0], pieces[1]};
}

// Failures look alike to the caller: no token, a transport error, a status outside 200 to 299 or a
// reply without a text `html_url` give none. Nothing is printed here, because
// `deliver_pull_request` goes on to try `gh`. Without a token no request is sent.
std::optional<std::string> open_pull_request_rest(const GithubRepository& repo, std::string_view base,
                                                  std::string_view head, std::string_view title,
                                                  std::string_view body, std::stop_token stop) {
    auto token = env::get("GITHUB_TOKEN");
    if (!token) return std::nullopt;
    // A blank value counts as unset. Trailing slashes are cut because the path added below starts
    // with its own.
    std::string api = env::get_nonblank("GITHUB_API_URL").value_or("https://api.github.com");
    while (!api.empty() && api.back() == '/') api.pop_back();
    // Each piece is encoded on its own, so a name can never change the path.
    const std::string url = api + "/repos/" + percent_encode(repo.owner) + "/" + percent_encode(repo.name) + "/pulls";
    json::Json payload = {{"base", base}, {"body", body}, {"head", head}, {"title", title}};
    // The client follows no redirect: the token goes to this host only.
    http::HttpClient client;
    auto reply = client.post(url,
                             {{"User-Agent", "Brenwick-Agent"},
                              {"Authorization", "Bearer " + *token},
                              {"Accept", "application/vnd.github+json"},
                              {"Content-Type", "application/json"}},
                             json::dump(payload), stop);
    if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
    auto doc = json::parse(reply->body);
    if (!doc || !doc->is_object() || !doc->contains("html_url") || !(*doc)["html_url"].is_string()) return std::nullopt;
    return (*doc)["html_url"].get<std::string>();
}

// Compares contents, not times. The first loop finds new and edited files, the second those the
// snapshot holds and the workspace no longer does. What may not be staged is dropped, and the rest
// comes back sorted and with forward slashes. A failed capture gives an empty list, the same as no
// change.
std::vector<std::string> files_changed_since(const stdfs::path& root, const FileMap& snapshot) {
    std::vector<std::string> changed;
    auto now = capture_workspace_files(root, CaptureOptions{std::nullopt});
    if (!now) return changed;
    for (const auto& [path, text] : *now) {
        auto it = snapshot.find(path);
        if (it == snapshot.end() || it->second != text) changed.push_back(path.generic_string());
    }
    for (const auto& [path, text] : snapshot)
        if (!now->count(path)) changed.push_back(path.generic_string());
    std::vector<std::string> kept;
    for (auto& f : changed)
        if (!excluded_from_staging(f)) kept.push_back(std::move(f));
    std::sort(kept.begin(), kept.end());
    return kept;
}

namespace {

// The largest file a change picture hashes; a larger one counts as unread.
constexpr std::size_t kPictureFileCap = 64u << 20;

// None stands for a file that could not be read, for example one that is gone or over the cap.
// Keeping the hash instead of the bytes holds a picture small however large the files are.
std::optional<std::string> picture_of(const stdfs::path& root, const std::string& rel) {
    auto bytes = fs::read_regular_file(root / rel, kPictureFileCap);
    if (!bytes) return std::nullopt;
    return hash::sha256_hex(*bytes);
}

}  // namespace

// Keyed by git's own spelling, because `changed_since_picture` looks names up before it turns
// backslashes; a key altered here would not be found there. Entries ending in a slash are
// directories and have no bytes to hash. None means that git status failed, while a clean tree
// gives an empty picture.
std::optional<ChangePicture> take_change_picture(const stdfs::path& root, std::stop_token stop) {
    const auto listed = status_paths(root, stop);
    if (!listed) return std::nullopt;
    ChangePicture picture;
    for (const std::string& f : *listed)
        if (!f.empty() && f.back() != '/') picture[f] = picture_of(root, f);
    return picture;
}

// Separates changes made since the picture from edits that were there before. If `before` holds
// `a.py` and `b.py`, and git now lists both plus `c.py`, then `c.py` is returned as new, `a.py` if
// its hash differs, and `b.py` not at all if its hash is the same.
std::vector<std::string> changed_since_picture(const stdfs::path& root, const ChangePicture& before,
                                               std::stop_token stop) {
    std::set<std::string> changed;
    const auto listed = status_paths(root, stop);
    if (!listed) return {};
    for (const std::string& f : *listed) {
        if (f.empty() || f.back() == '/' || excluded_from_staging(slashes(f))) continue;
        const auto was = before.find(f);
        // Listed before with the same bytes (or unread both times): the
        // user's own edit, untouched.
        if (was != before.end() && was->second == picture_of(root, f)) continue;
        changed.insert(slashes(f));
    }
    return {changed.begin(), changed.end()};
}

// Credential files are named apart so that the caller can mention them. `stageable_files` drops
// them by the same `is_sensitive_path` test, so a credential does not also turn up in `files`.
ListedChange change_to_deliver(const stdfs::path& root, std::string_view change_summary, std::stop_token stop) {
    ListedChange change;
    const std::vector<std::string> listed = listed_changed_files(root, change_summary, stop);
    for (const std::string& f : listed)
        if (security::is_sensitive_path(f)) change.credentials.push_back(f);
    change.files = stageable_files(root, listed, stop);
    return change;
}

// None means that delivery may go ahead, and also that there was nothing to check: a dry run, or
// no branch, commit or pull request asked for.
std::optional<std::string> delivery_refusal(const stdfs::path& root, const Cli& settings, std::stop_token stop) {
    if (settings.dry_run || !(settings.branch.has_value() || settings.commit || settings.pr)) return std::nullopt;
    GitResult r = run_git(root, {"rev-parse", "--is-inside-work-tree"}, kGitLimit, stop);
    if (!r.refused.empty()) return r.refused;
    // A nonzero exit, as outside a work tree, is a refusal. A run that timed out, or did not start
    // for a reason other than a refusal, is not treated as one here.
    if (r.started && !r.timed_out && r.exit_code != 0) return "git rev-parse: " + r.reason();
    return std::nullopt;
}

// Goes to the error stream and takes no `quiet` flag, so a failure shows even in a silent run.
// `why` can hold git's own output, hence the cleaning for the terminal.
void print_delivery_failure(const AgentConsole& console, std::string_view why) {
    console.err(fmt::format("  {} Delivery failed: {}", tui::paint("[FAIL]", tui::bold(tui::palette::kAlertRed)),
                            text::terminal_safe(why)));
}

// The steps run in a fixed order, and an early return hands back the report as filled so far:
// `branch_created`, `committed` and `pushed` tell how far a failed delivery got. A branch that was
// made is not removed when a later step fails. `record`, `session`, `snapshot` and
// `written_by_repair` may be null.
DeliveryReport deliver_pull_request(const stdfs::path& root, std::string_view change_summary,
                                    std::string_view test_command, uint64_t round,
                                    const RemediationTelemetry* record, const telemetry::SharedTelemetry* session,
                                    const Cli& settings, bool quiet, const DeliveryEnv& env, const FileMap* snapshot,
                                    const std::vector<std::string>* written_by_repair) {
    DeliveryReport report;
    auto say = [&](std::string_view l) {
        if (!quiet) env.console.out(l);
    };
    // The report keeps the first failure, the one nearest the cause; later ones are printed as
    // well but do not replace it.
    auto fail = [&](std::string why) {
        if (!report.failure) report.failure = why;
        print_delivery_failure(env.console, why);
    };
    const Cli& s = settings;
    const bool asked = s.branch.has_value() || s.commit || s.pr;
    if (s.dry_run) {
        if (asked)
            say(fmt::format("  {} Skipped automated git branch/commit/PR delivery because dry-run mode is enabled.",
                            tui::paint("[DRY-RUN]", tui::bold(kGrey))));
        return report;
    }
    if (!asked) return report;
    report.attempted = true;
    const auto stop = env.stop;
    // Asked before the verification, so that no test suite is run for a folder git cannot commit
    // in.
    if (auto refused = delivery_refusal(root, s, stop)) {
        fail(*refused);
        return report;
    }

    // Verification costs a test run, so it is done for a pull request that comes without a ready
    // record. A record handed in may lack its hash, which the commit subject prints.
    if (s.pr) {
        report.record = record ? *record
                               : run_delivery_verification(root, change_summary, test_command, session, quiet,
                                                           s.json, env);
        if (report.record->receipt_hash.empty()) compute_receipt_hash(*report.record);
    }
    const RemediationTelemetry* rec = report.record ? &*report.record : nullptr;
    // The verdict the delivery may claim: the record it carries, else the
    // one handed in (a commit without `pr` still comes from a repair run).
    const RemediationTelemetry* verdict = rec ? rec : record;
    report.verified = verdict && outcome_verified(verdict->outcome);

    // A pull request needs a head branch; if none was named, round 3 gives
    // `fix/brenwick-remediation-round-3`. From here on `pr` implies that `branch` holds a value,
    // and the push step dereferences it on that ground.
    std::optional<std::string> branch = s.branch;
    if (!branch && s.pr) branch = fmt::format("fix/brenwick-remediation-round-{}", round);
    if (branch) {
        GitResult r = run_git(root, {"checkout", "-b", *branch}, kGitLimit, stop, kChange);
        if (!r.ok()) {
            // Never commit onto the current branch instead of the one asked for.
            fail(fmt::format("git checkout -b {}: {}", *branch, r.reason()));
            return report;
        }
        report.branch_created = true;
        say(fmt::format("  {} Switched to branch `{}`", tui::paint("[BRANCH]", tui::bold(tui::palette::kBrightWhite)),
                        tui::paint(text::terminal_safe(*branch), tui::fg(tui::palette::kBrightWhite))));
    }
    if (!s.commit && !s.pr) return report;

    // Three sources, the most exact first: the comparison with the copy taken before the repair,
    // then the files the verdict names, then whatever the summary and git list. The last can also
    // hold edits that were there before the repair.
    std::vector<std::string> candidates;
    if (snapshot)
        candidates = files_changed_since(root, *snapshot);
    else if (verdict && !verdict->blast_impact.files_modified.empty())
        candidates = verdict->blast_impact.files_modified;
    else
        candidates = listed_changed_files(root, change_summary, stop);
    if (snapshot) {
        OutsideSnapshot outside = outside_snapshot(root, *snapshot, candidates, written_by_repair, stop);
        candidates.insert(candidates.end(), outside.written.begin(), outside.written.end());
        report.not_compared = std::move(outside.unknown);
    }
    report.staged = stageable_files(root, candidates, stop);
    // Asked before staging, since an ignored path makes `git add` end in an error and that would
    // stop the delivery.
    report.ignored = ignored_by_git(root, report.staged, stop);
    // A file that the snapshot lacks and the repair's list of writes does not name came from
    // somewhere else, for example from a test run. This needs both sources; with either one null
    // no file is judged this way.
    if (snapshot && written_by_repair)
        for (const std::string& f : report.staged)
            if (!snapshot->count(stdfs::path(f)) &&
                std::find(written_by_repair->begin(), written_by_repair->end(), f) == written_by_repair->end())
                report.not_by_repair.push_back(f);
    // Both groups leave the staging list but stay in the report, so that the messages below can
    // name them.
    std::erase_if(report.staged, [&](const std::string& f) {
        for (const auto* out : {&report.ignored, &report.not_by_repair})
            if (std::find(out->begin(), out->end(), f) != out->end()) return true;
        return false;
    });
    std::vector<std::string> reasons;
    if (!report.ignored.empty()) reasons.push_back(fmt::format("ignored by git: {}", text::join(report.ignored, ", ")));
    if (!report.not_by_repair.empty())
        reasons.push_back(fmt::format("not written by the repair: {}", text::join(report.not_by_repair, ", ")));
    if (!report.not_compared.empty())
        reasons.push_back(fmt::format("not in the copy taken before the repair, so not known to be its change: {}",
                                      shown_names(report.not_compared)));
    const std::string left_out = text::join(reasons, "; ");
    // The reasons go into the failure text, so that a change made up of left-out files is not
    // mistaken for an empty one.
    if (report.staged.empty()) {
        fail(left_out.empty() ? std::string("the change holds no file to commit")
                              : fmt::format("the change holds no file to commit ({})", left_out));
        return report;
    }
    // Taken before `git add`, so that the earlier index entries of these files can be put back if
    // a secret stops the commit. Saved any later it would hold the delivery's own staging.
    const guard::SavedIndex before_add = guard::save_index_entries(root, report.staged, index_run(root, stop));
    std::vector<std::string> add = {"add", "--"};
    add.insert(add.end(), report.staged.begin(), report.staged.end());
    if (GitResult r = run_git(root, add, kGitLimit, stop, kChange); !r.ok()) {
        fail("git add: " + r.reason());
        return report;
    }
    // A credential the change would put into history stops the delivery,
    // whoever wrote it: the commit is what the guard's hook would refuse.
    if (auto leak = guard::staged_secret_refusal(root, report.staged)) {
        // A failed restore must not hide the finding: its message is appended, and the refusal
        // remains the reported failure.
        if (auto restored = guard::restore_index_entries(root, report.staged, before_add, index_run(root, stop));
            !restored)
            *leak += fmt::format("; the staged files stay staged ({})", restored.error().message());
        fail(*leak);
        return report;
    }
    // The subject says verified only when the verdict does. With a record it also carries the
    // receipt hash: failing tests in round 2 give a `chore` subject that ends in the round,
    // FAILING and the hash.
    std::string subject;
    if (!rec && report.verified)
        subject = fmt::format("fix(remediation): verified tests green via Brenwick (round {})", round);
    else if (!rec)
        subject = fmt::format("chore(brenwick): workspace updates (round {})", round);
    else if (outcome_verified(rec->outcome))
        subject = fmt::format("fix(remediation): verified tests green via Brenwick (round {}, {})", round,
                              rec->receipt_hash);
    else
        subject = fmt::format("chore(brenwick): workspace updates (round {}, {}, {})", round, rec->tests_after,
                              rec->receipt_hash);
    // The message is history too; the guard's hook never sees it.
    if (auto leak = guard::message_secret_refusal(subject)) {
        // The files are already staged at this point, so a refused message has to undo the `git
        // add` just as a refused file does.
        if (auto restored = guard::restore_index_entries(root, report.staged, before_add, index_run(root, stop));
            !restored)
            *leak += fmt::format("; the staged files stay staged ({})", restored.error().message());
        fail(*leak);
        return report;
    }
    // Only the staged files are committed, whatever else the index held.
    std::vector<std::string> commit = {"commit", "-m", subject, "--"};
    commit.insert(commit.end(), report.staged.begin(), report.staged.end());
    if (GitResult r = run_git(root, commit, kGitLimit, stop, kChange); !r.ok()) {
        fail("git commit: " + r.reason());
        return report;
    }
    report.committed = true;
    if (report.verified)
        say(fmt::format("  {} Fix committed cleanly: `{}`",
                        tui::paint("\xE2\x9C\x94", tui::bold(tui::palette::kBrightWhite)),
                        tui::paint(subject, tui::fg(tui::palette::kBrightWhite))));
    else
        // The commit holds work the tests did not verify: its subject says
        // so, and so does this line.
        say(fmt::format("  {} Committed as work in progress, not verified ({}): `{}`",
                        tui::paint("\xE2\x96\xB2", tui::bold(kGrey)), not_verified_why(verdict),
                        tui::paint(subject, tui::fg(tui::palette::kBrightWhite))));
    if (!is_workspace_trusted(root))
        say(fmt::format("  {} The repository's hooks were not run: the workspace is untrusted.",
                        tui::paint("[INFO]", tui::bold(kGrey))));
    if (!left_out.empty())
        say(fmt::format("  {} Left out of the commit, {}", tui::paint("\xE2\x96\xB2", tui::bold(kGrey)),
                        text::terminal_safe(left_out)));
    if (!s.pr) return report;

    const std::string& br = *branch;
    say(fmt::format("  {} Engaging Automated Git Delivery to Pull Request...", tui::paint("\xE2\x97\x86", tui::bold(kGrey))));
    GitResult remote = run_git(root, {"remote", "get-url", "origin"}, kGitLimit, stop);
    const std::string remote_url = remote.ok() ? std::string(utf8::trim(utf8::lossy(remote.out))) : "";
    // A failed lookup and an empty address are treated alike. The commit stays local, no pull
    // request is tried, and this does not count as a failure.
    if (remote_url.empty()) {
        say(fmt::format("  {} No remote `origin` configured. Patch committed locally to `{}`.",
                        tui::paint("\xE2\x96\xB2", tui::bold(kGrey)), text::terminal_safe(br)));
    } else {
        std::optional<tui::Spinner> spinner;
        if (!quiet && !s.json) spinner = tui::start_spinner(fmt::format("Pushing branch `{}` to remote origin...", text::terminal_safe(br)));
        GitResult push = run_git(root, {"push", "-u", "origin", br}, kPushLimit, stop, kChange);
        // Cleared before the result is printed, so that the spinner and the message do not share a
        // line.
        if (spinner) spinner->finish_and_clear();
        // A timeout ends the delivery here. The other push failures below are recorded, and the
        // pull request step still runs.
        if (push.timed_out) {
            say(fmt::format("  {} Git push timed out after 30s. Branch committed locally to `{}`.",
                            tui::paint("\xE2\x96\xB2", tui::bold(kGrey)), text::terminal_safe(br)));
            fail("git push timed out");
            return report;
        }
        // Looked at before `started`, because a refused run did not start either and would
        // otherwise get the wording for a failed launch.
        if (!push.refused.empty()) {
            say(fmt::format("  {} Not pushed, {}. Branch committed locally to `{}`.",
                            tui::paint("\xE2\x96\xB2", tui::bold(kGrey)), text::terminal_safe(push.refused),
                            text::terminal_safe(br)));
            fail("git push: " + push.refused);
        } else if (!push.started) {
            say(fmt::format("  {} Failed to invoke git push: {}", tui::paint("\xE2\x96\xB2", tui::bold(kGrey)),
                            push.reason()));
            fail("git push: " + push.reason());
        } else if (push.exit_code != 0) {
            say(fmt::format("  {} Git push notice: {}", tui::paint("\xE2\x86\xB3", tui::bold(kGrey)),
                            text::terminal_safe(utf8::trim(utf8::lossy(push.err)))));
            fail("git push: " + push.reason());
        } else {
            report.pushed = true;
            say(fmt::format("  {} Pushed branch `{}` to `origin`",
                            tui::paint("\xE2\x9C\x94", tui::bold(tui::palette::kBrightWhite)),
                            tui::paint(text::terminal_safe(br), tui::fg(tui::palette::kBrightWhite))));
        }
        // None for a remote on another host: the REST call and the compare link are then left out,
        // and `gh` alone is tried.
        const auto repo = github_repository(remote_url);
        std::string title;
        if (!rec)
            title = fmt::format("chore(remediation): updates via Brenwick (round {})", round);
        else if (rec->outcome == "UNRESOLVED")
            title = fmt::format("chore(remediation): work in progress via Brenwick (round {} \xC2\xB7 tests failing)",
                                round);
        else if (outcome_verified(rec->outcome))
            title = fmt::format("fix(remediation): verified fix via Brenwick (round {})", round);
        else
            title = fmt::format("chore(remediation): updates via Brenwick (round {})", round);
        const std::string body = rec ? render_receipt_markdown(*rec, change_summary)
                                     : fmt::format("### Changes\n```text\n{}\n```", change_summary);
        const std::string base = pull_request_base(root, stop);
        if (repo)
            report.pull_request_url = open_pull_request_rest(*repo, base, br, title, body, stop);
        if (report.pull_request_url) {
            say(fmt::format("  {} Pull Request Created: {}",
                            tui::paint("[SUCCESS]", tui::bold(tui::palette::kBrightWhite)),
                            link_style(*report.pull_request_url)));
        } else {
            // Reached when the REST call was left out or gave nothing. `gh pr create` prints the
            // address of the new pull request on its standard output, which is taken as the result
            // below.
            GitResult gh = run_program(
                root, {"gh", "pr", "create", "--title", title, "--body", body, "--head", br, "--base", base}, kGhLimit,
                stop);
            if (gh.ok()) {
                report.pull_request_url = std::string(utf8::trim(utf8::lossy(gh.out)));
                say(fmt::format("  {} Pull Request Created via gh CLI: {}",
                                tui::paint("[SUCCESS]", tui::bold(tui::palette::kBrightWhite)),
                                link_style(*report.pull_request_url)));
            } else {
                // The last resort is a link the user opens by hand; with base `main` and branch
                // `fix-a` it ends in `main...fix-a`. The step still counts as failed.
                if (repo) {
                    report.compare_link = fmt::format("{}/{}/{}/pull/new/{}...{}", kGithubWeb, repo->owner, repo->name,
                                                      base, br);
                    say(fmt::format("  {} 1-Click Pull Request: {}", tui::paint("[LINK]", tui::bold(kGrey)),
                                    link_style(*report.compare_link)));
                }
                fail("the pull request could not be opened (gh: " + gh.reason() + ")");
            }
        }
    }
    // An unverified change may be committed, pushed and have its pull request opened, but the
    // report must not look like a success. This comes last, so the failure of an earlier step
    // stays in `report.failure` and this one is just printed.
    if (rec && !report.verified) {
        // Delivered as work in progress at most: never as a verified change.
        fail(rec->outcome == "UNRESOLVED"
                 ? fmt::format("the verification did not pass (tests {})", rec->tests_after)
                 : rec->unverified_note ? fmt::format("the change was not verified: {}", *rec->unverified_note)
                                        : std::string("no test command verified the change"));
    }
    return report;
}

}  // namespace brenwick::agent
