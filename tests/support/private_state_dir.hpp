#pragma once
// Every test program keeps what it would leave in the shared temporary
// folder in one private folder of its own, removed when the program ends:
// the state folder (missions.db, trial journals) and the tmux server
// sockets. tests/support/private_state_dir.cpp registers it once in every
// test program (cmake's brenwick_tests), so no test needs to. A test that
// starts the program with an environment of its own names a state folder
// in it as well.
//
// While the tests run, BRENWICK_STATE_DIR and TMUX_TMPDIR name state/ and
// tmux/ of a folder made with mkdtemp (mode 0700) in the temporary folder;
// children inherit them. TMPDIR stays: the paths tests print and bind-mount
// keep their usual length and owner. The earlier values are restored before
// the folder is removed. DBUS_SESSION_BUS_ADDRESS is taken away for the
// program's run (and put back after): the credential store reaches the
// desktop keyring only through the bus it names, so no test can read or
// write the developer's own keyring; a test that wants one starts a private
// bus (support/private_keyring.hpp). A test program that a test starts again (a pane, a
// namespace, a child killed on purpose) finds the folder named in
// BRENWICK_TEST_FOLDER and uses it without making or removing one, so a
// child that never reaches its clean-up leaves nothing behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace brenwick::testing {

class PrivateStateDir : public ::testing::Environment {
public:
    void SetUp() override {
        std::error_code ec;
        if (const char* parent = ::getenv(kFolderVar); parent && std::filesystem::is_directory(parent, ec)) {
            dir_ = parent;
        } else {
            std::string templ = (std::filesystem::temp_directory_path() / "bw-test-XXXXXX").string();
            ASSERT_NE(::mkdtemp(templ.data()), nullptr);
            dir_ = templ;
            owned_ = true;
            ::setenv(kFolderVar, dir_.c_str(), 1);
        }
        for (auto& [name, sub, old] : vars_) {
            std::filesystem::create_directory(dir_ / sub, ec);
            if (const char* was = ::getenv(name)) old = was;
            ::setenv(name, (dir_ / sub).c_str(), 1);
        }
        if (const char* bus = ::getenv(kBusVar)) bus_ = bus;
        ::unsetenv(kBusVar);
    }
    void TearDown() override {
        for (auto& [name, sub, old] : vars_) {
            if (old) ::setenv(name, old->c_str(), 1);
            else ::unsetenv(name);
        }
        if (bus_) ::setenv(kBusVar, bus_->c_str(), 1);
        if (!owned_) return;
        ::unsetenv(kFolderVar);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    static constexpr const char* kFolderVar = "BRENWICK_TEST_FOLDER";
    static constexpr const char* kBusVar = "DBUS_SESSION_BUS_ADDRESS";
    struct Var {
        const char* name;
        const char* sub;
        std::optional<std::string> old;
    };
    std::filesystem::path dir_;
    bool owned_ = false;
    std::optional<std::string> bus_;
    std::array<Var, 2> vars_{{{"BRENWICK_STATE_DIR", "state", {}}, {"TMUX_TMPDIR", "tmux", {}}}};
};

}  // namespace brenwick::testing
