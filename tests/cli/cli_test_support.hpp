#pragma once
// Shared helpers of the command-line tests: a guard that clears the
// environment fallbacks (and restores them), and parse shortcuts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace brenwick::testing {

// Every variable the definition reads; cleared for the guard's lifetime so
// the developer's own environment cannot leak into the results.
class EnvGuard {
public:
    EnvGuard() {
        for (const char* name : kNames) {
            if (const char* v = std::getenv(name)) saved_[name] = v;
            ::unsetenv(name);
        }
    }
    ~EnvGuard() {
        for (const char* name : kNames) {
            auto it = saved_.find(name);
            if (it == saved_.end()) {
                ::unsetenv(name);
            } else {
                ::setenv(name, it->second.c_str(), 1);
            }
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

private:
    static constexpr const char* kNames[] = {"BRENWICK_GATEWAY_URL", "BRENWICK_CF_KEY", "BRENWICK_AWS_URL",
                                             "OPENAI_BASE_URL",      "OPENAI_API_KEY",  "BRENWICK_MODEL",
                                             "BRENWICK_MODE"};
    std::map<std::string, std::string> saved_;
};

inline std::vector<std::string> argv_of(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"brenwick"};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

// Parses `brenwick <words...>` and expects a record.
inline Cli parse_ok(const std::vector<std::string>& words) {
    ParseOutcome outcome = parse_args(argv_of(words));
    if (auto* exit = std::get_if<CliExit>(&outcome)) {
        ADD_FAILURE() << "expected a record, got exit " << exit->exit_code << ":\n" << exit->text;
        return Cli{};
    }
    return std::get<Cli>(std::move(outcome));
}

// Parses `brenwick <words...>` and expects an exit.
inline CliExit parse_exit(const std::vector<std::string>& words) {
    ParseOutcome outcome = parse_args(argv_of(words));
    if (!std::holds_alternative<CliExit>(outcome)) {
        ADD_FAILURE() << "expected an exit, got a record";
        return CliExit{};
    }
    return std::get<CliExit>(std::move(outcome));
}

inline std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace brenwick::testing
