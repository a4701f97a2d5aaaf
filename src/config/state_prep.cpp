#include "config/state_prep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "session_store/state.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {

bool is_stale_temp_name(std::string_view name) {
    return text::starts_with(name, ".tmp") || text::ends_with(name, ".tmp") || text::contains(name, ".tmp.");
}

Status remove_stale_temp_files() {
    if (auto made = ensure_private_dir(state_dir()); !made) return made;
    const std::filesystem::path sessions = sessions_dir();
    if (auto made = ensure_private_dir(sessions); !made) return made;
    std::error_code ec;
    if (!std::filesystem::is_directory(sessions, ec)) return {};
    std::filesystem::directory_iterator it(sessions, ec), end;
    if (ec) return {};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::filesystem::path& p = it->path();
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string raw = p.filename().native();
        if (!utf8::is_valid(raw) || !is_stale_temp_name(raw)) continue;
        ::unlink(p.c_str());  // a failed deletion changes nothing for the session
    }
    return {};
}

}  // namespace brenwick
