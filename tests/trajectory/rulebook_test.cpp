/*
 * Exercises the procedural rulebook from file format to command output: loading, saving, refusing
 * damaged files, converting a seed to its crystal form, and harvesting seeds from a diff. The
 * rulebook lives under HOME, so a test that loads or saves one first creates an IsolatedUser and
 * keeps it alive throughout. Loading falls back to an empty default when the file is absent or
 * malformed, and saving is where a damaged file is noticed. The harvest tests go through real
 * files and git, and read the printed cards from captured output.
 */
#include "trajectory/rulebook.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/process.hpp"
#include "trajectory/cards.hpp"
#include "trajectory/fixture.hpp"

namespace brenwick::trajectory {
namespace {

namespace sfs = std::filesystem;
using testing::git;
using testing::IsolatedUser;
using testing::read;
using testing::write;

// Only the id and the hash vary between tests; domain, rule type and parameters are fixed.
ProceduralSeed seed(uint32_t id, uint64_t hash) {
    return ProceduralSeed{id, ProceduralDomain::NumericalStability, ProceduralRuleType::ZeroDivisionGuard, 0, hash,
                          {0, 0, 1, 100}};
}

TEST(Rulebook, DefaultThenRoundTripUnderHome) {
    IsolatedUser user;
    // The path follows the HOME that `user` has just set, so `user` must exist before any rulebook
    // call.
    EXPECT_EQ(procedural_rulebook_path(), user.rulebook());
    ProceduralRulebook book = load_procedural_rulebook();
    EXPECT_TRUE(book.seeds.empty());
    EXPECT_EQ(book.max_capacity, 4096u);

    auto first = save_procedural_rulebook(book);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // The exact bytes matter here: two-space indent, seeds before capacity, and no newline at the
    // end.
    EXPECT_EQ(read(user.rulebook()), "{\n  \"seeds\": [],\n  \"max_capacity\": 4096\n}");

    // The largest 64-bit hash would lose its low digits if it passed through a double on the way
    // to the file and back.
    book.seeds.push_back(seed(1001, 0xFFFFFFFFFFFFFFFFull));
    book.max_capacity = 7;
    ASSERT_TRUE(save_procedural_rulebook(book).has_value());
    const ProceduralRulebook back = load_procedural_rulebook();
    EXPECT_EQ(back.seeds, book.seeds);
    EXPECT_EQ(back.max_capacity, 7u);
    EXPECT_NE(read(user.rulebook()).find("\"domain\": \"NumericalStability\""), std::string::npos);
}

TEST(Rulebook, ReadsArrayAndObjectFormsAndIgnoresUnknownKeys) {
    // This seed is written as an array, whose positions stand for id, domain, rule type, flags,
    // hash and parameters. Its domain is an object with a null value, its rule type a plain
    // string, and both spellings are accepted. A capacity of 0 is kept as given and not replaced
    // by the default.
    auto book = parse_rulebook(
        R"({"extra": 1, "seeds": [[5, {"BoundaryCondition": null}, "DefensiveNullWrap", 0, 9, [1, -2, 3, 4]]],)"
        R"( "max_capacity": 0})");
    ASSERT_TRUE(book.has_value()) << book.error().message();
    ASSERT_EQ(book->seeds.size(), 1u);
    EXPECT_EQ(book->seeds[0].domain, ProceduralDomain::BoundaryCondition);
    EXPECT_EQ(book->seeds[0].params[1], -2);
    EXPECT_EQ(book->max_capacity, 0u);
    EXPECT_EQ(rulebook_to_json_text(*book).find("extra"), std::string::npos);

    // Nothing is added to a full book, and loading keeps what is there.
    EXPECT_TRUE(kernel::record_procedural_seed(*book, "", "if d != 0: q = n / d").has_value());
    EXPECT_EQ(book->seeds.size(), 1u);
}

TEST(Rulebook, MalformedFilesLoadAsDefault) {
    const char* seed_prefix = R"({"seeds": [{"seed_id": 1, "domain": )";
    // Each text breaks one rule: a domain in the wrong case, three parameters where four are
    // needed, flags of 70000 (more than 16 bits hold), no capacity, text after the closing brace,
    // and a repeated key.
    for (std::string text : {
             std::string(seed_prefix) + R"("numericalstability", "rule_type": "ZeroDivisionGuard", "flags": 0, "pattern_hash": 1, "params": [0,0,1,100]}], "max_capacity": 9})",
             std::string(seed_prefix) + R"("NumericalStability", "rule_type": "ZeroDivisionGuard", "flags": 0, "pattern_hash": 1, "params": [0,0,1]}], "max_capacity": 9})",
             std::string(seed_prefix) + R"("NumericalStability", "rule_type": "ZeroDivisionGuard", "flags": 70000, "pattern_hash": 1, "params": [0,0,1,100]}], "max_capacity": 9})",
             std::string(R"({"seeds": []})"),
             std::string(R"({"seeds": [], "max_capacity": 9} x)"),
             std::string(R"({"seeds": [], "seeds": [], "max_capacity": 9})"),
         }) {
        EXPECT_FALSE(parse_rulebook(text).has_value()) << text;
        // A new user for each text keeps one round's file from reaching the next. Where the text
        // gives a capacity of 9, getting 4096 shows that nothing of a malformed file is used.
        IsolatedUser user;
        write(user.rulebook(), text);
        EXPECT_EQ(load_procedural_rulebook().max_capacity, 4096u) << text;
    }
}

TEST(Rulebook, DamagedFileIsNeverOverwritten) {
    IsolatedUser user;
    const std::string damaged = R"({"seeds": [{"seed_id": 1, "domain": "Bogus")";
    write(user.rulebook(), damaged);
    // Loading gives the default and reports no error, so the caller holds a book that lacks
    // whatever the damaged file contained. Saving it would destroy that content, which is why the
    // save is refused with the path in its message.
    ProceduralRulebook book = load_procedural_rulebook();
    book.seeds.push_back(seed(1002, 42));
    auto saved = save_procedural_rulebook(book);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().is(ErrorKind::Refused));
    EXPECT_NE(saved.error().message().find(user.rulebook().string()), std::string::npos);
    EXPECT_EQ(read(user.rulebook()), damaged);
}

TEST(Rulebook, CrystalFormOfASeed) {
    ProceduralSeed s = seed(1001, 0xABCD000012345678ull);
    s.params = {5, 7, 1, 100};
    const CrystalSeed c = crystal_seed_from_procedural_seed(s, "trajectory_simulation");
    // 1001 is 0x3e9, written as eight hex digits, followed by the low 32 bits of the pattern hash.
    EXPECT_EQ(c.seed_id, "cst_000003e9_12345678");
    EXPECT_EQ(c.hash[0], 0);
    // The hash bytes are big-endian: the id fills bytes 0 to 3 and ends in e9, then the pattern
    // hash starts at byte 4 with its top byte AB.
    EXPECT_EQ(c.hash[3], 0xe9);
    EXPECT_EQ(c.hash[4], 0xAB);
    EXPECT_EQ(c.hash[12], 3);
    EXPECT_EQ(c.hash[13], 3);
    // Two parameters share one coordinate, with params[1] = 7 in the high half and params[0] = 5
    // in the low half.
    EXPECT_EQ(c.coordinates[2], (7ull << 32) | 5);
    EXPECT_EQ(c.dimension, 1u);
    EXPECT_DOUBLE_EQ(c.entropy_score, 0.1);
    ASSERT_EQ(c.packed_manifold.size(), 64u);
    EXPECT_EQ(c.packed_manifold[1], 4);
    EXPECT_EQ(c.packed_manifold[13], 0xe9);
    EXPECT_EQ(c.packed_manifold[22], 3);
    EXPECT_EQ(c.topic, "trajectory_simulation");
}

// Runs `route` with standard output captured; the text, or the error message.
std::string captured(const std::function<Status()>& route) {
    ::testing::internal::CaptureStdout();
    Status done = route();
    // The capture is ended before the status is looked at, so a failed route does not leave it
    // open; gtest allows only one capture of standard output at a time.
    std::string out = ::testing::internal::GetCapturedStdout();
    return done ? out : "failed: " + done.error().message();
}


TEST(Harvest, SeedsFromARealGitDiffAndTheTwoCards) {
    IsolatedUser user;
    testing::ScopedEnv wide{"COLUMNS", "200"};
    const sfs::path repo = user.base / "repo";
    write(repo / "calc.py", "def ratio(a, b):\n    return a / b\n");
    // The first version is committed before the file is edited, so that `git diff` yields exactly
    // the edit.
    git(repo, {"init", "-q"});
    git(repo, {"add", "."});
    git(repo, {"commit", "-qm", "init"});
    // The edit adds a zero check before a division and a length comparison before an index, one
    // pattern for each of the two seeds expected below, in the same order.
    write(repo / "calc.py",
          "def ratio(a, b):\n    if b != 0:\n        return a / b\n    return 0\n\n\ndef first(xs):\n"
          "    return xs[0] if len(xs) <= 1 else xs[1]\n");
    const sfs::path diff = user.base / "change.diff";
    write(diff, git(repo, {"diff"}));

    const std::string card = captured([&] { return run_harvest_diff(diff); });
    EXPECT_NE(card.find("HARVEST: Procedural Seeds"), std::string::npos) << card;
    EXPECT_NE(card.find("Seeds Harvested:"), std::string::npos);

    const ProceduralRulebook book = load_procedural_rulebook();
    ASSERT_EQ(book.seeds.size(), 2u);
    EXPECT_EQ(book.seeds[0].domain, ProceduralDomain::NumericalStability);
    EXPECT_EQ(book.seeds[1].domain, ProceduralDomain::BoundaryCondition);

    // Harvesting the same diff again finds the same seeds and adds none.
    EXPECT_FALSE(captured([&] { return run_harvest_diff(diff); }).starts_with("failed"));
    EXPECT_EQ(load_procedural_rulebook().seeds.size(), 2u);

    const std::string stats = captured(run_procedural_stats);
    EXPECT_NE(stats.find("BRAIN: Procedural Cognitive Memory"), std::string::npos) << stats;
    // An empty book is reported as 32 bytes and each seed adds 32, so two seeds make 96; 96 / 1024
    // rounds to 0.09 KB.
    EXPECT_NE(stats.find("96 bytes (0.09 KB)"), std::string::npos) << stats;

    auto missing = run_harvest_diff(user.base / "nope.diff");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message().starts_with("Failed to read diff file " + (user.base / "nope.diff").string() + ": "));
}

TEST(Harvest, EmptyRulebookStatsCard) {
    IsolatedUser user;
    // COLUMNS is set wide so that the card has room for the long scratch path searched for below.
    testing::ScopedEnv wide{"COLUMNS", "200"};
    const std::string stats = captured(run_procedural_stats);
    EXPECT_NE(stats.find("32 bytes (0.03 KB)"), std::string::npos) << stats;
    EXPECT_NE(stats.find(user.rulebook().string()), std::string::npos) << stats;
    // Showing statistics only reads; it must not create the rulebook file.
    EXPECT_FALSE(sfs::exists(user.rulebook()));
}

}  // namespace
}  // namespace brenwick::trajectory
