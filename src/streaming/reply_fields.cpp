/*
 * Builds the JSON form of chat messages and reads text, token counts and error messages from
 * parsed reply chunks whose shape differs between back ends. Each reader first checks that the
 * chunk is an object, then tries the known shapes in a fixed order and returns an empty result
 * when none fits. Token counts pass through non_negative_int, so a negative or fractional count is
 * treated like a missing one.
 */
#include "streaming/reply_fields.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
std::optional<uint64_t> non_negative_int(const json::Json& v) {
    // The unsigned test comes first because is_number_integer is also true for unsigned values,
    // and a count above the int64_t maximum would turn negative if read as signed. A float such as
    // 5.0 passes neither test and gives none.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        if (i >= 0) return static_cast<uint64_t>(i);
    }
    return std::nullopt;
}

std::optional<uint64_t> non_negative_field(const json::Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return non_negative_int(*it);
}

namespace {

// Looks up a prompt count and a completion count, each under a first name or a second one; a null
// p2 or c2 means there is no second name. A first name that is present wins even if its value is
// unusable. The contains tests must precede obj[...], since indexing a const object with a missing
// key is undefined.
std::optional<ReportedUsage> usage_pair(const json::Json& obj, const char* p1, const char* p2, const char* c1,
                                        const char* c2) {
    const json::Json* p = nullptr;
    const json::Json* c = nullptr;
    if (obj.contains(p1))
        p = &obj[p1];
    else if (p2 && obj.contains(p2))
        p = &obj[p2];
    if (obj.contains(c1))
        c = &obj[c1];
    else if (c2 && obj.contains(c2))
        c = &obj[c2];
    if (!p || !c) return std::nullopt;
    const auto pv = non_negative_int(*p);
    const auto cv = non_negative_int(*c);
    // One zero is accepted, so 12 and 0 is a report, but 0 and 0 counts as no report, which lets
    // extract_token_usage go on to its next shape.
    if (!pv || !cv || (*pv == 0 && *cv == 0)) return std::nullopt;
    return ReportedUsage{*pv, *cv};
}

std::string without_nul(std::string s) {
    std::erase(s, '\0');
    return s;
}

const json::Json* first_choice(const json::Json& chunk) {
    if (!chunk.is_object()) return nullptr;
    auto it = chunk.find("choices");
    if (it == chunk.end() || !it->is_array() || it->empty()) return nullptr;
    return &(*it)[0];
}

}  // namespace

json::Json chat_message_to_json(const ChatMessage& m) {
    json::Json j = json::Json::object();
    j["content"] = m.content;
    j["role"] = m.role;
    return j;
}

json::Json chat_messages_to_json(std::span<const ChatMessage> messages) {
    json::Json arr = json::Json::array();
    for (const auto& m : messages) arr.push_back(chat_message_to_json(m));
    return arr;
}

std::string extract_reply_text(const json::Json& v) {
    if (!v.is_object()) return {};
    // A null response falls through to choices, while an empty string is returned at once and
    // choices is not looked at.
    if (auto it = v.find("response"); it != v.end() && !it->is_null()) {
        const json::Json& r = *it;
        if (r.is_string()) return without_nul(r.get<std::string>());
        if (r.is_boolean()) return r.get<bool>() ? "true" : "false";
        if (r.is_array() && r.empty()) return "[]";
        if (r.is_object() && r.empty()) return "{}";
        return without_nul(json::dump(r));
    }
    if (const json::Json* c = first_choice(v); c && c->is_object()) {
        for (const char* key : {"delta", "message"}) {
            auto obj = c->find(key);
            if (obj == c->end() || !obj->is_object()) continue;
            auto content = obj->find("content");
            // A delta whose content is null or absent does not end the search; the loop goes on to
            // message.
            if (content != obj->end() && content->is_string()) return without_nul(content->get<std::string>());
        }
    }
    return {};
}

std::optional<ReportedUsage> extract_token_usage(const json::Json& v) {
    if (!v.is_object()) return std::nullopt;
    // A usage object without a usable pair does not end the search either: the top-level Ollama
    // counts are tried next.
    if (auto u = v.find("usage"); u != v.end() && u->is_object()) {
        if (auto r = usage_pair(*u, "prompt_tokens", "inputTokens", "completion_tokens", "outputTokens")) return r;
    }
    return usage_pair(v, "prompt_eval_count", nullptr, "eval_count", nullptr);
}

std::optional<std::string> extract_error_message(const json::Json& v) {
    if (!v.is_object()) return std::nullopt;
    auto e = v.find("error");
    if (e == v.end()) return std::nullopt;
    if (e->is_object()) {
        auto m = e->find("message");
        if (m != e->end() && m->is_string()) {
            const auto t = utf8::trim(m->get_ref<const std::string&>());
            if (!t.empty()) return std::string(t);
        }
        // An error object without a usable message gives none, so a caller can't tell it from a
        // chunk that has no error field.
        return std::nullopt;
    }
    if (e->is_string()) {
        const auto t = utf8::trim(e->get_ref<const std::string&>());
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

}  // namespace brenwick::streaming
