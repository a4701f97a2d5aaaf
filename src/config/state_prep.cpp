/*
 * Prepares the state folder at start-up: both private folders are ensured first, and only then are
 * leftovers in the sessions folder removed by a name test.
 */
#include "config/state_prep.hpp"

#include "session_store/session.hpp"
#include "session_store/state.hpp"
#include "util/text.hpp"

namespace brenwick {

// "a.tmp.42" and ".tmpA1" match, "a.tmpx" does not.
bool is_stale_temp_name(std::string_view name) {
    return text::starts_with(name, ".tmp") || text::ends_with(name, ".tmp") || text::contains(name, ".tmp.");
}

Status remove_stale_temp_files() {
    if (auto made = ensure_private_dir(state_dir()); !made) return made;
    const std::filesystem::path sessions = sessions_dir();
    if (auto made = ensure_private_dir(sessions); !made) return made;
    remove_leftover_temp_files(sessions, is_stale_temp_name);
    return {};
}

}  // namespace brenwick
