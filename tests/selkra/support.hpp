#pragma once
// Small fixtures shared by the script VM tests.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/fs.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"

namespace selkra_test {

using ::brenwick::testing::ScopedEnv;

// The text `body` gives, run in a child of its own: for a run that only one
// of the VM's limits ends, so the test fails instead of spinning when that
// limit breaks.
inline std::string bounded(const std::function<std::string()>& body) {
    auto text = ::brenwick::testing::finishes_within(::brenwick::testing::kWaitLimit, body);
    return text ? *text : std::string("<still running at the test's limit>");
}

class TempDir {
public:
    TempDir() : path_(*brenwick::fs::make_private_temp_dir("selkra_test_")) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, std::string_view bytes) const {
        auto p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    std::filesystem::path path_;
};

// Builders for module-layout bytecode.
inline std::string push(std::int64_t v) {
    std::string s(1, '\x01');
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
    return s;
}
inline std::string op(std::uint8_t b) { return std::string(1, static_cast<char>(b)); }
inline std::string reg(std::uint8_t opcode, std::uint8_t r) { return op(opcode) + op(r); }
inline std::string jump(std::uint8_t opcode, std::uint32_t target) {
    std::string s = op(opcode);
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((target >> (8 * i)) & 0xff));
    return s;
}
inline std::string module(std::string_view code, std::string_view name = "", std::string_view entry = "") {
    std::string s("SKB\x01", 4);
    s.push_back(static_cast<char>(name.size()));
    s += name;
    s.push_back(static_cast<char>(entry.size()));
    s += entry;
    s += code;
    return s;
}

// The 15-byte module that pushes 42 and ends.
inline std::string push_42_module() {
    return std::string("\x53\x4b\x42\x01\x00\x00\x01\x2a\x00\x00\x00\x00\x00\x00\x00", 15);
}

}  // namespace selkra_test
