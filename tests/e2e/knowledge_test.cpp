// The knowledge subcommand end to end through the real binary.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
