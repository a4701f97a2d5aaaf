/*
 * Checks how crystals are written to, read from and searched in a state database on disk. The
 * fixture opens a new database for each test, make() builds a seed and payload pair with a chosen
 * creation time, and titles() reduces a query result to its titles so that content and order
 * compare in one step. Some tests also run raw SQL on the same connection, to damage stored rows
 * or to make an insert fail midway.
 */
#include "crystal/crystal_table.hpp"

#include <gtest/gtest.h>

#include "crystal/text_extract.hpp"
#include "session_store/temp_dir.hpp"

namespace brenwick {
namespace {

using testing::TempDir;

class CrystalTable : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = open_state_db_at(tmp_.path() / "missions.db");
        ASSERT_TRUE(db) << db.error().message();
        db_ = std::move(*db);
    }
    // created_at is overwritten after the crystal is built, so each test fixes its own
    // newest-first order without affecting the hash or the seed id.
    Crystal make(const std::string& title, const std::string& text, uint64_t created, const std::string& topic = "t") {
        auto c = crystallize_text(topic, title, std::nullopt, text);
        c.first.created_at = created;
        return c;
    }
    std::vector<std::string> titles(const Result<std::vector<Crystal>>& r) {
        std::vector<std::string> out;
        // A failed query is recorded as a test failure, so the empty list returned here cannot
        // pass for an expected empty result.
        if (!r) {
            ADD_FAILURE() << r.error().message();
            return out;
        }
        for (const auto& c : *r) out.push_back(c.second.title);
        return out;
    }

    // Members are destroyed in reverse order, so the store goes before the directory that holds
    // its file.
    TempDir tmp_;
    MissionStore db_;
};

TEST_F(CrystalTable, UpsertReplacesAndListsNewestFirst) {
    auto a = make("A", "alpha", 10);
    auto b = make("B", "beta", 20, "other");
    ASSERT_TRUE(upsert_crystal(db_, a.first, a.second));
    ASSERT_TRUE(upsert_crystal(db_, b.first, b.second));
    // Editing the pair after it was built leaves seed_id unchanged, so the next upsert replaces
    // the row. Time 30 then puts it ahead of B at 20.
    a.second.title = "A2";
    a.first.created_at = 30;
    ASSERT_TRUE(upsert_crystal(db_, a.first, a.second));
    EXPECT_EQ(titles(list_recent_crystals(db_, std::nullopt, 10)), (std::vector<std::string>{"A2", "B"}));
    EXPECT_EQ(titles(list_recent_crystals(db_, std::string("other"), 10)), (std::vector<std::string>{"B"}));
    // A limit of zero means no rows, not an unlimited list.
    EXPECT_TRUE(titles(list_recent_crystals(db_, std::nullopt, 0)).empty());
    auto back = crystals_by_topic(db_, "t", 5);
    ASSERT_TRUE(back && back->size() == 1);
    EXPECT_EQ((*back)[0].first.created_at, 30u);
    EXPECT_EQ((*back)[0].first.packed_manifold, a.first.packed_manifold);
    EXPECT_EQ((*back)[0].first.hash, a.first.hash);
}

TEST_F(CrystalTable, StoredTextIsMaskedAndStaysValidJson) {
    // The key-value rule could swallow the backslash of an escaped quote if
    // the serialised text were masked; masking string by string cannot.
    auto c = make("creds", "config: password=hunter2hunter2\" and \"token\": \"abc123\\\"", 5);
    c.second.verified_facts.push_back("api_key=s3cr3tvalue\\");
    ASSERT_TRUE(upsert_crystal(db_, c.first, c.second));
    auto back = list_recent_crystals(db_, std::nullopt, 5);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->size(), 1u);
    const auto& [seed, payload] = (*back)[0];
    EXPECT_EQ(payload.content.find("hunter2"), std::string::npos);
    EXPECT_NE(payload.content.find("[API_KEY_REDACTED]"), std::string::npos);
    EXPECT_EQ(payload.verified_facts.back(), "api_key=[API_KEY_REDACTED]");
    InvariantPayload masked = payload;
    // The stored manifold has to match the masked text that was stored, not the text the crystal
    // was built from.
    EXPECT_EQ(seed.packed_manifold, pack_manifold(seed.hash, seed.coordinates, masked));
}

