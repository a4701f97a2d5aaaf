#include "tool_parser/json_extract.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "tool_parser/json_repair.hpp"
#include "tool_parser/loose.hpp"
#include "tool_parser/normalize.hpp"
#include "tool_parser/suppression.hpp"
#include "tool_parser/text_index.hpp"
#include "util/utf8.hpp"

namespace brenwick {

using json::Json;

namespace {

constexpr size_t npos = std::string_view::npos;

// Strict JSON within the one depth limit, or none.
std::optional<Json> strict_parse(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

bool has_name_tool_or_action(const Json& v) {
    return v.contains("name") || v.contains("tool") || v.contains("action");
}

// What the parse of a valid JSON candidate tells about each object in it (in
// text order): whether it could name a call at all, and whether it holds one
// of the keys that stop a bare tool name in front of it from being adopted.
struct ObjectFlags {
    bool could_name_call = false;  // a string under a name key, or a "function" member
    bool has_name_tool_action = false;
    bool too_deep = false;         // nested deeper than strict parsing accepts
};

// One SAX pass that builds the value and records the flags of every object.
class FlagsAndValue {
public:
    explicit FlagsAndValue(Json& result) : dom_(result, false) {}
    std::vector<ObjectFlags> objects;

    bool null() { return value(false) && dom_.null(); }
    bool boolean(bool b) { return value(false) && dom_.boolean(b); }
    bool number_integer(Json::number_integer_t v) { return value(false) && dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(false) && dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) { return value(false) && dom_.number_float(v, s); }
    bool string(std::string& s) { return value(true) && dom_.string(s); }
    bool binary(Json::binary_t& b) { return value(false) && dom_.binary(b); }
    bool start_object(std::size_t n) {
        value(false);
        stack_.push_back({true, objects.size(), Key::Other, 0});
        objects.emplace_back();
        return dom_.start_object(n);
    }
    bool key(std::string& k) {
        Frame& f = stack_.back();
        f.key = k == "function"                                                               ? Key::Function
                : (k == "name" || k == "tool" || k == "tool_name" || k == "action" || k == "call") ? Key::Name
                                                                                                   : Key::Other;
        if (k == "name" || k == "tool" || k == "action") objects[f.object].has_name_tool_action = true;
        if (f.key == Key::Function) objects[f.object].could_name_call = true;
        return dom_.key(k);
    }
    bool end_object() {
        close_container();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        value(false);
        stack_.push_back({false, 0, Key::Other, 0});
        return dom_.start_array(n);
    }
    bool end_array() {
        close_container();
        return dom_.end_array();
    }
    // Nesting depth of the whole value (1 for a flat object).
    size_t depth() const { return root_depth_; }
    bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
        return dom_.parse_error(pos, token, ex);
    }

private:
    enum class Key : uint8_t { Other, Name, Function };
    struct Frame {
        bool is_object;
        size_t object;
        Key key;
        size_t depth_below;  // deepest container nesting under this one
    };
    void close_container() {
        Frame f = stack_.back();
        stack_.pop_back();
        size_t depth = f.depth_below + 1;
        if (f.is_object) objects[f.object].too_deep = depth > json::kMaxDepth;
        if (stack_.empty()) {
            root_depth_ = depth;
        } else {
            stack_.back().depth_below = std::max(stack_.back().depth_below, depth);
        }
    }
    bool value(bool is_string) {
        if (is_string && !stack_.empty() && stack_.back().is_object && stack_.back().key == Key::Name)
            objects[stack_.back().object].could_name_call = true;
        return true;
    }
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::vector<Frame> stack_;
    size_t root_depth_ = 0;
};

// Flags of the objects of one valid JSON candidate, by the offset of their
// "{", so that objects nested in it are judged without parsing them again.
class NestedObjects {
public:
    bool covers(size_t c) const { return active_ && c >= begin_ && c <= end_; }

    const ObjectFlags* find(size_t c) {
        if (!covers(c)) return nullptr;
        while (next_ < pos_.size() && pos_[next_] < c) ++next_;
        return next_ < pos_.size() && pos_[next_] == c ? &flags_[next_] : nullptr;
    }

