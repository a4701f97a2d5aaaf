/*
 * Parses JSON while counting the objects and arrays currently open, and stops once the count
 * passes the limit. The handler takes the library's parse events and forwards them to its tree
 * builder, so accepted text gives the usual tree and deep text is cut off before the tree grows
 * further.
 */
#include "tool_parser/bounded_json.hpp"

namespace brenwick::detail {

namespace {

using json::Json;

class BoundedDom {
public:
    // The false turns exceptions off, so a syntax error comes back as a false return.
    explicit BoundedDom(Json& result) : dom_(result, false) {}
    bool null() { return dom_.null(); }
    bool boolean(bool b) { return dom_.boolean(b); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
    bool string(std::string& s) { return dom_.string(s); }
    bool binary(Json::binary_t& b) { return dom_.binary(b); }
    // Objects and arrays share one counter, raised before the test: level 256 is accepted, and
    // level 257 returns false, which ends the parse.
    bool start_object(std::size_t n) { return ++depth_ <= kMaxJsonDepth && dom_.start_object(n); }
    bool key(std::string& k) { return dom_.key(k); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return ++depth_ <= kMaxJsonDepth && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
        return dom_.parse_error(pos, token, ex);
    }

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    size_t depth_ = 0;
};

}  // namespace

std::optional<Json> parse_json_bounded(std::string_view text) {
    Json result;
    BoundedDom sax(result);
    if (!Json::sax_parse(text.begin(), text.end(), &sax) || result.is_discarded()) return std::nullopt;
    return result;
}

}  // namespace brenwick::detail
