// The knowledge subcommand end to end through the real binary.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "crystal/crystal_table.hpp"
#include "crystal/knowledge_pack.hpp"
#include "session_store/state.hpp"
#include "support/run_brenwick.hpp"

using namespace brenwick::testing;

TEST(Knowledge, ExportImportAndTamperedPack) {
    Sandbox box;
    auto exported = run_brenwick(box, {"knowledge", "export", "--out", "a.kpack"});
    ASSERT_EQ(exported.exit_code, 0) << exported.stderr_text;
    EXPECT_EQ(exported.stdout_text.rfind("Exported 0 crystal(s) to a.kpack (sha256: ", 0), 0u);

    auto imported = run_brenwick(box, {"knowledge", "import", "--in", "a.kpack"});
    EXPECT_EQ(imported.exit_code, 0) << imported.stderr_text;
    EXPECT_EQ(imported.stdout_text, "Imported 0 crystal(s) (0 skipped as duplicates) from a.kpack\n");

    // A pack whose checksum no longer matches its entries is refused.
    std::stringstream text;
    text << std::ifstream(box.workspace() / "a.kpack").rdbuf();
    std::string pack = text.str();
    auto at = pack.find("\"checksum_sha256\": \"") + 20;
    pack[at] = pack[at] == '0' ? '1' : '0';
    std::ofstream(box.workspace() / "b.kpack") << pack;
    auto refused = run_brenwick(box, {"knowledge", "import", "--in", "b.kpack"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.stderr_text.find("Error: KnowledgePack checksum verification failed for"), std::string::npos)
        << refused.stderr_text;

    auto missing = run_brenwick(box, {"knowledge", "search", "nothing-here"});
    EXPECT_EQ(missing.exit_code, 0);
}

// An import whose state database cannot be used fails: it never lands in a
// temporary store that the next run would not see.
TEST(Knowledge, ImportIntoAnUnusableStateFolderFails) {
    Sandbox box;
    auto exported = run_brenwick(box, {"knowledge", "export", "--out", "a.kpack"});
    ASSERT_EQ(exported.exit_code, 0) << exported.stderr_text;
    const auto blocker = box.root / "blocker";
    const auto tmp = box.root / "tmp";
    std::ofstream(blocker) << "a file where the state folder should be";
    std::filesystem::create_directories(tmp);
    auto r = run_brenwick(box, {"knowledge", "import", "--in", "a.kpack"},
                          {{"BRENWICK_STATE_DIR", blocker.string()}, {"TMPDIR", tmp.string()}});
    EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
    EXPECT_EQ(r.stdout_text.find("Imported"), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stderr_text.find("Failed to open MissionStore"), std::string::npos) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find(blocker.string()), std::string::npos) << r.stderr_text;
    EXPECT_FALSE(std::filesystem::exists(tmp / "brenwick_state")) << r.stderr_text;
}

namespace {

namespace stdfs = std::filesystem;
using brenwick::Crystal;
using brenwick::MissionStore;

stdfs::path state_db(const Sandbox& box) { return box.home() / "state" / "missions.db"; }

void write_pack(const stdfs::path& path, const Crystal& c) {
    auto pack = brenwick::new_knowledge_pack({{c.first, c.second, std::nullopt}});
    std::ofstream(path, std::ios::binary) << brenwick::knowledge_pack_to_json(pack);
}

size_t stored_crystals(const MissionStore& db) {
    return brenwick::list_recent_crystals(db, std::nullopt, 100).value().size();
}

struct Seen {
    brenwick::platform::PumpResult result;
    std::string out, err;
};

// Runs brenwick while `locker` (standing in for a second brenwick in the middle
// of a long import) holds the database's write lock; `when_waiting` runs once
// brenwick says it is waiting for the lock.
Seen run_against_held_lock(const Sandbox& box, const std::vector<std::string>& args,
                           const std::function<void(brenwick::platform::Child&)>& when_waiting) {
    auto opts = brenwick_spawn_options(box, args, {{"TMPDIR", (box.root / "tmp").string()}});
    auto child = brenwick::platform::spawn(opts);
    Seen seen;
    if (!child) {
        ADD_FAILURE() << child.error().report();
        return seen;
    }
    bool fired = false;
    brenwick::platform::PumpOptions pump;
    pump.deadline = brenwick::platform::deadline_after(std::chrono::seconds(120));
    pump.on_stdout = [&](std::string_view s) { seen.out.append(s); };
    pump.on_stderr = [&](std::string_view s) {
        seen.err.append(s);
        if (!fired && seen.err.find("Waiting for " + state_db(box).string()) != std::string::npos) {
            fired = true;
            when_waiting(*child);
        }
    };
    seen.result = brenwick::platform::pump(*child, pump);
    EXPECT_TRUE(fired) << seen.err;
    return seen;
}

class KnowledgeBusyStore : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(box_.root / "tmp");
        auto db = brenwick::open_state_db_at(state_db(box_));
        ASSERT_TRUE(db) << db.error().message();
        locker_ = std::move(*db);
        write_pack(box_.workspace() / "one.kpack",
                   brenwick::crystallize_text("notes", "Busy store", std::nullopt, "written while busy"));
        ASSERT_TRUE(brenwick::exec_sql(locker_, "BEGIN IMMEDIATE; DELETE FROM crystallized_seeds;"));
    }
    void release() { ASSERT_TRUE(brenwick::exec_sql(locker_, "COMMIT")); }
    bool fell_back() const { return stdfs::exists(box_.root / "tmp" / "brenwick_state"); }

    Sandbox box_;
    MissionStore locker_;
};

TEST_F(KnowledgeBusyStore, ImportWaitsForTheOtherWriterAndLandsInTheRealStore) {
    auto seen = run_against_held_lock(box_, {"knowledge", "import", "--in", "one.kpack"},
                                      [&](brenwick::platform::Child&) { release(); });
    EXPECT_EQ(seen.result.status.exit_code(), 0) << seen.err;
    EXPECT_EQ(seen.out, "Imported 1 crystal(s) (0 skipped as duplicates) from one.kpack\n");
    EXPECT_EQ(stored_crystals(locker_), 1u);
    EXPECT_FALSE(fell_back());
}

TEST_F(KnowledgeBusyStore, CtrlCStopsTheImportWithStatus130) {
    auto seen = run_against_held_lock(box_, {"knowledge", "import", "--in", "one.kpack"},
                                      [](brenwick::platform::Child& child) { child.signal(SIGINT); });
    // Handled: the process exits with 130 itself rather than dying of the signal.
    EXPECT_EQ(seen.result.status.signal, 0);
    EXPECT_EQ(seen.result.status.code, 130) << seen.err;
    EXPECT_EQ(seen.out, "");
    release();
    EXPECT_EQ(stored_crystals(locker_), 0u);
    EXPECT_FALSE(fell_back());
}

}  // namespace
