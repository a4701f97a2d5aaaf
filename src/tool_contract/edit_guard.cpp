#include "tool_contract/edit_guard.hpp"

#include "tool_contract/markers.hpp"

namespace brenwick {

std::optional<std::string> create_only_refusal(std::string_view path, std::optional<uint64_t> existing_size) {
    if (!existing_size || *existing_size == 0) return std::nullopt;
    std::string out(markers::kErrorPrefix);
    out += "Edit block for '";
    out += path;
    out +=
        "' has an empty SEARCH part, but the file already exists and is not empty; refusing to replace the whole "
        "file with the block's text. Put the exact existing lines to change in the SEARCH part, or use `write_file` "
        "with the complete new file content.";
    return out;
}

}  // namespace brenwick
