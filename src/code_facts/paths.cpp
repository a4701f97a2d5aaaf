#include "code_facts/paths.hpp"

namespace brenwick::code_facts {

std::vector<std::string_view> split_command_words(std::string_view) { return {}; }
std::string normalize_path_text(std::string_view) { return {}; }
std::string normalize_dir_arg(std::string_view) { return "."; }
std::vector<std::string> normalize_relative_paths(std::span<const std::string> paths) {
    return std::vector<std::string>(paths.size(), ".");
}
std::string parent_dir_or_dot(std::string_view) { return "."; }
std::optional<std::string> join_relative_path(std::string_view, std::string_view) { return std::nullopt; }
bool is_tracked_tool_name(std::string_view) { return false; }
bool is_file_extension_word(std::string_view) { return false; }
bool has_known_file_extension(std::string_view) { return false; }
bool is_source_code_path(std::string_view) { return false; }
bool is_symbol_source_path(std::string_view) { return false; }
bool is_common_top_dir(std::string_view) { return false; }
bool reports_missing_path(std::string_view) { return false; }
std::optional<std::pair<std::string_view, std::string_view>> parse_search_hit_line(std::string_view) {
    return std::nullopt;
}
bool has_inspection_segment(std::string_view) { return false; }

}  // namespace brenwick::code_facts
