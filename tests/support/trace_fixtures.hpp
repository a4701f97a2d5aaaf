#pragma once
// Real test and crash outputs captured from python3 -m pytest, cargo test,
// go test, node and java runs of the small projects under
// tests/support/traces/projects. "@WS@" stands where the project folder was.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brenwick::testing {

inline std::filesystem::path trace_fixture_dir() {
    return std::filesystem::path(BRENWICK_SOURCE_DIR) / "tests" / "support" / "traces";
}

inline std::string read_trace_fixture(const std::string& name) {
    std::ifstream in(trace_fixture_dir() / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fixture with "@WS@" replaced by `workspace`.
inline std::string trace_fixture_at(const std::string& name, const std::filesystem::path& workspace) {
    std::string text = read_trace_fixture(name);
    const std::string marker = "@WS@", ws = workspace.string();
    for (size_t p = text.find(marker); p != std::string::npos; p = text.find(marker, p + ws.size()))
        text.replace(p, marker.size(), ws);
    return text;
}

// Copies one captured project into `dest` (which must not exist yet).
inline void copy_trace_project(const std::string& project, const std::filesystem::path& dest) {
    std::filesystem::copy(trace_fixture_dir() / "projects" / project, dest, std::filesystem::copy_options::recursive);
}

}  // namespace brenwick::testing
