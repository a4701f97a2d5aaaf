/*
 * Runs run_blast_scan twice over one tree, first while a second thread keeps raising the interrupt
 * and then undisturbed, to show that the interrupt state does not outlive a run.
 */
#include "blast_scanner/command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/signals.hpp"
#include "tree_fixture.hpp"

namespace brenwick::blast {
namespace {

// Ctrl+C during one scan ends that scan with the notice; the next scan, with
// no interrupt, is complete: nothing from the first run stays behind.
TEST(BlastScanDriver, InterruptStopsOneRunOnly) {
    testing::TempTree tree;
    tree.write("core.py", "def shared_name():\n    return 1\n");
    for (int i = 0; i < 1500; ++i) {
        tree.write("m/f" + std::to_string(i) + ".py", "from core import shared_name\nx = shared_name()\n");
    }
    std::atomic<bool> done{false};
    // Presses every millisecond until told to stop, because the test can't know when the scan
    // begins to listen.
    std::jthread presser([&] {
        while (!done) {
            platform::CtrlC::interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ::testing::internal::CaptureStdout();
    auto first = run_blast_scan(std::string("shared_name"), tree.root().string(), false);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    done = true;
    // The presser must have ended before the second scan, or a late press would cancel that one
    // too.
    presser.join();
    EXPECT_TRUE(first.interrupted);
    EXPECT_FALSE(first.report);
    EXPECT_NE(printed.find("[INTERRUPTED] Blast radius scan cancelled by user."), std::string::npos) << printed;

    auto second = run_blast_scan(std::string("shared_name"), tree.root().string(), false);
    EXPECT_FALSE(second.interrupted);
    ASSERT_TRUE(second.report);
    ASSERT_EQ(second.report->reports.size(), 1u);
    // 1500 users plus core.py; a file that names the symbol twice counts once.
    EXPECT_EQ(second.report->reports[0].affected_files_count, 1501u);
}

}  // namespace
}  // namespace brenwick::blast
