#include "tool_parser/text_index.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "util/utf8.hpp"

namespace brenwick::detail {

namespace {

constexpr size_t npos = std::string_view::npos;

bool any_in(const std::vector<uint32_t>& sorted, size_t lo, size_t hi) {  // any p with lo <= p <= hi
    auto it = std::lower_bound(sorted.begin(), sorted.end(), static_cast<uint32_t>(lo));
    return it != sorted.end() && *it <= hi;
}

bool is_token_separator(char32_t cp) {
    return cp == '*' || cp == ':' || cp == '<' || cp == '`' || cp == '>' || utf8::is_whitespace(cp);
}

}  // namespace

void TextIndex::Matcher::add(size_t p, int8_t d) {
    pos.push_back(static_cast<uint32_t>(p));
    delta.push_back(d);
}

void TextIndex::Matcher::finish() {
    size_t m = pos.size();
    level.assign(m + 1, 0);
    for (size_t j = 0; j < m; ++j) level[j + 1] = level[j] + delta[j];
    next_lower.assign(m + 1, -1);
    std::vector<int32_t> stack;
    for (size_t i = m + 1; i-- > 0;) {
        while (!stack.empty() && level[static_cast<size_t>(stack.back())] >= level[i]) stack.pop_back();
        next_lower[i] = stack.empty() ? -1 : stack.back();
        stack.push_back(static_cast<int32_t>(i));
    }
}

// A scan opened at c closes at the first later brace event where the running
// depth drops below its value just after c.
size_t TextIndex::Matcher::close_after(size_t c) const {
    auto first = std::lower_bound(pos.begin(), pos.end(), static_cast<uint32_t>(c + 1));
    int32_t j = next_lower[static_cast<size_t>(first - pos.begin())];
    if (j < 0) return npos;
    return pos[static_cast<size_t>(j) - 1];
}

TextIndex::TextIndex(std::string_view t) : text_(t), in_string_(t.size(), 0) {
    // A scan started at any "{" agrees with this whole-text scan on escapes
    // from the next byte on, and on the in-string flag up to one constant
    // flip (the whole-text flag at that "{"), so one pass serves every start.
    bool in = false, esc = false;
    for (size_t i = 0; i < t.size(); ++i) {
        in_string_[i] = in ? 1 : 0;
        char ch = t[i];
        if (ch == '{' || ch == '}') naive_.add(i, ch == '{' ? 1 : -1);
        // The repair passes after the first track strings differently, so
        // any ":" or "," may matter to them.
        if ((ch == ':' || ch == ',') && repair_trigger(i)) triggers_.push_back(static_cast<uint32_t>(i));
        if (esc) {
            esc = false;
            continue;
        }
        if (ch == '\\') {
            esc = true;
        } else if (ch == '"') {
            in = !in;
        } else if (ch == '{' || ch == '}') {
            aware_[in ? 1 : 0].add(i, ch == '{' ? 1 : -1);
        } else if (ch == '\t' || ch == '\n' || ch == '\r') {
            control_[in ? 1 : 0].push_back(static_cast<uint32_t>(i));
        }
    }
    aware_[0].finish();
    aware_[1].finish();
    naive_.finish();
    index_keywords();
}

size_t TextIndex::aware_close(size_t c) const { return aware_[in_string_[c]].close_after(c); }

size_t TextIndex::naive_close(size_t c) const { return naive_.close_after(c); }

bool TextIndex::has_keyword(size_t b, size_t e) const {
    auto it = std::lower_bound(kw_start_.begin(), kw_start_.end(), static_cast<uint32_t>(b));
    if (it == kw_start_.end()) return false;
    return kw_min_end_[static_cast<size_t>(it - kw_start_.begin())] <= e + 1;
}

bool TextIndex::repair_may_change(size_t c, size_t e) const {
    // Seen from c, a byte is inside a string when the whole-text flag there
    // differs from the whole-text flag at c.
    unsigned flip = in_string_[c];
    if (any_in(control_[flip ^ 1u], c + 1, e)) return true;
    return any_in(triggers_, c, e);
}

std::vector<uint32_t> TextIndex::nested_opens(size_t c, size_t e) const {
    const Matcher& m = aware_[in_string_[c]];
    std::vector<uint32_t> out;
    auto it = std::upper_bound(m.pos.begin(), m.pos.end(), static_cast<uint32_t>(c));
    for (size_t i = static_cast<size_t>(it - m.pos.begin()); i < m.pos.size() && m.pos[i] < e; ++i)
        if (m.delta[i] > 0) out.push_back(m.pos[i]);
    return out;
}

// ":" or "," whose following white space leads to a character that the
// empty-value, path or trailing-comma pass acts on. Any byte of a multi-byte
// character counts as white space here: a superset is safe.
bool TextIndex::repair_trigger(size_t i) const {
    size_t j = i + 1;
    while (j < text_.size()) {
        unsigned char b = static_cast<unsigned char>(text_[j]);
        if (b == ' ' || (b >= '\t' && b <= '\r') || b >= 0x80) {
            ++j;
            continue;
        }
        break;
    }
    if (j >= text_.size()) return false;
    char n = text_[j];
    if (text_[i] == ':') return n == ',' || n == ']' || n == '}' || n == '.';
    return n == '}' || n == ']';
}

void TextIndex::index_keywords() {
    static constexpr std::array<std::string_view, 6> kKeywords{"name", "tool", "action", "call", "function", "\\u"};
    std::vector<std::pair<uint32_t, uint32_t>> hits;
    for (auto kw : kKeywords)
        for (size_t p = text_.find(kw); p != npos; p = text_.find(kw, p + 1))
            hits.emplace_back(static_cast<uint32_t>(p), static_cast<uint32_t>(p + kw.size()));
    std::sort(hits.begin(), hits.end());
    kw_start_.resize(hits.size());
    kw_min_end_.resize(hits.size());
    uint32_t best = std::numeric_limits<uint32_t>::max();
    for (size_t i = hits.size(); i-- > 0;) {
        best = std::min(best, hits[i].second);
        kw_start_[i] = hits[i].first;
        kw_min_end_[i] = best;
    }
}

std::string_view TokenScanner::before(size_t c) {
    if (c < pos_) {  // out of order: start again
        pos_ = run_start_ = last_start_ = last_end_ = 0;
        in_run_ = false;
    }
    while (pos_ < c && pos_ < text_.size()) {
        size_t here = pos_;
        unsigned char b = static_cast<unsigned char>(text_[here]);
        bool separator;
        if (b < 0x80) {
            separator = b == ' ' || (b >= '\t' && b <= '\r') || b == '*' || b == ':' || b == '<' || b == '`' || b == '>';
            ++pos_;
        } else {
            separator = is_token_separator(utf8::decode(text_, pos_));
        }
        if (separator) {
            if (in_run_) {
                last_start_ = run_start_;
                last_end_ = here;
                in_run_ = false;
            }
        } else if (!in_run_) {
            in_run_ = true;
            run_start_ = here;
        }
    }
    if (in_run_) return text_.substr(run_start_, c - run_start_);
    return text_.substr(last_start_, last_end_ - last_start_);
}

}  // namespace brenwick::detail
