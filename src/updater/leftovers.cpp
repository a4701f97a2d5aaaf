#include "updater/leftovers.hpp"

#include <system_error>

namespace brenwick {

void cleanup_update_leftovers(const std::filesystem::path& exe) {
    std::error_code ec;
    for (const char* suffix : {".old", ".new"}) {
        std::filesystem::path leftover = exe;
        leftover += suffix;
        // Only plain files: a folder or link of that name is not ours.
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(leftover, ec)))
            std::filesystem::remove(leftover, ec);
    }
}

void cleanup_update_leftovers() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) cleanup_update_leftovers(exe);
}

}  // namespace brenwick
