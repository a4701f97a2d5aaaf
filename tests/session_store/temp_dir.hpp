#pragma once
// A private temporary folder for one test, removed afterwards, and a scoped
// environment override so no test touches the developer's own state folder.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include "support/scoped_env.hpp"

namespace brenwick::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "brenwick_test_XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        path_ = made ? std::filesystem::path(made) : std::filesystem::path();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A state folder of its own for the test's lifetime.
class IsolatedState {
public:
    IsolatedState() : env_("BRENWICK_STATE_DIR", (dir_.path() / "state").string()) {}
    std::filesystem::path state() const { return dir_.path() / "state"; }
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace brenwick::testing
