#pragma once
// The interpreters tests start by path. A bare `python3` is whichever comes
// first on PATH, which on a developer's machine may be a version manager's
// shim that takes seconds to start under load; tests that mean the system
// interpreter say so.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace brenwick::testing {

inline constexpr const char* kSystemPython = "/usr/bin/python3";

// PATH with the Rust toolchain's own folder first, for a cargo run under a
// private HOME: rustup's proxies read their settings from the real HOME,
// the toolchain's own programs need nothing from there. Empty without rustc.
inline std::vector<platform::EnvOverride> rust_toolchain_env() {
    std::string sysroot;
    if (FILE* f = ::popen("rustc --print sysroot 2>/dev/null", "r")) {
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, f)) sysroot.append(buf, n);
        ::pclose(f);
    }
    while (!sysroot.empty() && (sysroot.back() == '\n' || sysroot.back() == '\r')) sysroot.pop_back();
    if (sysroot.empty()) return {};
    const char* path = std::getenv("PATH");
    return {{"PATH", sysroot + "/bin:" + (path ? path : "/usr/bin:/bin")}};
}

}  // namespace brenwick::testing