    // Parses the candidate [c, e] strictly (a value nested too deep does not
    // count); when it is JSON, remembers the flags of its objects (if they
    // line up with the braces the index saw). Building the value and walking
    // the events never recurse, whatever the depth.
    std::optional<Json> parse(std::string_view candidate, size_t c, size_t e, const detail::TextIndex& index) {
        Json result;
        FlagsAndValue sax(result);
        if (!Json::sax_parse(candidate.begin(), candidate.end(), &sax) || result.is_discarded()) return std::nullopt;
        remember(c, e, index, std::move(sax.objects));
        if (sax.depth() > json::kMaxDepth) return std::nullopt;
        return result;
    }

private:
    void remember(size_t c, size_t e, const detail::TextIndex& index, std::vector<ObjectFlags> objects) {
        std::vector<uint32_t> pos = index.nested_opens(c, e);
        if (pos.size() + 1 != objects.size()) return;
        pos.insert(pos.begin(), static_cast<uint32_t>(c));
        pos_ = std::move(pos);
        flags_ = std::move(objects);
        begin_ = c;
        end_ = e;
        next_ = 0;
        active_ = true;
    }

    bool active_ = false;
    size_t begin_ = 0, end_ = 0, next_ = 0;
    std::vector<uint32_t> pos_;
    std::vector<ObjectFlags> flags_;
};

}  // namespace


std::vector<ParsedToolCall> extract_json_tool_calls(std::string_view text, bool example_check, size_t budget) {
    std::vector<ParsedToolCall> out;
    size_t c = text.find('{');
    if (budget == 0 || c == npos) return out;
    detail::TextIndex index(text);
    detail::TokenScanner tokens(text);
    NestedObjects nested;
    ExampleScan examples;

    auto accept = [&](const Json& value, size_t at) -> std::optional<ParsedToolCall> {
        auto call = tool_call_from_json(value);
        if (!call) return std::nullopt;
        std::string_view name = utf8::trim(call->name);
        if (name.empty() || name.find_first_of("<>") != npos || name == "...") return std::nullopt;
        if (has_placeholder_value(call->arguments)) return std::nullopt;
        if (example_check && looks_like_example(text, at, &examples)) return std::nullopt;
        return call;
    };

    while (c != npos && out.size() < budget) {
        size_t next = c + 1;
        bool accepted = false;
        size_t close = index.aware_close(c);
        std::optional<Json> loose;
        bool loose_done = false;
        if (close != npos) {
            std::string_view token = tokens.before(c);
            bool token_known = !token.empty() && detail::is_known_tool_name_no_colon(token);
            if (token_known || index.has_keyword(c, close)) {
                std::string_view candidate = text.substr(c, close - c + 1);
                // An object nested in valid JSON seen before is judged by its
                // flags: only one that can name a call is parsed again.
                std::optional<Json> value;
                bool strict_valid = false;
                if (const ObjectFlags* flags = nested.find(c); flags && !flags->too_deep) {
                    strict_valid = true;
                    if (flags->could_name_call || (token_known && !flags->has_name_tool_action))
                        value = strict_parse(candidate);
                } else if (flags) {
                    // Too deep to count as strict JSON: the tolerant rungs decide.
                } else if (!nested.covers(c)) {
                    value = nested.parse(candidate, c, close, index);
                } else {
                    value = strict_parse(candidate);
                }
                if (!value && !strict_valid) {
                    if (index.repair_may_change(c, close)) value = strict_parse(detail::repair_passes(candidate));
                    if (!value) {
                        loose = parse_loose_tool_json(candidate);
                        loose_done = true;
                        value = loose;
                    }
                }
                if (value) {
                    if (token_known && value->is_object() && !has_name_tool_or_action(*value))
                        (*value)["name"] = std::string(token);
                    if (auto call = accept(*value, c)) {
                        out.push_back(std::move(*call));
                        next = close + 1;
                        accepted = true;
                    }
                }
            }
        }
        if (!accepted) {
            size_t naive_close = index.naive_close(c);
            if (naive_close != npos && index.has_keyword(c, naive_close)) {
                if (!(loose_done && naive_close == close))
                    loose = parse_loose_tool_json(text.substr(c, naive_close - c + 1));
                if (loose) {
                    if (auto call = accept(*loose, c)) {
                        out.push_back(std::move(*call));
                        next = naive_close + 1;
                    }
                }
            }
        }
        c = text.find('{', next);
    }
    return out;
}

}  // namespace brenwick
