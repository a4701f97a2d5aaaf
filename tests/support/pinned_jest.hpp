#pragma once
// jest as scripts/bootstrap --test pins it from npm (tests/support/npm), for
// end-to-end tests that run it on real projects.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {

inline const std::filesystem::path kPinnedJest =
    std::filesystem::path(BRENWICK_SOURCE_DIR) / "tests/support/npm/node_modules/jest/bin/jest.js";

// Gives a project the pinned jest as an installed runner: node_modules/.bin
// holds a link to it, and node resolves jest's own modules from where the
// link points. Nothing of the shared copy is inside the workspace to be
// crawled or written.
inline void install_pinned_jest(const std::filesystem::path& project) {
    std::filesystem::create_directories(project / "node_modules/.bin");
    std::filesystem::create_symlink(kPinnedJest, project / "node_modules/.bin/jest");
}

// npm asks the registry for a newer npm unless told not to, and jest keeps
// its cache in the temporary folder: both stay inside the sandbox.
inline std::vector<platform::EnvOverride> jest_env(const Sandbox& box) {
    std::filesystem::create_directories(box.root / "tmp");
    return {{"npm_config_update_notifier", "false"}, {"TMPDIR", (box.root / "tmp").string()}};
}

}  // namespace brenwick::testing
