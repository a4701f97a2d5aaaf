#pragma once
// A test program whose code writes to the state folder (trial journals)
// registers this environment once: BRENWICK_STATE_DIR then points at a
// private temporary folder for the whole run, never the user's own.
//   [[maybe_unused]] static auto* const kState =
//       ::testing::AddGlobalTestEnvironment(new brenwick::testing::PrivateStateDir);
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace brenwick::testing {

class PrivateStateDir : public ::testing::Environment {
public:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "bw-state-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        if (const char* old = ::getenv("BRENWICK_STATE_DIR")) old_ = old;
        ::setenv("BRENWICK_STATE_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (old_)
            ::setenv("BRENWICK_STATE_DIR", old_->c_str(), 1);
        else
            ::unsetenv("BRENWICK_STATE_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_;
    std::optional<std::string> old_;
};

}  // namespace brenwick::testing
