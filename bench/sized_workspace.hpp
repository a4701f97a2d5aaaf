#pragma once
// The workspaces of the "cost of a step at real sizes" rows: the usual
// 2-file Python project (a module and its tests, committed to git), the same
// project with 2,000 or 20,000 more tracked files that are not sources, and
// the project beside an ignored `.venv` of 12,000 files and `node_modules`
// of 20,000; and, for the scans that read every source, the project with
// 2,000 more Python modules that use none of its names. One edit and one 24-step episode run in each (dispatcher_bench,
// agent_bench); the figures to compare with are in bench/README.md.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "generated_tree.hpp"

namespace bench_sized {

namespace stdfs = std::filesystem;

enum class Extra : int { None = 0, Tracked2k = 1, Tracked20k = 2, VenvAndNodeModules = 3, Sources2k = 4 };
inline constexpr int kExtraKinds = 5;

inline const char* extra_label(Extra e) {
    switch (e) {
        case Extra::None: return "2 files";
        case Extra::Tracked2k: return "+2,000 tracked";
        case Extra::Tracked20k: return "+20,000 tracked";
        case Extra::VenvAndNodeModules: return ".venv 12,000 + node_modules 20,000";
        case Extra::Sources2k: return "+2,000 tracked Python sources";
    }
    return "";
}

inline constexpr const char* kModule =
    "\"\"\"Price arithmetic for the shop.\"\"\"\n\n\n"
    "def add_tax(amount, rate):\n    total = amount * (1 + rate)\n    return round(total, 2)\n\n\n"
    "def discount(amount, percent):\n    cut = amount * percent / 100\n    return round(amount - cut, 2)\n\n\n"
    "def invoice_total(lines, rate):\n    subtotal = sum(lines)\n    return add_tax(subtotal, rate)\n";

inline constexpr const char* kTests =
    "from src.app import add_tax, discount, invoice_total\n\n\n"
    "def test_add_tax():\n    assert add_tax(100, 0.2) == 120.0\n\n\n"
    "def test_discount():\n    assert discount(80, 25) == 60.0\n\n\n"
    "def test_invoice_total():\n    assert invoice_total([10, 20], 0.1) == 33.0\n";

// The two texts of the line every edit swaps.
inline constexpr const char* kLineA = "    total = amount * (1 + rate)\n";
inline constexpr const char* kLineB = "    total = amount + amount * rate\n";

inline void write_file(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// `count` small text files, 100 to a folder, below `top`.
inline void fill(const stdfs::path& top, int count, const char* name, const char* ext, int per_folder = 100) {
    for (int n = 0; n < count; ++n) {
        const stdfs::path dir = top / ("d" + std::to_string(n / per_folder));
        if (n % per_folder == 0) stdfs::create_directories(dir);
        std::ofstream(dir / (std::string(name) + std::to_string(n) + ext), std::ios::binary)
            << "entry " << n << " of the generated material\n";
    }
}

struct SizedWorkspace {
    stdfs::path root;

    explicit SizedWorkspace(Extra extra) {
        root = bench_tree::make_bench_root("brenwick-sized");
        write_file(root / "src" / "__init__.py", "");
        write_file(root / "src" / "app.py", kModule);
        write_file(root / "tests" / "test_app.py", kTests);
        std::string ignore = "__pycache__/\n";
        switch (extra) {
            case Extra::None: break;
            case Extra::Tracked2k: fill(root / "assets", 2'000, "note", ".txt"); break;
            case Extra::Tracked20k: fill(root / "assets", 20'000, "note", ".txt"); break;
            case Extra::VenvAndNodeModules:
                // Installed packages: many small folders, as pip and npm leave them.
                fill(root / ".venv" / "lib" / "python3.11" / "site-packages", 12'000, "mod", ".py", 10);
                fill(root / "node_modules", 20'000, "index", ".js", 20);
                ignore += ".venv/\nnode_modules/\n";
                break;
            case Extra::Sources2k:
                // Modules that use none of the edited file's names.
                fill(root / "lib", 2'000, "mod", ".py");
                break;
        }
        write_file(root / ".gitignore", ignore);
        const std::string q = "'" + root.string() + "'";
        const std::string git = "git -C " + q + " -c user.name=bench -c user.email=bench@example.invalid ";
        const std::string cmd = git + "init -q && " + git + "add -A && " + git + "commit -q -m fixture";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "git could not commit the bench workspace\n");
    }
    ~SizedWorkspace() {
        std::error_code ec;
        stdfs::remove_all(root, ec);
    }
    SizedWorkspace(const SizedWorkspace&) = delete;
    SizedWorkspace& operator=(const SizedWorkspace&) = delete;
};

// One workspace of each kind per bench process, made on first use. Its
// folders are then left alone for a little over two seconds, as the folders
// of a workspace a session opens have been: a folder changed within that
// time of a look at it is looked at again, so a fresh tree would be timed
// as though every folder had just changed.
inline SizedWorkspace& sized_workspace(Extra extra) {
    static std::unique_ptr<SizedWorkspace> made[kExtraKinds];  // removed when the process ends
    auto& slot = made[static_cast<int>(extra)];
    if (!slot) {
        slot = std::make_unique<SizedWorkspace>(extra);
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    return *slot;
}

inline double own_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

}  // namespace bench_sized