TEST_F(CrystalTable, RowDecodingIsForgiving) {
    auto c = make("A", "alpha", 10);
    ASSERT_TRUE(upsert_crystal(db_, c.first, c.second));
    // Three kinds of damage at once: a hash of 63 digits, a dimension of 2^32 + 3 and a negative
    // coordinate. The row still loads: the hash becomes all zeros, the dimension reads as 3, its
    // low 32 bits, and -1 becomes the same 64 bits taken as unsigned.
    ASSERT_TRUE(exec_sql(db_, "UPDATE crystallized_seeds SET hash_hex = substr(hash_hex, 2), dimension = 4294967299, "
                              "coord_x = -1"));
    auto back = list_recent_crystals(db_, std::nullopt, 5);
    ASSERT_TRUE(back && back->size() == 1);
    EXPECT_EQ((*back)[0].first.hash, Digest{});
    EXPECT_EQ((*back)[0].first.dimension, 3u);
    EXPECT_EQ((*back)[0].first.coordinates[0], UINT64_MAX);
    ASSERT_TRUE(exec_sql(db_, "UPDATE crystallized_seeds SET hash_hex = '" + std::string(64, 'z') + "'"));
    back = list_recent_crystals(db_, std::nullopt, 5);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0].first.hash, Digest{});
    // Unlike a bad hash, an unreadable payload fails the whole listing.
    ASSERT_TRUE(exec_sql(db_, "UPDATE crystallized_seeds SET payload_json = '{broken'"));
    back = list_recent_crystals(db_, std::nullopt, 5);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message().rfind("Failed to parse InvariantPayload: ", 0), 0u);
}

TEST_F(CrystalTable, SearchTakesWildcardsLiterally) {
    for (auto [title, at] : {std::pair{"Cache layer", 1}, std::pair{"500 items", 2}, std::pair{"50% off", 3},
                             std::pair{"a_b", 4}, std::pair{"axb", 5}}) {
        auto c = make(title, std::string("text of ") + title, static_cast<uint64_t>(at));
        ASSERT_TRUE(upsert_crystal(db_, c.first, c.second));
    }
    EXPECT_EQ(titles(search_crystals(db_, "  cache ", 10)), (std::vector<std::string>{"Cache layer"}));
    // As a wildcard the % would also match "500 items", and the _ in the next query would also
    // match "axb".
    EXPECT_EQ(titles(search_crystals(db_, "50%", 10)), (std::vector<std::string>{"50% off"}));
    EXPECT_EQ(titles(search_crystals(db_, "a_b", 10)), (std::vector<std::string>{"a_b"}));
    EXPECT_EQ(titles(search_crystals(db_, "", 2)).size(), 2u);
    EXPECT_EQ(titles(search_crystals(db_, "'; DROP TABLE crystallized_seeds; --", 10)).size(), 0u);
    // Five rows are still found, so the SQL inside the previous query was treated as plain text.
    EXPECT_EQ(titles(search_crystals(db_, "", 10)).size(), 5u);
}

TEST_F(CrystalTable, ImportCountsDuplicatesAndIsAllOrNothing) {
    std::vector<Crystal> pack = {make("A", "alpha", 1), make("B", "beta", 2)};
    pack.push_back(pack[0]);  // same seed id inside one import
    auto first = import_crystals(db_, pack);
    ASSERT_TRUE(first) << first.error().message();
    // The pair holds imported, then skipped. Rows added earlier in the same import count as
    // present, so the third entry is skipped.
    EXPECT_EQ(*first, (std::pair<size_t, size_t>{2, 1}));
    auto second = import_crystals(db_, pack);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (std::pair<size_t, size_t>{0, 3}));
    auto empty = import_crystals(db_, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (std::pair<size_t, size_t>{0, 0}));

    // Same hash under another seed id is skipped too.
    auto twin = make("A", "alpha", 9);
    twin.first.seed_id = "cst_other";
    EXPECT_EQ(*import_crystals(db_, {twin}), (std::pair<size_t, size_t>{0, 1}));

    // A failing entry rolls back the whole import.
    auto c = make("C", "gamma", 3);
    ASSERT_TRUE(exec_sql(db_, "CREATE TRIGGER no_d BEFORE INSERT ON crystallized_seeds WHEN NEW.title = 'D' BEGIN "
                              "SELECT RAISE(ABORT, 'refused'); END"));
    // C stands ahead of D in the pack and is acceptable by itself, so finding no gamma afterwards
    // shows that its insert was undone too.
    auto failed = import_crystals(db_, {c, make("D", "delta", 4)});
    ASSERT_FALSE(failed);
    EXPECT_EQ(titles(search_crystals(db_, "gamma", 10)).size(), 0u);
}

}  // namespace
}  // namespace brenwick
