#pragma once
// Start-up steps between the command-line parse and the first route: settle
// the workspace path, decide trust, fold the configuration into the settings
// and prepare the state folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"

namespace brenwick {

struct StartupWorkspace {
    std::filesystem::path path;  // canonical when possible
    std::string text;            // the path as text (lossy)
    bool trusted = false;        // the trust decision at start
};

// The workspace option made canonical (as given when that fails), without a
// verbatim "\\?\" prefix before a drive letter.
std::filesystem::path settle_workspace_path(std::string_view workspace);

// The workspace part of start-up, in order: workspace path, trust decision,
// configuration merge into `settings` (which becomes the run's settings; a
// configuration file left out for a reason gets one warning line on standard
// error), stale temporary files removed (a failure there is ignored).
StartupWorkspace prepare_workspace_and_settings(Cli& settings);

}  // namespace brenwick
