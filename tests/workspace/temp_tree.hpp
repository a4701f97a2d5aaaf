/*
 * The constructor creates a uniquely named folder, the helpers fill it through paths relative to
 * that root, and the destructor deletes it.
 */
#pragma once
// A throw-away folder for file-system tests, removed with everything in it.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <stdlib.h>

namespace brenwick::testing {

class TempTree {
public:
    TempTree() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "brenwick-ws-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        // Resolves links in the temp path itself, so root() is a canonical path; throws if the
        // folder does not exist.
        root_ = std::filesystem::canonical(made ? made : tmpl);
    }
    ~TempTree() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing. Symbolic links are removed,
        // not followed, so their targets survive.
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would delete the same folder while the other object still uses it.
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(std::string_view rel) const { return root_ / rel; }

    // Writes a file, creating its folders.
    std::filesystem::path file(std::string_view rel, std::string_view content = "") const {
        auto p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::filesystem::path dir(std::string_view rel) const {
        auto p = root_ / rel;
        std::filesystem::create_directories(p);
        return p;
    }

private:
    std::filesystem::path root_;
};

}  // namespace brenwick::testing
