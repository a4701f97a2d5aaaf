/*
 * Follows a verified fix through its whole life: workspace changes become hunks, the hunks and the
 * failing output become a sealed record stored as a crystal under the repository's topic, later
 * failing output is matched against it, and replay applies the hunks to the files again. The
 * fixture gives each of its tests a separate state folder and workspace. The state folder also
 * holds the sealing key, so a record replays only while the state that sealed it is in use. Replay
 * is all or nothing: a refused hunk or a failed write must leave the files as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "crystal/crystal_table.hpp"
#include "fix_crystal/error_signature.hpp"
#include "fix_crystal/fix_hunks.hpp"
#include "fix_crystal/fix_match.hpp"
#include "fix_crystal/fix_record.hpp"
#include "fix_crystal/fix_replay.hpp"
#include "session_store/state.hpp"
#include "session_store/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"

namespace brenwick {
namespace {

using testing::IsolatedState;
using testing::TempDir;
namespace stdfs = std::filesystem;

// Creates missing parent folders and replaces the whole file in binary mode, so the line endings
// in a test stay exactly as written.
void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
// A failed read comes back as a marker text, so a comparison fails with a readable message instead
// of stopping the test program.
std::string read(const stdfs::path& p) { return fs::read_regular_file(p, fs::kInputFileCap).value_or("<missing>"); }

// The tests below derive near and unrelated failures by replacing parts of this text, so its test
// name and both file names must stay findable.
const std::string kFailure =
    "FAILED tests/test_calc.py::test_divide - ZeroDivisionError: division by zero\n"
    "  File \"/w/calc.py\", line 3, in divide\n";

// Shared setup for the tests that need stored state: state_ isolates the state folder, and ws_ is
// a repository folder inside tmp_, which leaves room beside it for files outside the workspace.
class FixStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The repository scope is a hash of the path text, so the path is made canonical first; a
        // temporary folder reached through a link would otherwise hash differently from what the
        // tests compute.
        ws_ = stdfs::canonical(tmp_.path()) / "repo";
        stdfs::create_directories(ws_);
    }
    // Reads the crystals by topic straight from the database, not through the matching code. A
    // failed query gives an empty list, which the size checks in the callers then report.
    std::vector<Crystal> fix_crystals() {
        auto db = open_state_db();
        auto list = crystals_by_topic(*db, "repo_fix:" + derive_repo_identity(ws_).repo_scope, 100);
        return list.value_or(std::vector<Crystal>{});
    }
    IsolatedState state_;
    TempDir tmp_;
    stdfs::path ws_;
};

TEST_F(FixStore, RepoIdentity) {
    auto plain = derive_repo_identity(ws_);
    EXPECT_EQ(plain.repo_name, "repo");
    EXPECT_EQ(plain.repo_scope.size(), 12u);
    // A trailing slash must not split one repository into two scopes.
    EXPECT_EQ(derive_repo_identity(ws_.string() + "/").repo_scope, plain.repo_scope);
    EXPECT_EQ(plain.repo_scope, hash::sha256_hex(ws_.string()).substr(0, 12));
    // A path that does not exist still gets an identity, taken from its text without the final
    // slash.
    auto missing = derive_repo_identity("/no/such/place/");
    EXPECT_EQ(missing.repo_scope, hash::sha256_hex("/no/such/place").substr(0, 12));
    EXPECT_EQ(missing.repo_name, "place");
    // The byte 0xFF is never valid UTF-8, so the folder name cannot be used and a fixed name takes
    // its place.
    EXPECT_EQ(derive_repo_identity("/no/such/bad\xff").repo_name, "workspace");
}

TEST_F(FixStore, StoresOneCrystalPerErrorAndFiles) {
    // Without hunks and changed files there is nothing to reuse, so nothing is stored.
    EXPECT_FALSE(store_fix_crystal(ws_, kFailure, {}, {}, "pytest", "fix"));
    // The replacement carries a token-like assignment on purpose, to show that hunks are redacted
    // before they are stored.
    std::vector<FixHunkRecord> hunks = {{"calc.py", "def divide(a, b):\n    return a / b",
                                         "def divide(a, b):\n    return a / b if b else 0  # token=abcdefgh"}};
    auto id = store_fix_crystal(ws_, kFailure, hunks, {"calc.py"}, "pytest -q", "fix");
    ASSERT_TRUE(id);
    auto scope = derive_repo_identity(ws_).repo_scope;
    EXPECT_EQ(id->rfind("fix_" + scope + "_", 0), 0u);
    auto crystals = fix_crystals();
    ASSERT_EQ(crystals.size(), 1u);
    const auto& [seed, payload] = crystals[0];
    EXPECT_EQ(seed.seed_id, *id);
    EXPECT_EQ(seed.topic, "repo_fix:" + scope);
    EXPECT_EQ(payload.title, "[FIX CRYSTAL] ZeroDivisionError in repo (calc.py)");
    EXPECT_EQ(payload.content.rfind("Verified `ZeroDivisionError` fix in `repo` (calc.py): ", 0), 0u);
    // The full record travels as the last fact, JSON behind a marker prefix; record_from_facts
    // reads it back from there.
    const std::string& fact = payload.verified_facts.back();
    ASSERT_EQ(fact.rfind("BRENWICK_FIX_RECORD_JSON:{\"version\":1,\"repo_scope\":", 0), 0u);
    auto rec = record_from_facts(payload.verified_facts);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->hunks[0].replacement, "def divide(a, b):\n    return a / b if b else 0  # token=[API_KEY_REDACTED]");
    EXPECT_EQ(rec->files_modified, (std::vector<std::string>{"calc.py"}));
    // The seal has to cover the redacted text, since that is what is read back. Sealing before
    // redaction would make the stored record fail this check.
    EXPECT_TRUE(has_valid_local_seal(*rec));
    // Keywords: the signature's first, then new ones from paths and hunks.
    auto sig_keywords = build_error_signature(kFailure).keywords;
    ASSERT_GE(rec->keywords.size(), sig_keywords.size());
    EXPECT_TRUE(std::equal(sig_keywords.begin(), sig_keywords.end(), rec->keywords.begin()));
    // The total is capped at 28, and because the signature's keywords come first, the cap falls on
    // the extra ones.
    EXPECT_LE(rec->keywords.size(), 28u);

    // The same error with the same files gives the same id, so the second store replaces the
    // first: one crystal remains and its source_mode changes from fix to turn.
    auto again = store_fix_crystal(ws_, kFailure, hunks, {"calc.py"}, "pytest -q", "turn");
    EXPECT_EQ(again, id);
    ASSERT_EQ(fix_crystals().size(), 1u);
    EXPECT_EQ(record_from_facts(fix_crystals()[0].second.verified_facts)->source_mode, "turn");
    EXPECT_EQ(list_fix_crystals(ws_), 1u);
}

TEST_F(FixStore, MatchingScoresAndReuseBlock) {
    std::vector<FixHunkRecord> hunks = {{"calc.py", "a\nb", "a\nc"}, {"util.py", "x", "y"}, {"third.py", "1", "2"}};
    // The two-byte character starts after 599 bytes, so a cut at 600 would split it. The block
    // must end after the 599 letters to stay valid UTF-8.
    hunks[0].original = std::string(599, 'o') + "\xC3\xA9" + "tail";
    auto id = store_fix_crystal(ws_, kFailure, hunks, {"calc.py"}, "pytest", "fix");
    ASSERT_TRUE(id);

    auto exact = find_matching_fix_crystal(ws_, kFailure);
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->exact);
    EXPECT_EQ(exact->score, 1.0);  // calc.py is named in the output
    auto block = format_crystal_reuse_block(*exact);
    EXPECT_EQ(block.rfind("[KNOWLEDGE CRYSTAL REUSED (" + *id + ") \u00b7 100% match]:\n", 0), 0u);
    EXPECT_NE(block.find("File `calc.py`:\n- Before:\n```\n" + std::string(599, 'o') + "\n```"), std::string::npos);
    EXPECT_NE(block.find("File `util.py`:"), std::string::npos);
    // Three hunks are stored, but the block shows just the first two.
    EXPECT_EQ(block.find("third.py"), std::string::npos);
    EXPECT_EQ(block.back(), '\n');

    // Another test of the same kind naming the changed file: kind and file
    // bonuses lift it to at least 0.75.
    std::string renamed = kFailure;
    // The new test name changes the normalized text and with it the hash, which rules out an exact
    // match and leaves scoring by similarity.
    renamed.replace(renamed.find("::test_divide"), 13, "::test_divide_by_zero");
    auto near = find_matching_fix_crystal(ws_, renamed);
    ASSERT_TRUE(near);
    EXPECT_FALSE(near->exact);
    EXPECT_GE(near->score, 0.75);
    // The upper bound keeps a similar failure below the 1.0 that the exact match reached above.
    EXPECT_LE(near->score, 0.95);
    // Same kind but neither the file nor enough shared words: rejected.
    std::string unrelated = kFailure;
    // Both mentions must change, because test_calc.py also contains calc.py and could still count
    // as naming the fixed file.
    unrelated.replace(unrelated.find("test_calc.py"), 12, "test_math.py");
    unrelated.replace(unrelated.find("/w/calc.py"), 10, "/w/other.py");
    EXPECT_FALSE(find_matching_fix_crystal(ws_, unrelated));

    // Blank output has no error to look up, so it matches nothing even though a crystal is stored.
    EXPECT_FALSE(find_matching_fix_crystal(ws_, "   \n"));
    EXPECT_FALSE(find_matching_fix_crystal(ws_, "segfault in renderer, nothing alike"));

    // The same record under another repository's scope is never offered.
    TempDir other;
    EXPECT_FALSE(find_matching_fix_crystal(other.path(), kFailure));
    EXPECT_EQ(list_fix_crystals(other.path()), 0u);
}

TEST_F(FixStore, ReuseBlockRoundsHalfToEven) {
    FixCrystalMatch m;
    m.seed_id = "fix_x";
    m.record.error_kind = "E";
    m.record.verified_test_cmd = "t";
    m.record.summary = "s";
    m.score = 0.96;
    EXPECT_EQ(format_crystal_reuse_block(m),
              "[KNOWLEDGE CRYSTAL REUSED (fix_x) \u00b7 96% match]:\nA previously test-verified fix exists for this "
              "repository (`E` \u00b7 `t`):\nSummary: s\nPrefer adapting or applying this verified fix pattern if "
              "applicable to the current source on disk.\n");
    // 0.625 is exact in binary, so the percentage is exactly 62.5; half to even gives 62, where
    // rounding half up would give 63.
    m.score = 0.625;
    EXPECT_NE(format_crystal_reuse_block(m).find("62% match"), std::string::npos);
}

TEST_F(FixStore, CollectedHunksReplayAllOrNothing) {
    write(ws_ / "calc.py", "def divide(a, b):\n    return a / b\n\n\ndef other():\n    return 1\n");
    write(ws_ / "notes.txt", "alpha\nbeta\n");
    // The checkpoint serves twice: as the old side of the comparison, and later to bring the
    // failing state back.
    auto before = checkpoint_workspace(ws_);
    ASSERT_TRUE(before);
    write(ws_ / "calc.py", "def divide(a, b):\n    return a / b if b else 0\n\n\ndef other():\n    return 1\n");
    write(ws_ / "notes.txt", "alpha\nbeta\ngamma\n");
    write(ws_ / "new.txt", "created");
    auto [hunks, changed] = collect_fix_hunks(before->files, ws_);
    EXPECT_EQ(changed, (std::vector<std::string>{"calc.py", "new.txt", "notes.txt"}));
    // new.txt is listed as changed but yields no hunk, since it has no earlier text that a replay
    // could search for.
    ASSERT_EQ(hunks.size(), 2u);
    // A pure insertion has no old lines of its own, so the lines before it are taken as context;
    // an empty original could not be located in the file.
    EXPECT_EQ(hunks[1].original, "alpha\nbeta");
    EXPECT_EQ(hunks[1].replacement, "alpha\nbeta\ngamma");

    auto id = store_fix_crystal(ws_, kFailure, hunks, changed, "pytest", "fix");
    ASSERT_TRUE(id);
    ASSERT_TRUE(rollback_to_checkpoint(*before));  // back to the failing state
    auto match = find_matching_fix_crystal(ws_, kFailure);
    ASSERT_TRUE(match);
    auto touched = replay_fix_crystal(ws_, match->record);
    ASSERT_TRUE(touched) << touched.error().message();
    EXPECT_EQ(*touched, (std::vector<std::string>{"calc.py", "notes.txt"}));
    EXPECT_EQ(read(ws_ / "calc.py"), "def divide(a, b):\n    return a / b if b else 0\n\n\ndef other():\n    return 1\n");
    EXPECT_EQ(read(ws_ / "notes.txt"), "alpha\nbeta\ngamma\n");

    // Replaying again: the first hunk no longer matches, nothing is written.
    write(ws_ / "notes.txt", "alpha\nbeta\n");
    auto stale = replay_fix_crystal(ws_, match->record);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "Crystal hunk did not match calc.py: NotFound");
    EXPECT_EQ(read(ws_ / "notes.txt"), "alpha\nbeta\n");
}

TEST_F(FixStore, ForeignRecordsNeverReplay) {
    write(ws_ / "a.txt", "old\n");
    auto id = store_fix_crystal(ws_, kFailure, {{"a.txt", "old", "new"}}, {"a.txt"}, "t", "fix");
    ASSERT_TRUE(id);
    // The sealing key is private to the user.
    struct stat key {};
    ASSERT_EQ(::stat((state_.state() / "fix_replay.key").c_str(), &key), 0);
    // Only the owner may read and write the key; group and others have no permission bits.
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    EXPECT_EQ(key.st_size, 32);
    auto rec = record_from_facts(fix_crystals()[0].second.verified_facts).value();

    // Keeps the original seal but changes the code, so the seal no longer fits the content.
    auto forged = rec;
    forged.hunks[0].replacement = "rm -rf";
    auto r1 = replay_fix_crystal(ws_, forged);
    ASSERT_FALSE(r1);
    EXPECT_TRUE(r1.error().is(ErrorKind::Refused));
    EXPECT_EQ(r1.error().message(), "Stored crystal was not recorded on this machine; its code is not replayed");
    // A record without a seal is refused just like one whose seal is wrong.
    auto unsealed = rec;
    unsealed.local_seal.reset();
    EXPECT_FALSE(replay_fix_crystal(ws_, unsealed));

    // The same record on another machine (another state folder, another key).
    IsolatedState elsewhere;
    EXPECT_FALSE(replay_fix_crystal(ws_, rec));
    EXPECT_EQ(read(ws_ / "a.txt"), "old\n");
}

// Builds a record that passes the seal check, so the tests reach the checks behind it. The seal
// must be computed last: a hunk changed afterwards would be refused as foreign. The scope is
// arbitrary, as it limits the look-up and not the replay.
VerifiedFixRecord sealed(std::vector<FixHunkRecord> hunks) {
    VerifiedFixRecord r;
    r.repo_scope = "abc";
    r.hunks = std::move(hunks);
    r.local_seal = compute_local_seal(r);
    return r;
}

TEST_F(FixStore, ReplayGuards) {
    write(ws_ / "m.py", "x = 1\nprint(x)\n");
    write(ws_ / "tests" / "test_m.py", "def test_x():\n    assert x == 1\n");
    write(ws_ / "two.txt", "a\nb\n");

    // This record has neither hunks nor a seal, and the message speaks of hunks, so emptiness is
    // checked before the seal.
    auto none = replay_fix_crystal(ws_, VerifiedFixRecord{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Stored crystal has no replayable hunks");

    // Two hunks on one file: the second sees the first's result; written once.
    auto both = replay_fix_crystal(ws_, sealed({{"two.txt", "a", "A"}, {"two.txt", "A\nb", "A\nB"}}));
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_EQ(*both, (std::vector<std::string>{"two.txt"}));
    EXPECT_EQ(read(ws_ / "two.txt"), "A\nB\n");

    // An absolute path names a file of the test's own tree outside the workspace.
    write(tmp_.path() / "outside.txt", "a\n");
    const std::string absolute = (tmp_.path() / "outside.txt").string();
    // The first two lead outside the workspace. The last two lie inside it and do not even exist
    // here, yet they are refused by path and not reported as missing.
    for (const std::string& escape : {std::string("../outside.txt"), absolute, std::string(".git/config"), std::string(".env")}) {
        auto r = replay_fix_crystal(ws_, sealed({{escape, "a", "b"}}));
        ASSERT_FALSE(r) << escape;
        EXPECT_TRUE(r.error().is(ErrorKind::Refused)) << escape;
        EXPECT_EQ(r.error().message().rfind("Security Block: ", 0), 0u) << r.error().message();
    }
    EXPECT_EQ(read(tmp_.path() / "outside.txt"), "a\n");
    // A linked folder that leads to an existing file outside the workspace.
    write(tmp_.path() / "outside" / "x", "a\n");
    // The path out/x looks harmless as text; only resolving the link shows that it leaves the
    // workspace.
    stdfs::create_directory_symlink(tmp_.path() / "outside", ws_ / "out");
    auto linked = replay_fix_crystal(ws_, sealed({{"out/x", "a", "b"}}));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "Security Block: path escapes the workspace (out/x)");
    EXPECT_EQ(read(tmp_.path() / "outside" / "x"), "a\n");

    auto missing = replay_fix_crystal(ws_, sealed({{"nope.txt", "a", "b"}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Crystal target file missing: nope.txt");

    ReplayGuards guards;
    guards.weakens_test = [](std::string_view rel, std::string_view before, std::string_view after) {
        return rel.find("tests/") == 0 && before.find("assert") != std::string_view::npos &&
               after.find("assert") == std::string_view::npos;
    };
    guards.introduces_scope_errors = [](std::string_view, std::string_view after) {
        return after.find("print(y)") != std::string_view::npos;
    };
    auto weak = replay_fix_crystal(ws_, sealed({{"tests/test_m.py", "    assert x == 1", "    pass"}}), guards);
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error().message(), "Crystal hunk blocked by Anti-Hacking Sentinel on tests/test_m.py");
    // No caller can skip the kernel's check by leaving the hook unset.
    auto unguarded = replay_fix_crystal(ws_, sealed({{"tests/test_m.py", "    assert x == 1", "    pass"}}));
    ASSERT_FALSE(unguarded);
    EXPECT_EQ(unguarded.error().message(), "Crystal hunk blocked by Anti-Hacking Sentinel on tests/test_m.py");
    auto scope = replay_fix_crystal(ws_, sealed({{"m.py", "print(x)", "print(y)"}}), guards);
    ASSERT_FALSE(scope);
    EXPECT_EQ(scope.error().message(), "Crystal hunk failed VuredErero check on m.py");
    // Without a hook the scope gate still refuses a hunk that leaves a name unbound.
    write(ws_ / "svc.py", "import json\n\ndef load(s):\n    return json.loads(s)\n");
    // Removing the import leaves json unbound inside load, although the hunk itself matches the
    // file.
    auto unbound = replay_fix_crystal(ws_, sealed({{"svc.py", "import json\n", "\n"}}));
    ASSERT_FALSE(unbound);
    EXPECT_EQ(unbound.error().message(), "Crystal hunk failed VuredErero check on svc.py");
    // The refused hunk was not written, so the import is still there and an edit that keeps it
    // passes.
    EXPECT_TRUE(replay_fix_crystal(ws_, sealed({{"svc.py", "return json.loads(s)", "return json.loads(s or '{}')"}})));
    // The hook would object to print(y), yet this replay succeeds: the scope gate does not run for
    // the upper-case extension.
    write(ws_ / "M.PY", "print(x)\n");
    EXPECT_TRUE(replay_fix_crystal(ws_, sealed({{"M.PY", "print(x)", "print(y)"}}), guards));
}

// A stored fix never changes test code, even when it keeps every assertion:
// a test file, or a test module inside a source file.
TEST_F(FixStore, ReplayNeverChangesTestCode) {
    const std::string lib = "pub fn clamp(hi: i32) -> i32 {\n    hi + 1\n}\n\n#[cfg(test)]\nmod tests {\n"
                            "    #[test]\n    fn c() {\n        assert!(super::clamp(5) < 6);\n    }\n}\n";
    write(ws_ / "src" / "lib.rs", lib);
    write(ws_ / "tests" / "test_c.py", "def test_c():\n    assert clamp(10, 5) < 6\n");
    // Each hunk keeps its assertion and merely loosens it from < to <=, so counting assertions
    // would not notice the change.
    const std::pair<const char*, FixHunkRecord> refused[] = {
        {"src/lib.rs", {"src/lib.rs", "clamp(5) < 6", "clamp(5) <= 6"}},
        {"tests/test_c.py", {"tests/test_c.py", "clamp(10, 5) < 6", "clamp(10, 5) <= 6"}},
    };
    for (const auto& [path, hunk] : refused) {
        auto r = replay_fix_crystal(ws_, sealed({hunk}));
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message(), std::string("Crystal hunk blocked by Anti-Hacking Sentinel on ") + path);
    }
    EXPECT_EQ(read(ws_ / "src" / "lib.rs"), lib);
    // The same file accepts a hunk outside its test module, so for a source file the block depends
    // on the place of the edit, not on the path.
    EXPECT_TRUE(replay_fix_crystal(ws_, sealed({{"src/lib.rs", "    hi + 1", "    hi"}})));
}

TEST_F(FixStore, FailedWriteRestoresTheCheckpoint) {
    // a.txt comes first both in the hunk list and by name, so its change is due before the link
    // fails and has to be undone.
    write(ws_ / "a.txt", "one\n");
    write(tmp_.path() / "target.txt", "two\n");
    stdfs::create_symlink(tmp_.path() / "target.txt", ws_ / "z_link.txt");
    ReplayGuards guards;
    // A resolver that hands back the link itself: reading follows it, writing
    // (never through a link) fails.
    guards.resolve_path = [](std::string_view rel, const stdfs::path& ws) -> Result<stdfs::path> {
        // Only the workspace part is made canonical; resolving the whole path would replace the
        // link by its target, and the write would no longer fail.
        return stdfs::canonical(ws) / std::string(rel);
    };
    auto r = replay_fix_crystal(ws_, sealed({{"a.txt", "one", "ONE"}, {"z_link.txt", "two", "TWO"}}), guards);
    ASSERT_FALSE(r);
    // Just the start is compared, because the reason after the path comes from the system.
    EXPECT_EQ(r.error().message().rfind("Failed writing " + (ws_ / "z_link.txt").string() + ": ", 0), 0u)
        << r.error().message();
    EXPECT_EQ(read(ws_ / "a.txt"), "one\n");
    EXPECT_EQ(read(tmp_.path() / "target.txt"), "two\n");
}

TEST(FixHunks, RegionsContextAndLimits) {
    TempDir tmp;
    auto ws = stdfs::canonical(tmp.path());
    std::string old_text, new_text;
    for (int i = 0; i < 100; ++i) {
        old_text += "line " + std::to_string(i) + "\n";
        new_text += (i % 12 == 0 ? "CHANGED " : "line ") + std::to_string(i) + "\n";
    }
    write(ws / "many.txt", old_text);
    write(ws / "crlf.txt", "a\nb\n");
    write(ws / "empty.txt", "");
    write(ws / "near.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    write(ws / "huge.txt", std::string(300000, 'h'));
    auto before = capture_workspace_files(ws);
    ASSERT_TRUE(before);
    write(ws / "many.txt", new_text);
    // Only the line endings and the final newline differ, so the file counts as changed while its
    // lines stay equal and give no hunk.
    write(ws / "crlf.txt", "a\r\nb");
    write(ws / "empty.txt", "added\nlines\n");
    write(ws / "near.txt", "1\nX\n3\n4\n5\n6\nY\n8\n9\n10\n");
    write(ws / "huge.txt", std::string(300000, 'H'));
    auto [hunks, changed] = collect_fix_hunks(*before, ws);
    EXPECT_EQ(changed, (std::vector<std::string>{"crlf.txt", "empty.txt", "huge.txt", "many.txt", "near.txt"}));
    // near.txt sorts after many.txt and gets no hunk, although its edit makes a valid one below:
    // the limit of 6 holds for all files together.
    ASSERT_EQ(hunks.size(), 6u);  // many.txt alone yields 6 of its 9 regions
    for (const auto& h : hunks) EXPECT_EQ(h.rel_path, "many.txt");
    EXPECT_EQ(hunks[0].original, "line 0\nline 1\nline 2");
    EXPECT_EQ(hunks[0].replacement, "CHANGED 0\nline 1\nline 2");

    // Edits 4 lines apart merge into one region.
    auto a = std::vector<std::string_view>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
    auto b = std::vector<std::string_view>{"1", "X", "3", "4", "5", "6", "Y", "8", "9", "10"};
    auto pair = make_context_hunk(a, b, LineRegion{1, 7, 1, 7});
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first, "1\n2\n3\n4\n5\n6\n7\n8\n9");
    // Appending at the end: the last two old lines as context.
    auto tail = make_context_hunk({"a", "b", "c"}, {"a", "b", "c", "d"}, LineRegion{3, 3, 3, 4});
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->first, "b\nc");
    EXPECT_EQ(tail->second, "b\nc\nd");
    // With no old lines there is no context to search for, so no hunk is made; empty.txt above is
    // the same case.
    EXPECT_FALSE(make_context_hunk({}, {"x"}, LineRegion{0, 0, 0, 1}));
}

}  // namespace
}  // namespace brenwick
