#pragma once
// Splits a streamed HTTP response body, arriving in chunks of any size, into
// complete text lines. A character split between two chunks waits for its
// rest; a byte sequence that can never become valid UTF-8 is replaced by
// U+FFFD as it arrives, so one bad byte never holds back the rest of a reply.
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::streaming {

class StreamLineSplitter {
public:
    StreamLineSplitter();

    // The lines completed by `bytes`, in order, each trimmed of Unicode white
    // space; blank lines are left out.
    std::vector<std::string> push(std::string_view bytes);

    // At the end of the body: what is still buffered, decoded (an incomplete
    // character becomes U+FFFD), trimmed, as at most one line.
    std::vector<std::string> finish();

private:
    void decode_into_text(std::string_view bytes, bool at_end);

    std::string pending_bytes_;  // an incomplete character at the end of the last chunk
    std::string pending_text_;   // decoded text after the last line feed
};

}  // namespace brenwick::streaming
