#pragma once
// File views for the model: the pre-read check of view_file (directories,
// special files, archives, binary and non-UTF-8 files refused with advice),
// symbol outlines, the excerpt shown when an edit did not match, the
// multi-file context of a sub-agent search, and the line-number formats.
// Text taken from files is redacted before it is shown. Thread-safe.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenwick::tools {

// view_file's own read of the whole file, made by the check so that the file
// is opened and read once: when the check passes and the file holds at most
// `cap` bytes, its bytes are left in `content`. `content` stays none after a
// refusal, for a larger file, or when that read failed; the caller then reads
// the file itself.
struct ViewFileRead {
    std::size_t cap = 0;
    std::optional<std::string> content;
};

// Nothing when view_file may read `path`, else the refusal to show the model
// (`shown_path` is the path as the model wrote it). Looks at the file's first
// 8 KiB; given `read`, it reads the whole file instead where that is small
// enough (see ViewFileRead).
std::optional<std::string> precheck_view_file(const std::filesystem::path& path, std::string_view shown_path,
                                              ViewFileRead* read = nullptr);
bool is_binary_file_extension(const std::filesystem::path& path);
std::string render_file_outline(std::string_view text, std::string_view shown_path);
std::size_t find_block_end_line(const std::vector<std::string_view>& lines, std::size_t index);
std::string excerpt_around_target(std::string_view text, std::string_view original);
std::string synthesize_search_context(const std::vector<std::string>& hits, std::string_view query,
                                      const std::filesystem::path& workspace);

std::vector<std::string> number_line_range(const std::vector<std::string_view>& lines, std::size_t first_index,
                                           std::size_t offset = 0);
std::vector<std::string> number_lines_ascii(const std::vector<std::string_view>& lines, std::size_t first_index,
                                            std::size_t offset = 0);
std::vector<std::string> number_lines_indented(const std::vector<std::string_view>& lines, std::size_t first_index,
                                               std::size_t offset = 0);

std::optional<std::pair<std::string, std::string>> split_entry_annotation(std::string_view text);

// Lines of a text: "\n" ends a line, a "\r" before it is dropped, a final
// line break makes no extra empty line.
std::vector<std::string_view> split_text_lines(std::string_view text);

}  // namespace brenwick::tools
