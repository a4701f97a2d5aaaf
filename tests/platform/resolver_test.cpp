// The system resolver behind a deadline: a look-up never runs on the
// caller's thread, so no name server can hold the caller past its deadline.
#include "platform/resolver.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenwick::platform {
namespace {

WaitOptions within_seconds(int seconds) {
    WaitOptions w;
    w.deadline = deadline_after(std::chrono::seconds(seconds));
    return w;
}

// An unprivileged uid for the child, since a process limit never binds root.
constexpr uid_t kUnprivileged = 65534;

// Under a process limit no thread can be started: the look-up fails as
// undecided instead of asking the resolver here, past any deadline.
TEST(HostLookup, WithNoThreadToSpareItFailsRatherThanAskOnTheCallersThread) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(kUnprivileged) != 0 || ::setuid(kUnprivileged) != 0)) ::_exit(10);
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(11);
        const HostLookup found = lookup_host("localhost", within_seconds(5));
        const bool failed = found.outcome == HostLookup::Outcome::Failed &&
                            found.reason == "no thread could be started for the look-up" && found.addresses.empty();
        ::_exit(failed ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: the limit could not be set; 12: the look-up did not fail as undecided";
}

// A name the resolver answers for is found; a NUL byte is no name.
TEST(HostLookup, AnswersAndRefusals) {
    const HostLookup local = lookup_host("127.0.0.1", within_seconds(5));
    ASSERT_EQ(local.outcome, HostLookup::Outcome::Found);
    ASSERT_FALSE(local.addresses.empty());
    using V4 = std::array<std::uint8_t, 4>;
    EXPECT_EQ(std::get<V4>(local.addresses.front()), (V4{127, 0, 0, 1}));
    const HostLookup nul = lookup_host(std::string_view("a\0b", 3));
    EXPECT_EQ(nul.outcome, HostLookup::Outcome::NoAddress);
    EXPECT_TRUE(nul.addresses.empty());
}

}  // namespace
}  // namespace brenwick::platform
