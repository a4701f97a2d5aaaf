// The names tools are shown under.
#include "tui/step_tree.hpp"

namespace brenwick::tui {

std::string canonical_tool_name(std::string_view name) {
    if (name == "list_dir") return "list_files";
    if (name == "view_file") return "read_file";
    if (name == "apply_patch") return "edit_file";
    return std::string(name);
}

}  // namespace brenwick::tui
