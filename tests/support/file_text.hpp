#pragma once
// Whole-file text for test fixtures: a file written with the folders above
// it made first, and a file read back whole (empty when it cannot be read).
// No state; any thread.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace brenwick::testing {

inline void write_text(const std::filesystem::path& p, std::string_view text) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Removes `root` and everything below it, read-only folders too (go's module
// cache is read-only on purpose). Errors are ignored: a fixture's clean-up.
// A link is left as it is: changing its mode would change what it points at
// (a shared runner other tests judge by its change time).
inline void remove_tree(const std::filesystem::path& root) {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code kind;
        if (!it->is_symlink(kind)) stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    }
    stdfs::remove_all(root, ec);
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace brenwick::testing
