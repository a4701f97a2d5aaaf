#pragma once
// Each test gets its own credentials folder and no BRENWICK_TOKEN.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace brenwick::testing {

class LoginEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"BRENWICK_TOKEN", "BRENWICK_CONFIG_DIR", "HOSTNAME", "COMPUTERNAME"}) {
            const char* old = std::getenv(v);
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(v);
        }
        std::string tmpl = (std::filesystem::temp_directory_path() / "brenwick-login-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        ::setenv("BRENWICK_CONFIG_DIR", dir_.c_str(), 1);
        ::setenv("HOSTNAME", "test-box", 1);
    }
    void TearDown() override {
        for (const auto& [k, v] : saved_) {
            if (v)
                ::setenv(k, v->c_str(), 1);
            else
                ::unsetenv(k);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path credentials() const { return dir_ / "credentials"; }
    std::string stored() const {
        std::ifstream in(credentials());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void store(const std::string& text) const { std::ofstream(credentials()) << text; }

private:
    std::filesystem::path dir_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace brenwick::testing
