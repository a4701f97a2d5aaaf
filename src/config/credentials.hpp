#pragma once
// Whether the back end in force can be called, and zero-configuration: with
// no back end chosen and no gateway secret, the first OpenAI-compatible
// provider whose key is in the environment is switched on (in memory only).
#include "cli/cli.hpp"

namespace brenwick {

// Quick test on the settings alone.
bool has_usable_credentials(const Cli& settings);

// Full test: the settings, the environment and the stored login.
bool backend_credentials_available(const Cli& settings);

// Switches the settings to a provider found in the environment; true when
// it did. Never sets backend_explicit, so a later call may switch again.
bool auto_configure_from_env(Cli& settings);

}  // namespace brenwick
