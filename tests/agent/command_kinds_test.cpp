// The turn loop's command predicate for read-only probes.
#include "agent/command_kinds.hpp"

#include <gtest/gtest.h>

namespace brenwick::agent {
namespace {

TEST(CommandKinds, ProbeCommands) {
    struct Case {
        const char* command;
        bool probe;
    };
    // Near pairs pin the edges: cd src alone is false but cd src; ls is true, rm -rf build; ls is
    // false although it ends in a read, npm run build is false while bare npm run is true, and LS
    // shows that case counts.
    const Case cases[] = {
        {"ls -la && git status", true},  {"cd src; ls", true},          {"cd src", false},
        {"git commit -m x", false},      {"git", false},                {"npm run", true},
        {"npm run build", false},        {"npm run --silent", true},    {"LS", false},
        {"/usr/bin/grep -r x .", true},  {"FOO=1 cat a.txt", true},     {"cat a | sort", false},
        {"rm -rf build; ls", false},     {"npm run dev", true},         {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_probe_command(c.command), c.probe) << c.command;
}

}  // namespace
}  // namespace brenwick::agent
