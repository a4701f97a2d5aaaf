#pragma once
// Bounded capture of a stream of output: the last `keep_lines` lines, each cut
// to `max_line_bytes`, plus a count of every line seen. Memory stays bounded by
// keep_lines * max_line_bytes whatever the stream's size, while the text built
// from the tail is exactly what cutting the whole stream to its last lines
// would give. A line feed (or CR LF) ends a line; a final line feed does not
// start an empty last line. Not thread-safe: one writer.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace brenwick::tools {

class LineTail {
public:
    LineTail(std::size_t keep_lines, std::size_t max_line_bytes);

    void feed(std::string_view bytes);
    // Ends the stream: a partial last line becomes a line.
    void finish();

    const std::deque<std::string>& lines() const { return lines_; }
    std::uint64_t total_lines() const { return total_; }
    std::uint64_t dropped_lines() const { return total_ - lines_.size(); }
    // Bytes held now (kept lines plus the line being assembled).
    std::size_t retained_bytes() const;

private:
    void push_line();

    std::size_t keep_lines_;
    std::size_t max_line_bytes_;
    std::deque<std::string> lines_;
    std::string partial_;
    bool partial_started_ = false;
    std::uint64_t total_ = 0;
};

}  // namespace brenwick::tools
