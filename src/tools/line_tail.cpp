/*
 * Keeps the tail of a byte stream in bounded memory. feed cuts each chunk at line feeds and
 * gathers the pieces in partial_, which push_line moves into a deque that drops its oldest entry
 * when full. finish must follow the last feed, or an unterminated last line is neither counted nor
 * kept.
 */
#include "tools/line_tail.hpp"

#include "util/utf8.hpp"

namespace brenwick::tools {

LineTail::LineTail(std::size_t keep_lines, std::size_t max_line_bytes)
    : keep_lines_(keep_lines), max_line_bytes_(max_line_bytes) {}

void LineTail::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t nl = bytes.find('\n');
        std::string_view piece = bytes.substr(0, nl);
        partial_started_ = true;
        // Bytes beyond the per-line cap are dropped as they arrive, so one
        // endless line cannot grow the buffer.
        if (partial_.size() < max_line_bytes_ + 1)
            partial_.append(piece.substr(0, max_line_bytes_ + 1 - partial_.size()));
        if (nl == std::string_view::npos) return;
        push_line();
        bytes.remove_prefix(nl + 1);
    }
}

void LineTail::finish() {
    if (partial_started_) push_line();
}

void LineTail::push_line() {
    // With a cap of 5, "hello\r" holds six bytes, so the cut below removes the CR, while "hell\r"
    // fits and loses it here.
    if (!partial_.empty() && partial_.back() == '\r' && partial_.size() <= max_line_bytes_) partial_.pop_back();
    if (partial_.size() > max_line_bytes_) partial_.resize(utf8::floor_boundary(partial_, max_line_bytes_));
    ++total_;
    if (keep_lines_ > 0) {
        if (lines_.size() == keep_lines_) lines_.pop_front();
        lines_.push_back(std::move(partial_));
    }
    partial_.clear();
    partial_started_ = false;
}

std::size_t LineTail::retained_bytes() const {
    std::size_t n = partial_.capacity();
    for (const auto& l : lines_) n += l.capacity();
    return n;
}

}  // namespace brenwick::tools
