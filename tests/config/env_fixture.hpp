/*
 * A GoogleTest base fixture that saves and unsets a list of environment variables, points two of
 * them into a fresh temporary folder, and in TearDown restores the old values and deletes the
 * folder. Test bodies change the environment through set and unset, and turn argument lists into
 * records through parse. The environment is shared by the whole process, so these tests must not
 * run on parallel threads, and a derived SetUp has to call this one first.
 */
#pragma once
// Runs each test with a clean environment for everything settings read, and
// with private configuration and state folders, never the developer's own.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "config/settings.hpp"

namespace brenwick::testing {

// A variable that a test sets but that is absent here would leak into later tests, because
// TearDown walks only the entries saved from this list.
inline const std::vector<std::string>& settings_variables() {
    static const std::vector<std::string> vars = {
        "BRENWICK_TOKEN",      "BRENWICK_CONFIG_DIR", "BRENWICK_STATE_DIR", "XDG_CONFIG_HOME",
        "XDG_STATE_HOME",      "BRENWICK_TRUST_WORKSPACE", "BRENWICK_MODEL", "BRENWICK_MODE",
        "BRENWICK_GATEWAY_URL", "BRENWICK_CF_URL",    "BRENWICK_CF_KEY",    "BRENWICK_AWS_URL",
        "OPENAI_BASE_URL",     "OPENAI_API_KEY",      "OPENAI_MODEL",       "GEMINI_API_KEY",
        "GEMINI_MODEL",        "DEEPSEEK_API_KEY",    "DEEPSEEK_MODEL",     "OPENROUTER_API_KEY",
        "OPENROUTER_MODEL",
    };
    return vars;
}

class SettingsEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& v : settings_variables()) {
            const char* old = std::getenv(v.c_str());
            // An unset variable becomes nullopt, so TearDown can unset it again instead of leaving
            // it set to empty text.
            saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
            ::unsetenv(v.c_str());
        }
        // mkdtemp replaces the six X characters in place, so the path has to be a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "brenwick-cfg-XXXXXX").string();
        // Resolving symbolic links here lets tests compare paths under root_ with resolved ones.
        root_ = std::filesystem::canonical(::mkdtemp(tmpl.data()));
        set("XDG_CONFIG_HOME", (root_ / "xdg").string());
        set("BRENWICK_STATE_DIR", (root_ / "state").string());
    }
    void TearDown() override {
        for (const auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    static void unset(const char* name) { ::unsetenv(name); }

    const std::filesystem::path& root() const { return root_; }
    // Holds only while BRENWICK_CONFIG_DIR is unset.
    std::filesystem::path config_path() const { return root_ / "xdg" / "brenwick" / "config.toml"; }
    std::filesystem::path state_path() const { return root_ / "state"; }

    // Binary mode keeps "\r\n" as written, and the temporary stream closes before the call
    // returns.
    void write(const std::filesystem::path& p, const std::string& content) const {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    // A file that cannot be opened reads as empty text.
    std::string read(const std::filesystem::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The record as the parse leaves it for these arguments (program name added).
    Cli parse(std::vector<std::string> args) {
        args.insert(args.begin(), "brenwick");
        auto out = parse_args(args);
        if (!std::holds_alternative<Cli>(out)) {
            // A fatal assertion cannot be used in a function that returns a value, so the failure
            // is recorded and a default record is returned.
            ADD_FAILURE() << "arguments did not parse";
            return Cli{};
        }
        return std::get<Cli>(out);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
    std::filesystem::path root_;
};

}  // namespace brenwick::testing
