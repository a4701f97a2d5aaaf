#pragma once
// Sets (or, with no value, removes) one environment variable for the life of
// the object and puts the old state back afterwards. Tests that use it must
// not run threads that read the environment meanwhile.
#include <stdlib.h>

#include <optional>
#include <string>

namespace brenwick::testing {

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;  // a copy: callers may pass a temporary's text
    std::optional<std::string> old_;
};

}  // namespace brenwick::testing
