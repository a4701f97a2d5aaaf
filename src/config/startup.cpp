#include "config/startup.hpp"

#include <cstdio>

#include "config/config_file.hpp"
#include "config/settings.hpp"
#include "config/state_prep.hpp"
#include "config/trust.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

// A verbatim drive path ("\\?\C:\x") becomes a plain one; nothing else changes.
std::filesystem::path simplify_verbatim_path(const std::filesystem::path& p) {
    const std::string& s = p.native();
    if (s.size() >= 6 && s.compare(0, 4, "\\\\?\\") == 0) {
        char letter = s[4];
        bool ascii_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
        if (ascii_letter && s[5] == ':') return std::filesystem::path(s.substr(4));
    }
    return p;
}

// "Failed to read X: the file is too large (...)": the chain on one line.
std::string one_line(const Error& e) {
    std::string out = e.message();
    for (const auto& cause : e.causes()) out += ": " + cause;
    return out;
}

}  // namespace

std::filesystem::path settle_workspace_path(std::string_view workspace) {
    std::filesystem::path given{std::string(workspace)};
    std::error_code ec;
    auto canonical = std::filesystem::canonical(given, ec);
    return simplify_verbatim_path(ec ? given : canonical);
}

StartupWorkspace prepare_workspace_and_settings(Cli& settings) {
    StartupWorkspace ws;
    ws.path = settle_workspace_path(settings.workspace);
    ws.text = utf8::lossy(ws.path.native());
    ws.trusted = is_workspace_trusted(ws.path);
    std::vector<Error> problems;
    ConfigFile config = load_merged_config_file(ws.text, ws.trusted, &problems);
    // An unusable file is left out, but never silently: the run would
    // otherwise use settings the person did not choose without saying why.
    for (const Error& problem : problems)
        std::fprintf(stderr, "Warning: configuration ignored: %s\n", text::terminal_safe(one_line(problem)).c_str());
    resolve_runtime_settings(settings, std::move(config));
    (void)remove_stale_temp_files();
    return ws;
}

}  // namespace brenwick
