/*
 * Classifies gateway routes and refusals by searching for words inside lower-cased text, and
 * carries one continuation token from a reply to the next request. For routes, a family word
 * anywhere in the id is enough. The token is read from the headers, put in the slot by
 * store_continuation_token and removed by take_continuation_token, whatever kind of request takes
 * it.
 */
#include "streaming/routes.hpp"

#include <mutex>

#include "streaming/http_support.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

std::string route_key(std::string_view route) { return text::ascii_lower(utf8::trim(route)); }

struct TokenSlot {
    std::mutex mu;
    std::optional<std::string> token;
};

// The local static is initialised once even if two threads call first together. As the slot is
// never destroyed, a detached thread still running at exit can lock its mutex.
TokenSlot& slot() {
    static auto* s = new TokenSlot;  // process-wide, never destroyed
    return *s;
}

}  // namespace

std::string_view gateway_route_label(std::string_view route) {
    const std::string r = route_key(route);
    // Order matters for an id that holds both words: the first match gives the label.
    if (r.find("maralith") != std::string::npos) return "Brenwick Maralith AWS Gateway";
    if (r.find("vantor") != std::string::npos) return "Brenwick Vantor AWS Gateway";
    return "Brenwick Cloud Gateway";
}

unsigned route_max_tokens(std::string_view route) {
    return route_key(route).find("maralith") != std::string::npos ? 8192 : 4096;
}

bool is_upper_tier_route(std::string_view route) {
    const std::string r = route_key(route);
    for (auto w : {"maralith", "vantor", "ostra", "narrel", "lumbra-33b"})
        if (r.find(w) != std::string::npos) return true;
    return false;
}

bool is_refused_route_reply(int status, std::string_view body) {
    if (status != 403) return false;
    const std::string b = text::ascii_lower(body);
    for (auto w : {"tier", "quota required", "upgrade", "allocation", "maralith", "vantor"})
        if (b.find(w) != std::string::npos) return true;
    return false;
}

std::optional<std::string> continuation_token_from_headers(const http::Headers& headers) {
    const auto v = first_header(headers, "x-brenwick-continuation-token");
    // The character test covers the value as received, before trimming, so one bad character
    // rejects the whole token instead of being cut away.
    if (!v || !is_visible_ascii(*v)) return std::nullopt;
    const std::string_view t = utf8::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

void store_continuation_token(std::optional<std::string_view> token) {
    std::lock_guard lock(slot().mu);
    const std::string_view t = token ? utf8::trim(*token) : std::string_view();
    // No token or a blank one empties the slot, so storing the outcome of a reply without a token
    // also drops an older one.
    if (t.empty())
        slot().token.reset();
    else
        slot().token = std::string(t);
}

std::optional<std::string> take_continuation_token(std::optional<std::string_view> step_class) {
    const std::string_view s = step_class ? utf8::trim(*step_class) : std::string_view();
    const bool continuation = s == kStepToolContinuation || s == kStepLightweightFollowup;
    std::optional<std::string> taken;
    {
        std::lock_guard lock(slot().mu);
        // Taken before the step class is acted on, so an unrelated request uses the token up as
        // well. The reset is needed because an optional that was moved from still counts as
        // holding a value.
        taken = std::move(slot().token);
        slot().token.reset();
    }
    if (!continuation) return std::nullopt;
    return taken;
}

}  // namespace brenwick::streaming
