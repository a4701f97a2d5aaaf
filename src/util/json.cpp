/*
 * Writes JSON text, parses it under a nesting limit, and fetches required fields with worded
 * errors. Each public parse function goes through parse_bounded, which first tries FastReader; if
 * that gives up, its partial result is dropped and BoundedBuilder, fed by nlohmann's parser
 * events, reads the text again from the start and supplies either the value or the error. The two
 * readers must therefore agree on limits, duplicate handling and number kinds, or the result would
 * depend on which one finished. The field helpers at the end work on an already parsed object.
 */
#include "util/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "util/utf8.hpp"

namespace brenwick::json {

// An indent of -1 puts everything on one line. With the replace handler, invalid UTF-8 becomes
// U+FFFD, where the library's default handler would throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
std::string dump_pretty(const OrderedJson& j) {
    return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// Appends text as a JSON string in the same form dump() gives, without building a Json value when
// the text is valid UTF-8.
void append_quoted(std::string& out, std::string_view text) {
    if (!utf8::is_valid(text)) {
        // The replacement of invalid sequences is the serializer's own.
        out += dump(Json(text));
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up pass through unescaped, which is right only because the text was
        // checked as UTF-8 above.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Copies the plain bytes since the last escape in one go; run then skips the byte that is
        // about to be escaped.
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
                break;
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

namespace {

// Builds the document while watching the nesting depth and, for strict
// records, repeated keys. nlohmann's own DOM builder has no depth limit.
template <typename Doc>
class BoundedBuilder {
public:
    BoundedBuilder(size_t max_depth, bool reject_duplicates)
        : max_depth_(max_depth), reject_duplicates_(reject_duplicates) {}

    // Holds the finished document once parsing succeeds; after a failure it may be half built, and
    // error says why.
    Doc root;
    std::string error;

    bool null() { return put(Doc(nullptr)); }
    bool boolean(bool v) { return put(Doc(v)); }
    bool number_integer(typename Doc::number_integer_t v) { return put(Doc(v)); }
    bool number_unsigned(typename Doc::number_unsigned_t v) { return put(Doc(v)); }
    bool number_float(typename Doc::number_float_t v, const std::string&) { return put(Doc(v)); }
    bool string(std::string& v) { return put(Doc(std::move(v))); }
    // JSON text has no binary form; this is here because the event interface asks for it.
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
    // Drops the pointer to the finished object, so its parent is again the target for the next
    // value.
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
    // Stores a value in the innermost open container, or as the root, and returns its address for
    // open() to keep. Those addresses stay good because a container gains no members while one of
    // its children is open, so nothing on the stack is relocated.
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
        // Without duplicate rejection a repeated key finds its existing slot, so the last value
        // wins.
        Doc& slot = (*top)[pending_key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(Doc v) {
        place(std::move(v));
        return true;
    }
    bool open(Doc v) {
        // Counts open containers, not values: with a limit of 2, "[[1]]" passes and the third
        // bracket of "[[[" fails. A limit of 0 still allows a bare number or string.
        if (stack_.size() >= max_depth_) {
            error = "recursion limit exceeded";
            return false;
        }
        stack_.push_back(place(std::move(v)));
        return true;
    }

    size_t max_depth_;
    bool reject_duplicates_;
    // Containers still open, outermost first; the pointers lead into root and are not owned.
    std::vector<Doc*> stack_;
    // One key is enough for all levels, because place() uses it before a nested object can bring
    // its own.
    std::string pending_key_;
};

// A direct reader for the documents this program reads most (protocol
// messages, tool arguments, records). It accepts only what the general reader
// accepts and builds the same value, with the same number kinds. At the first
// thing it is not sure of (a malformed text, a duplicate key in a strict
// record, a number out of the integer ranges, nesting at the limit, a
// byte-order mark) it gives up, and the general reader does the work again
// and words the error.
template <typename Doc>
class FastReader {
public:
    FastReader(std::string_view text, size_t max_depth, bool reject_duplicates)
        : text_(text), max_depth_(max_depth), reject_duplicates_(reject_duplicates) {}

    // Returns a document only if the whole text was consumed. An empty result is no verdict on the
    // text, just a request for the general reader.
    std::optional<Doc> read() {
        // Outside strings JSON is ASCII, so checking the whole text checks
        // every string in it.
        if (!utf8::is_valid(text_)) return std::nullopt;
        skip_space();
        Doc out;
        if (!value(out, 0)) return std::nullopt;
        skip_space();
        if (pos_ != text_.size()) return std::nullopt;
        return out;
    }

private:
    using String = typename Doc::string_t;

    // Includes the end check, so callers can probe for a character without testing for the end of
    // the text first.
    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

    void skip_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    bool literal(std::string_view word) {
        // substr shortens itself near the end of the text, so a cut-off word such as "tru"
        // compares unequal and is not read past.
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // depth is the number of containers around this value. On failure out may already be changed,
    // which does no harm because read() then discards the whole document.
    bool value(Doc& out, size_t depth) {
        if (pos_ >= text_.size()) return false;
        switch (text_[pos_]) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': {
                String s;
                if (!string(s)) return false;
                out = Doc(std::move(s));
                return true;
            }
            case 't':
                out = true;
                return literal("true");
            case 'f':
                out = false;
                return literal("false");
            case 'n':
                out = nullptr;
                return literal("null");
            default: return number(out);
        }
    }

    bool object(Doc& out, size_t depth) {
        // The same limit as BoundedBuilder::open(): the outermost container arrives with depth 0,
        // just as that stack starts empty.
        if (depth >= max_depth_) return false;
        ++pos_;
        // Starting from a fresh object also clears an earlier value under a repeated key;
        // otherwise {"a":{"x":1},"a":{"y":2}} would merge the two.
        out = Doc::object();
        skip_space();
        if (at('}')) {
            ++pos_;
            return true;
        }
        for (;;) {
            // Checked on each round, so a trailing comma as in {"a":1,} fails here.
            if (!at('"')) return false;
            String key;
            if (!string(key)) return false;
            // Must come before out[...] below, which creates the member and would make the test
            // true for every key.
            if (reject_duplicates_ && out.contains(key)) return false;
            skip_space();
            if (!at(':')) return false;
            ++pos_;
            skip_space();
            // The value is built directly in its slot. The reference holds during the recursion
            // because nothing else is added to out until it returns.
            if (!value(out[std::move(key)], depth + 1)) return false;
            switch (after_member('}')) {
                case Next::More: continue;
                case Next::Closed: return true;
                case Next::Broken: return false;
            }
        }
    }

    bool array(Doc& out, size_t depth) {
        if (depth >= max_depth_) return false;
        ++pos_;
        out = Doc::array();
        // Works on the underlying array directly; out must not be assigned again while this
        // reference is in use.
        auto& items = out.template get_ref<typename Doc::array_t&>();
        skip_space();
        if (at(']')) {
            ++pos_;
            return true;
        }
        for (;;) {
            // Adds a null element first and fills it in place, which saves moving a finished
            // subtree. For "[1,]" the extra element meets the bracket, value() fails, and the
            // document is dropped.
            items.emplace_back();
            if (!value(items.back(), depth + 1)) return false;
            switch (after_member(']')) {
                case Next::More: continue;
                case Next::Closed: return true;
                case Next::Broken: return false;
            }
        }
    }

    // What follows a member of an object or array: a comma and another
    // member, the container's `closer`, or anything else (not ours to read).
    enum class Next { More, Closed, Broken };
    Next after_member(char closer) {
        skip_space();
        if (at(',')) {
            ++pos_;
            skip_space();
            return Next::More;
        }
        if (!at(closer)) return Next::Broken;
        ++pos_;
        return Next::Closed;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: a plain integer is
    // unsigned, or signed when negative; anything else is a finite double.
    bool number(Doc& out) {
        const size_t start = pos_;
        const bool negative = at('-');
        if (negative) ++pos_;
        // A leading zero ends the integer part, so for "01" the number is 0 and the leftover 1
        // makes the caller give up.
        if (at('0')) {
            ++pos_;
        } else if (at_digit()) {
            while (at_digit()) ++pos_;
        } else {
            return false;
        }
        bool integral = true;
        if (at('.')) {
            ++pos_;
            if (!at_digit()) return false;
            while (at_digit()) ++pos_;
            integral = false;
        }
        if (at('e') || at('E')) {
            ++pos_;
            if (at('+') || at('-')) ++pos_;
            if (!at_digit()) return false;
            while (at_digit()) ++pos_;
            integral = false;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        // from_chars reads the minus sign itself. A value too wide for the type comes back as an
        // error rather than wrapped, and the general reader then decides how to represent it.
        if (integral && negative) {
            typename Doc::number_integer_t v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec != std::errc{} || r.ptr != last) return false;
            out = v;
            return true;
        }
        if (integral) {
            typename Doc::number_unsigned_t v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec != std::errc{} || r.ptr != last) return false;
            out = v;
            return true;
        }
        typename Doc::number_float_t v = 0;
        auto r = std::from_chars(first, last, v);
        // Text such as 1e999 is out of range for a double and is left to the general reader.
        if (r.ec != std::errc{} || r.ptr != last || !std::isfinite(v)) return false;
        out = v;
        return true;
    }

    // Reads exactly four hex digits of either case; the length test up front covers all four
    // reads. "00e9" gives 0xE9.
    bool hex4(uint32_t& v) {
        if (pos_ + 4 > text_.size()) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    // Writes one code point as one to four bytes. U+00E9 takes the second branch: 0xC0 | 3 and
    // 0x80 | 0x29 give C3 A9. Callers must have ruled out surrogates, which have no valid UTF-8
    // form.
    static void append_utf8(String& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Starts on the opening quote and ends just past the closing one. Stretches without escapes
    // are appended whole instead of byte by byte.
    bool string(String& out) {
        ++pos_;
        for (;;) {
            const size_t run = pos_;
            while (pos_ < text_.size()) {
                const auto c = static_cast<unsigned char>(text_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            // The stretch must be saved before the byte that stopped it is examined, since escapes
            // append to out right after it.
            out.append(text_.data() + run, pos_ - run);
            if (pos_ >= text_.size()) return false;
            const char c = text_[pos_++];
            if (c == '"') return true;
            if (c != '\\' || pos_ >= text_.size()) return false;  // a raw control character
            switch (text_[pos_++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    // A low surrogate with no high one before it is not a character.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low = 0;
                        if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    std::string_view text_;
    // Next byte to read; it does not go past text_.size(), which substr in literal() relies on to
    // avoid throwing.
    size_t pos_ = 0;
    size_t max_depth_;
    bool reject_duplicates_;
};

// Both readers get the same limit and duplicate rule, so a text refused by the first for either
// reason is refused by the second with a proper message.
template <typename Doc>
Result<Doc> parse_bounded(std::string_view text, size_t max_depth, bool reject_duplicates) {
    if (auto fast = FastReader<Doc>(text, max_depth, reject_duplicates).read()) return std::move(*fast);
    BoundedBuilder<Doc> b(max_depth, reject_duplicates);
    // The last two arguments make text after the document an error and refuse comments, matching
    // the fast reader.
    bool ok = Doc::sax_parse(text, &b, nlohmann::detail::input_format_t::json, true, false);
    // The builder's own messages, for a duplicate key or too much depth, and the parser's syntax
    // messages all arrive through b.error.
    if (!ok) return fail(ErrorKind::InvalidData, b.error.empty() ? std::string("invalid JSON") : b.error);
    return std::move(b.root);
}

}  // namespace

Result<Json> parse(std::string_view text, size_t max_depth) { return parse_bounded<Json>(text, max_depth, false); }

Result<OrderedJson> parse_ordered(std::string_view text, size_t max_depth) {
    return parse_bounded<OrderedJson>(text, max_depth, false);
}

// Repeated keys are an error at every nesting level, not just in the outermost object.
Result<Json> parse_strict(std::string_view text, size_t max_depth) { return parse_bounded<Json>(text, max_depth, true); }

namespace {
// Both integer kinds share one word, so a message does not reveal how the number is stored.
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

// find() gives end() on anything but an object, so an array or a number passed as obj is reported
// as a missing field.
Result<std::string> require_string(const Json& obj, const char* field) {
    auto it = obj.find(field);
    if (it == obj.end()) return fail(fmt::format("missing field `{}`", field));
    if (!it->is_string()) return fail(invalid_type(*it, "a string"));
    return it->get<std::string>();
}

Result<uint64_t> require_u64(const Json& obj, const char* field) {
    auto it = obj.find(field);
    if (it == obj.end()) return fail(fmt::format("missing field `{}`", field));
    // Must be tested first: is_number_integer() is also true for unsigned values, and one above
    // the int64_t range would turn negative in the next test.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    // Accepts non-negative values stored as signed, as happens when a Json is built from an int in
    // code. A negative number, or a float such as 3.0, falls through to the error.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return fail(invalid_type(*it, "u64"));
}

}  // namespace brenwick::json
