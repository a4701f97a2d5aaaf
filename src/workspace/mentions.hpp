#pragma once
// Small text tests of the workspace: "@path" mentions in a prompt, and the
// per-user library folder names of a desktop home folder.
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::workspace {

// Words of the prompt that begin with "@", without that "@" and without
// trailing or leading closing punctuation (! " ' ) , . : ; ? ]), distinct,
// in order of first appearance.
std::vector<std::string> extract_at_mentions(std::string_view prompt);

// True for the standard library folders of a home folder ("Music",
// "Documents", ...), compared exactly.
bool is_user_library_folder(std::string_view name);

}  // namespace brenwick::workspace
