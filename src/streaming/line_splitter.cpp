/*
 * Turns body chunks into trimmed text lines in two stages: push first decodes the bytes into
 * pending_text_, then cuts that text at its line feeds. Two buffers carry over between calls:
 * pending_bytes_ holds an unfinished character, pending_text_ an unfinished line. finish flushes
 * both once the body has ended and leaves the object empty.
 */
#include "streaming/line_splitter.hpp"

#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Length of the sequence a lead byte opens, 0 for a byte that cannot lead.
size_t sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    // C0 and C1 could only open overlong forms, and F5 upwards would pass U+10FFFF, so none of
    // them can lead.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// Whether `b` may follow `lead` as the continuation byte at `index` (1-based).
bool continuation_ok(unsigned char lead, size_t index, unsigned char b) {
    // The second byte has a narrower range after four leads: E0 and F0 rule out overlong forms, ED
    // rules out surrogates, F4 rules out values above U+10FFFF.
    if (index == 1) {
        if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
        if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
        if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
        if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
    }
    return b >= 0x80 && b <= 0xBF;
}

void push_line(std::vector<std::string>& out, std::string_view raw) {
    const std::string_view t = utf8::trim(raw);
    if (!t.empty()) out.emplace_back(t);
}

}  // namespace

StreamLineSplitter::StreamLineSplitter() {
    pending_bytes_.reserve(4096);
    pending_text_.reserve(4096);
}

void StreamLineSplitter::decode_into_text(std::string_view b, bool at_end) {
    size_t i = 0;
    size_t run_start = 0;
    while (i < b.size()) {
        const auto lead = static_cast<unsigned char>(b[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const size_t len = sequence_length(lead);
        size_t ok = len == 0 ? 0 : 1;  // bytes of a well-formed prefix
        while (ok > 0 && ok < len && i + ok < b.size() &&
               continuation_ok(lead, ok, static_cast<unsigned char>(b[i + ok])))
            ++ok;
        if (len != 0 && ok == len) {
            i += len;
            continue;
        }
        if (len != 0 && i + ok == b.size() && !at_end) {
            // An incomplete character at the end: wait for its rest.
            pending_text_.append(b.substr(run_start, i - run_start));
            pending_bytes_.assign(b.substr(i));
            return;
        }
        // Never valid: one replacement character for the maximal bad subpart.
        pending_text_.append(b.substr(run_start, i - run_start));
        pending_text_.append(kReplacementUtf8);
        // Just the bytes that fitted are skipped, so the one that broke the sequence is read
        // again: E2 82 41 gives one U+FFFD and then 'A'.
        i += ok == 0 ? 1 : ok;
        run_start = i;
    }
    pending_text_.append(b.substr(run_start));
    pending_bytes_.clear();
}

std::vector<std::string> StreamLineSplitter::push(std::string_view bytes) {
    std::vector<std::string> lines;
    // Text kept from earlier calls holds no line feed, so the search can begin at the newly
    // decoded part.
    const size_t scan_from = pending_text_.size();
    if (pending_bytes_.empty()) {
        decode_into_text(bytes, false);
    } else {
        // The kept bytes are moved out first because decode_into_text may assign pending_bytes_
        // while it is still reading its input.
        std::string joined = std::move(pending_bytes_);
        pending_bytes_.clear();
        joined.append(bytes);
        decode_into_text(joined, false);
    }
    size_t nl = pending_text_.find('\n', scan_from);
    if (nl == std::string::npos) return lines;
    size_t start = 0;
    while (nl != std::string::npos) {
        push_line(lines, std::string_view(pending_text_).substr(start, nl - start));
        start = nl + 1;
        nl = pending_text_.find('\n', start);
    }
    pending_text_.erase(0, start);
    return lines;
}

std::vector<std::string> StreamLineSplitter::finish() {
    std::vector<std::string> lines;
    if (!pending_bytes_.empty()) {
        std::string rest = std::move(pending_bytes_);
        pending_bytes_.clear();
        // With at_end set, a cut-off character is replaced instead of being put back to wait.
        decode_into_text(rest, true);
    }
    push_line(lines, pending_text_);
    pending_text_.clear();
    pending_bytes_.clear();
    return lines;
}

}  // namespace brenwick::streaming
