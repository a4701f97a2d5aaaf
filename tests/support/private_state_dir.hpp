#pragma once
// Every test program keeps what it leaves in the shared temporary folder in
// one private folder of its own, removed when the program ends: the state
// folder (missions.db, trial journals), the temporary folder that the
// program's fallbacks use when BRENWICK_STATE_DIR is unset, and the tmux
// server sockets. tests/support/private_state_dir.cpp registers it once in
// every test program (cmake's brenwick_tests), so no test needs to.
//
// While the tests run, BRENWICK_STATE_DIR, TMPDIR and TMUX_TMPDIR name
// state/, tmp/ and tmux/ of a folder made with mkdtemp (mode 0700) in the
// temporary folder the program started with; children inherit them. The
// earlier values are restored before the folder is removed.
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
        std::string templ = (std::filesystem::temp_directory_path() / "bw-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        for (auto& [name, sub, old] : vars_) {
            std::filesystem::create_directory(dir_ / sub);
            if (const char* was = ::getenv(name)) old = was;
            ::setenv(name, (dir_ / sub).c_str(), 1);
        }
    }
    void TearDown() override {
        for (auto& [name, sub, old] : vars_) {
            if (old) ::setenv(name, old->c_str(), 1);
            else ::unsetenv(name);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    struct Var {
        const char* name;
        const char* sub;
        std::optional<std::string> old;
    };
    std::filesystem::path dir_;
    std::array<Var, 3> vars_{{{"BRENWICK_STATE_DIR", "state", {}}, {"TMPDIR", "tmp", {}}, {"TMUX_TMPDIR", "tmux", {}}}};
};

}  // namespace brenwick::testing
