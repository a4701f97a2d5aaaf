#include "util/json.hpp"

#include <fmt/format.h>

#include <vector>

namespace brenwick::json {

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
std::string dump_pretty(const OrderedJson& j) {
    return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// Builds the document while watching the nesting depth and, for strict
// records, repeated keys. nlohmann's own DOM builder has no depth limit.
template <typename Doc>
class BoundedBuilder {
public:
    BoundedBuilder(size_t max_depth, bool reject_duplicates)
        : max_depth_(max_depth), reject_duplicates_(reject_duplicates) {}

    Doc root;
    std::string error;

    bool null() { return put(Doc(nullptr)); }
    bool boolean(bool v) { return put(Doc(v)); }
    bool number_integer(typename Doc::number_integer_t v) { return put(Doc(v)); }
    bool number_unsigned(typename Doc::number_unsigned_t v) { return put(Doc(v)); }
    bool number_float(typename Doc::number_float_t v, const std::string&) { return put(Doc(v)); }
    bool string(std::string& v) { return put(Doc(std::move(v))); }
    bool binary(typename Doc::binary_t&) { return put(Doc(nullptr)); }

    bool start_object(std::size_t) { return open(Doc::object()); }
    bool key(std::string& k) {
        // The object being built holds exactly the keys seen so far in it.
        if (reject_duplicates_ && stack_.back()->contains(k)) {
            error = fmt::format("duplicate field `{}`", k);
            return false;
        }
        // The lexer clears its token before the next one: the key can move.
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Doc::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

private:
    Doc* place(Doc v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Doc* top = stack_.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        Doc& slot = (*top)[pending_key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(Doc v) {
        place(std::move(v));
        return true;
    }
    bool open(Doc v) {
        if (stack_.size() >= max_depth_) {
            error = "recursion limit exceeded";
            return false;
        }
        stack_.push_back(place(std::move(v)));
        return true;
    }

    size_t max_depth_;
    bool reject_duplicates_;
    std::vector<Doc*> stack_;
    std::string pending_key_;
};

template <typename Doc>
Result<Doc> parse_bounded(std::string_view text, size_t max_depth, bool reject_duplicates) {
    BoundedBuilder<Doc> b(max_depth, reject_duplicates);
    bool ok = Doc::sax_parse(text, &b, nlohmann::detail::input_format_t::json, true, false);
    if (!ok) return fail(ErrorKind::InvalidData, b.error.empty() ? std::string("invalid JSON") : b.error);
    return std::move(b.root);
}

}  // namespace

Result<Json> parse(std::string_view text, size_t max_depth) { return parse_bounded<Json>(text, max_depth, false); }

Result<OrderedJson> parse_ordered(std::string_view text, size_t max_depth) {
    return parse_bounded<OrderedJson>(text, max_depth, false);
}

Result<Json> parse_strict(std::string_view text, size_t max_depth) { return parse_bounded<Json>(text, max_depth, true); }

namespace {
const char* type_word(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "floating point";
        case Json::value_t::object: return "map";
        case Json::value_t::array: return "sequence";
        default: return "value";
    }
}
Error invalid_type(const Json& v, const char* expected) {
    return Error(fmt::format("invalid type: {}, expected {}", type_word(v), expected));
}
}  // namespace

Result<std::string> require_string(const Json& obj, const char* field) {
    auto it = obj.find(field);
    if (it == obj.end()) return fail(fmt::format("missing field `{}`", field));
    if (!it->is_string()) return fail(invalid_type(*it, "a string"));
    return it->get<std::string>();
}

Result<uint64_t> require_u64(const Json& obj, const char* field) {
    auto it = obj.find(field);
    if (it == obj.end()) return fail(fmt::format("missing field `{}`", field));
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return fail(invalid_type(*it, "u64"));
}

Result<bool> require_bool(const Json& obj, const char* field) {
    auto it = obj.find(field);
    if (it == obj.end()) return fail(fmt::format("missing field `{}`", field));
    if (!it->is_boolean()) return fail(invalid_type(*it, "a boolean"));
    return it->get<bool>();
}

Result<std::string> optional_string(const Json& obj, const char* field, std::string fallback) {
    auto it = obj.find(field);
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_string()) return fail(invalid_type(*it, "a string"));
    return it->get<std::string>();
}

}  // namespace brenwick::json
