#include "tools/elevated_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "tools/command_prep.hpp"

namespace brenwick::tools {
namespace {

using namespace std::chrono_literals;

struct Echoed {
    std::mutex mutex;
    std::string out, err;
};

platform::Child start(const std::string& line) {
    auto spawn = build_shell_command(line, std::filesystem::temp_directory_path(), false);
    auto child = platform::spawn(spawn);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
}

ElevatedRun session(const std::string& line, Echoed& echoed, std::chrono::seconds timeout = 60s) {
    platform::Child child = start(line);
    return run_elevated_session(
        child, timeout, {},
        [&](std::string_view c) {
            std::lock_guard l(echoed.mutex);
            echoed.out += c;
        },
        [&](std::string_view c) {
            std::lock_guard l(echoed.mutex);
            echoed.err += c;
        });
}

TEST(ElevatedRelay, EchoesEverythingCapturesUpToTheLimit) {
    Echoed echoed;
    ElevatedRun result = session("head -c 1048576 /dev/zero | tr '\\0' a; printf 'Password: ' >&2; exit 4", echoed);
    EXPECT_EQ(echoed.out.size(), 1048576u);
    EXPECT_EQ(echoed.err, "Password: ");
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, std::string(kElevatedCaptureLimit, 'a') + "\nPassword: ");
}

TEST(ElevatedRelay, InvalidBytesAreEchoedUnchangedAndDecodedLossily) {
    Echoed echoed;
    ElevatedRun result = session("printf 'x\\377\\n'", echoed);
    EXPECT_EQ(echoed.out, "x\xff\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "x\xEF\xBF\xBD\n");
}

TEST(ElevatedRelay, ABackgroundHolderOfThePipeDoesNotHangTheSession) {
    Echoed echoed;
    ElevatedRun result = session("echo before; sleep 30 & exit 0", echoed);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "before\n");
}

TEST(ElevatedRelay, TimeOutKillsAndReportsOnlyTheTimeOut) {
    Echoed echoed;
    ElevatedRun result = session("echo partial; sleep 30", echoed, 1s);
    EXPECT_FALSE(result.exit_code.has_value());
    EXPECT_EQ(result.output, "");
}

TEST(ElevatedRelay, ARelayWithoutAStreamEndsAtOnce) {
    auto [buffer, relay] = spawn_output_relay(UniqueFd(), 10, {});
    EXPECT_TRUE(relay.await_for(5s));
    EXPECT_TRUE(buffer->bytes.empty());
}

}  // namespace
}  // namespace brenwick::tools
