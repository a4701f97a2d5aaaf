#include "tools/output_cap.hpp"

#include <fmt/format.h>

namespace brenwick::tools {

std::string cap_tool_output(std::string_view text, std::uint64_t limit) {
    const std::uint64_t n = text.size();
    if (n <= limit) return std::string(text);
    // limit < n, so the byte at `cut` exists; back off continuation bytes so
    // the kept part ends on a character boundary.
    std::size_t cut = static_cast<std::size_t>(limit);
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out;
    out.reserve(cut + 80);
    out.append(text.substr(0, cut));
    fmt::format_to(std::back_inserter(out), "\n[Vestrel Output Cap: Truncated at {} bytes (of {} total bytes)]", cut,
                   n);
    return out;
}

}  // namespace brenwick::tools
