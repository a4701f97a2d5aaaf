#include "tools/crystal_lookup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "crystal/crystal_table.hpp"
#include "session_store/state.hpp"
#include "util/fs.hpp"
#include "support/scoped_env.hpp"

namespace brenwick::tools {
namespace {

const GatewayConsent kAllowGateway = [](std::string_view) { return true; };

class CrystalLookup : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = fs::make_private_temp_dir("crystal_lookup");
        ASSERT_TRUE(dir.has_value());
        dir_ = *dir;
        state_env_.emplace("BRENWICK_STATE_DIR", dir_.string());
        ::unsetenv("BRENWICK_GATEWAY_URL");
        ::setenv("BRENWICK_CF_URL", "https://cf.example.com/", 1);
    }
    void TearDown() override {
        state_env_.reset();
        ::unsetenv("BRENWICK_CF_URL");
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::optional<::brenwick::testing::ScopedEnv> state_env_;  // the earlier folder comes back after
};

TEST_F(CrystalLookup, LocalHitsAreListedWithNoneForMissingFields) {
    auto store = open_state_db();
    ASSERT_TRUE(store.has_value());
    Crystal c = crystallize_text("rust", "Borrow checker notes", std::nullopt, "lifetimes and borrows");
    c.first.entropy_score = 0.5;
    ASSERT_TRUE(upsert_crystal(*store, c.first, c.second).has_value());

    auto text = run_crystal_lookup("Borrow", std::nullopt, 5, kAllowGateway);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, "Procedural Crystal Memory Lookup for 'Borrow' (1 results):\n\n[1] Borrow checker notes [Seed: " +
                         c.first.seed_id + " | Coords: (" + std::to_string(c.first.coordinates[0]) + ", " +
                         std::to_string(c.first.coordinates[1]) + ", " + std::to_string(c.first.coordinates[2]) +
                         ") | Entropy: 0.50]\nURL: none\nEssence: lifetimes and borrows\nVerified Facts: none\n");
    // A topic searches by topic alone; the query only names the header.
    EXPECT_TRUE(run_crystal_lookup("anything", std::string("rust"), 5, kAllowGateway)->starts_with(
        "Procedural Crystal Memory Lookup for 'anything' (1 results):"));
}

TEST_F(CrystalLookup, NoMatchAndNoGatewayIsTheNotFoundText) {
    // BRENWICK_CF_URL alone does not enable the gateway query.
    EXPECT_EQ(run_crystal_lookup("nothing here", std::nullopt, 5, kAllowGateway).value_or(""),
              "No crystallized memory entries found for query: 'nothing here'");
    ::setenv("BRENWICK_GATEWAY_URL", "http://127.0.0.1:9/", 1);
    EXPECT_EQ(run_crystal_lookup("x", std::nullopt, 5, kAllowGateway).value_or(""),
              "No crystallized memory entries found for query: 'x'");
    ::unsetenv("BRENWICK_GATEWAY_URL");
}

TEST(GatewayBaseUrl, FallsThroughBlankValuesToTheBuiltInAddress) {
    ::setenv("BRENWICK_GATEWAY_URL", "   ", 1);
    ::setenv("BRENWICK_CF_URL", " https://cf.example.com/ ", 1);
    EXPECT_EQ(resolve_gateway_base_url(), "https://cf.example.com/");
    ::unsetenv("BRENWICK_CF_URL");
    EXPECT_TRUE(resolve_gateway_base_url().starts_with("https://"));
    ::setenv("BRENWICK_GATEWAY_URL", "https://gw.example.com//", 1);
    EXPECT_EQ(resolve_gateway_base_url(), "https://gw.example.com//");
    ::unsetenv("BRENWICK_GATEWAY_URL");
}

}  // namespace
}  // namespace brenwick::tools
