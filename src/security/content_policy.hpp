#pragma once
// The content policy classifier: whether a text falls into one of seven
// prohibited categories, looking through invisible characters, spelled-out and
// leetspeak words, "\x"/"\u00" escapes, percent-encoding and base64-like
// tokens. Used on outgoing conversations, on what tools would write and on
// web search queries.
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::security {

struct ContentPolicyHit {
    std::string category;  // e.g. "ONLINE_GAMBLING"
    std::string message;   // "Content Rejected (...): ..."
    friend bool operator==(const ContentPolicyHit&, const ContentPolicyHit&) = default;
};

// The first hit for `text`. `nested` is true only for the re-check of a
// decoded text inside the classifier; every caller passes false.
std::optional<ContentPolicyHit> detect_prohibited_content(std::string_view text, bool nested = false);

// The first text's hit, else the second's (path then content of a write).
std::optional<ContentPolicyHit> detect_prohibited_content_pair(std::string_view first, std::string_view second);

// The text without zero-width and bidirectional control characters.
std::string remove_invisible_chars(std::string_view text);

// For checks of two texts joined by one space (the conversation scan's
// windows): what the classifier needs to know of each text to rule out a hit
// of the joined text without reading it again. `joined_may_hit` is false only
// when detect_prohibited_content of "<first> <second>" is certain to find
// nothing.
struct JoinProbe {
    size_t size = 0;
    bool plain = false;      // nothing but text the rules match directly
    bool may_match = false;  // the text alone might match a rule
    std::string head, tail;  // the ends of its letter stream
};
JoinProbe probe_for_join(std::string_view text);
bool joined_may_hit(const JoinProbe& first, const JoinProbe& second);

// The refusal texts of this gate.
// write_file / apply_patch: "Security Gate (HTTP 451 / <category>): <message>"
std::string content_write_refusal(const ContentPolicyHit& hit);
// web_search: "Security Block [<category>]: <message>"
std::string content_search_refusal(const ContentPolicyHit& hit);
// A model request stopped before sending: "Content Policy Violation [<category>]: <message>"
std::string content_request_error(const ContentPolicyHit& hit);

}  // namespace brenwick::security
