#pragma once
// Shared fixtures: scoped environment variables, captured standard streams
// and a pinned colour mode.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "tui/style.hpp"
#include "support/scoped_env.hpp"

namespace brenwick::tui::testing {

using ::brenwick::testing::ScopedEnv;

// Runs `fn` with file descriptor `fd` (1 or 2) pointing at a temporary file
// and returns what was written there. The stream is not a terminal inside.
inline std::string capture_fd(int fd, const std::function<void()>& fn) {
    std::FILE* stream = fd == 1 ? stdout : stderr;
    std::fflush(stream);
    char path[] = "/tmp/tui-capture-XXXXXX";
    const int tmp = ::mkstemp(path);
    const int saved = ::dup(fd);
    ::dup2(tmp, fd);
    fn();
    std::fflush(stream);
    ::dup2(saved, fd);
    ::close(saved);
    ::close(tmp);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ::unlink(path);
    return ss.str();
}

inline std::string capture_stdout(const std::function<void()>& fn) { return capture_fd(1, fn); }
inline std::string capture_stderr(const std::function<void()>& fn) { return capture_fd(2, fn); }

// Pins the process colour mode for one test.
class ScopedColorMode {
public:
    explicit ScopedColorMode(ColorMode mode) { set_color_mode_for_tests(mode); }
    ~ScopedColorMode() { set_color_mode_for_tests(std::nullopt); }
    ScopedColorMode(const ScopedColorMode&) = delete;
    ScopedColorMode& operator=(const ScopedColorMode&) = delete;
};

inline constexpr ColorMode kTrueColor{true, true};
inline constexpr ColorMode kBasicColor{true, false};
inline constexpr ColorMode kNoColor{false, false};

inline std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.append(piece);
    return out;
}

}  // namespace brenwick::tui::testing
