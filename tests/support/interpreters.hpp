#pragma once
// The interpreters tests start by path. A bare `python3` is whichever comes
// first on PATH, which on a developer's machine may be a version manager's
// shim that takes seconds to start under load; tests that mean the system
// interpreter say so.
namespace brenwick::testing {

inline constexpr const char* kSystemPython = "/usr/bin/python3";

}  // namespace brenwick::testing
