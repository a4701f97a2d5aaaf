/*
 * Checks a single read of raw key bytes from a descriptor, with a pipe in place of the terminal.
 * The kind of the result tells apart data, an expired wait, a closed writer, a stop request and a
 * failed wait. A timeout of nullopt waits without limit, and 0ms only looks.
 */
#include "platform/key_input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "util/unique_fd.hpp"

namespace brenwick::platform {
namespace {

using namespace std::chrono_literals;
using Kind = KeyRead::Kind;

struct Pipe {
    UniqueFd read_end, write_end;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
    }
};

TEST(KeyInput, BytesTimeOutAndEnd) {
    Pipe p;
    EXPECT_EQ(read_keys(p.read_end.get(), 0ms, 16).kind, Kind::TimedOut);
    ASSERT_EQ(::write(p.write_end.get(), "\x1b[A", 3), 3);
    KeyRead first = read_keys(p.read_end.get(), 0ms, 2);
    EXPECT_EQ(first.kind, Kind::Bytes);
    EXPECT_EQ(first.bytes, "\x1b[");  // no more than asked for; the rest waits
    EXPECT_EQ(read_keys(p.read_end.get(), std::nullopt, 16).bytes, "A");
    p.write_end.reset();
    EXPECT_EQ(read_keys(p.read_end.get(), std::nullopt, 16).kind, Kind::Closed);
}

TEST(KeyInput, StopRequestEndsAnEndlessWait) {
    Pipe p;
    std::stop_source source;
    source.request_stop();
    EXPECT_EQ(read_keys(p.read_end.get(), std::nullopt, 1, source.get_token()).kind, Kind::Cancelled);

    std::stop_source later;
    // The stop comes from another thread after about 20 ms, so it has to wake a read that is
    // normally asleep by then. The pipe stays open and empty, so nothing else can end the wait.
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        later.request_stop();
    });
    EXPECT_EQ(read_keys(p.read_end.get(), std::nullopt, 1, later.get_token()).kind, Kind::Cancelled);
    stopper.join();
}

TEST(KeyInput, BadDescriptorIsAnError) {
    KeyRead r = read_keys(999, 0ms, 1);  // a descriptor that is not open
    EXPECT_EQ(r.kind, Kind::WaitFailed);
}

}  // namespace
}  // namespace brenwick::platform
