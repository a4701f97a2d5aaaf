/*
 * Folds the tool-call fragments of successive reply chunks into one entry per call index, then
 * writes the collected calls as text behind the reply. The map belongs to the caller and is the
 * only state kept between chunks. Chunks must be merged in arrival order, because string arguments
 * are simply appended. The blocks are meant to be written once the reply is complete:
 * half-received arguments do not parse as JSON and would go out as a plain string.
 */
#include "streaming/tool_calls.hpp"

#include "streaming/reply_fields.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

// The result points into obj, so it is valid only while obj lives unchanged; null covers a
// non-object, a missing key and a value that is not an array.
const json::Json* array_at(const json::Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return nullptr;
    return &*it;
}

}  // namespace

bool merge_tool_call_deltas(StreamedToolCalls& calls, const json::Json& chunk) {
    std::vector<const json::Json*> arrays;
    if (chunk.is_object()) {
        if (auto c = chunk.find("choices"); c != chunk.end() && c->is_array() && !c->empty()) {
            const json::Json& first = (*c)[0];
            if (first.is_object()) {
                if (auto d = first.find("delta"); d != first.end())
                    if (auto a = array_at(*d, "tool_calls")) arrays.push_back(a);
                if (auto m = first.find("message"); m != first.end())
                    if (auto a = array_at(*m, "tool_calls")) arrays.push_back(a);
            }
        }
        if (auto m = chunk.find("message"); m != chunk.end())
            if (auto a = array_at(*m, "tool_calls")) arrays.push_back(a);
    }

    bool carried = false;
    for (const json::Json* arr : arrays) {
        for (size_t p = 0; p < arr->size(); ++p) {
            const json::Json& e = (*arr)[p];
            uint64_t index = 0;
            std::optional<uint64_t> given;
            if (e.is_object())
                if (auto it = e.find("index"); it != e.end()) given = non_negative_int(*it);
            // An explicit index wins, then the position within the array. A lone call without an
            // index is taken as a new one: with index 0 already present it gets the last key plus
            // one, here 1.
            if (given)
                index = *given;
            else if (p > 0)
                index = p;
            else if (!calls.contains(0))
                index = 0;
            else
                index = calls.rbegin()->first + 1;

            // This creates the entry even if nothing usable follows, so readers of the map must
            // skip calls without a name.
            PartialToolCall& entry = calls[index];
            const json::Json* source = &e;
            if (e.is_object())
                if (auto f = e.find("function"); f != e.end()) source = &*f;
            if (!source->is_object()) continue;

            if (auto n = source->find("name"); n != source->end() && n->is_string()) {
                const std::string& name = n->get_ref<const std::string&>();
                if (!name.empty()) {
                    carried = true;
                    // Names may come in pieces or be restated: "get_" then "weather" is joined,
                    // "get_" then "get_weather" is replaced, and a second "get_weather" changes
                    // nothing.
                    if (entry.name.empty())
                        entry.name = name;
                    else if (name.size() > entry.name.size() && name.starts_with(entry.name))
                        entry.name = name;
                    else if (!entry.name.ends_with(name))
                        entry.name += name;
                }
            }
            if (auto a = source->find("arguments"); a != source->end() && !a->is_null()) {
                if (a->is_string()) {
                    const std::string& piece = a->get_ref<const std::string&>();
                    if (!piece.empty()) {
                        entry.arguments += piece;
                        carried = true;
                    }
                } else {
                    // Arguments that are not a string are a whole value, so they replace what was
                    // collected instead of extending it.
                    entry.arguments = json::dump(*a);
                    carried = true;
                }
            }
        }
    }
    return carried;
}

bool has_no_named_tool_call(const StreamedToolCalls& calls) { return !first_tool_call_name(calls).has_value(); }

std::optional<std::string> first_tool_call_name(const StreamedToolCalls& calls) {
    for (const auto& [index, call] : calls) {
        // A name of blanks counts as no name, the same rule append_tool_call_blocks uses.
        const std::string_view n = utf8::trim(call.name);
        if (!n.empty()) return std::string(n);
    }
    return std::nullopt;
}

std::string append_tool_call_blocks(std::string reply, const StreamedToolCalls& calls) {
    std::string blocks;
    for (const auto& [index, call] : calls) {
        const std::string_view name = utf8::trim(call.name);
        if (name.empty()) continue;
        json::Json obj = json::Json::object();
        obj["name"] = std::string(name);
        if (utf8::trim(call.arguments).empty()) {
            obj["arguments"] = json::Json::object();
        } else if (auto parsed = json::parse(call.arguments)) {
            obj["arguments"] = std::move(*parsed);
        } else {
            obj["arguments"] = call.arguments;
        }
        // JSON reads an escaped slash as a plain slash, so the value is unchanged, but an argument
        // that contains the closing tag can no longer end the block early.
        const std::string body = text::replace_all(json::dump(obj), "</", "<\\/");
        if (!blocks.empty()) blocks += '\n';
        blocks += "<tool_call>\n" + body + "\n</tool_call>";
    }
    if (blocks.empty()) return reply;
    // Puts the first block on a line of its own, without adding a blank line when the reply
    // already ends with a line feed.
    if (!reply.empty() && reply.back() != '\n') reply += '\n';
    reply += blocks;
    return reply;
}

}  // namespace brenwick::streaming
