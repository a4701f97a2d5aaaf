// The receipt's audit: with no file changed, the workspace is audited, and
// its count before the run is the count now, not one taken over another
// scope (a before of 0 beside a whole-workspace after would report hazards
// the run never added).
#include "agent/change_audit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace brenwick::agent {
namespace {

namespace stdfs = std::filesystem;

TEST(ChangeAudit, AnUnchangedWorkspaceCountsTheSameScopeOnBothSides) {
    const stdfs::path root = stdfs::temp_directory_path() / ("brenwick-audit-" + std::to_string(::getpid()));
    stdfs::create_directories(root);
    std::ofstream(root / "a.c") << "function f(a, b) {\n  return a / b;\n}\n";
    for (const std::optional<uint64_t> before : {std::optional<uint64_t>(0), std::optional<uint64_t>(), std::optional<uint64_t>(7)}) {
        const AstHazardStats stats = audit_changed_files(root, {}, before);
        EXPECT_EQ(stats.vulnerable_after, 1u);
        EXPECT_EQ(stats.vulnerable_before, stats.vulnerable_after);
        EXPECT_NE(stats.scope_label.find("workspace file(s)"), std::string::npos) << stats.scope_label;
    }
    stdfs::remove_all(root);
}

}  // namespace
}  // namespace brenwick::agent
