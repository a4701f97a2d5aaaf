// The bounded JSON readers against nlohmann's own parser: every text one of
// them accepts must be accepted by the other and read to the same value, with
// the same number kinds and (for the ordered reader) the same key order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/json.hpp"

using namespace brenwick;

namespace {

// Same value, same type at every level (1 and 1u compare equal otherwise).
template <typename Doc>
bool same_shape(const Doc& a, const Doc& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // The loop below checks only ia against its end, so equal sizes are what keep ib from
        // running past the end of b.
        if (a.size() != b.size()) return false;
        // Members are paired by position. For the ordered reader this checks the order in which
        // keys were read, for the other one the sorted order.
        auto ia = a.begin();
        auto ib = b.begin();
        for (; ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same_shape(ia.value(), ib.value())) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_shape(a[i], b[i])) return false;
        return true;
    }
    // Floats are compared as written text because == treats 0.0 and -0.0 as equal, while their
    // dumps differ in the sign.
    if (a.is_number_float()) return a.dump() == b.dump();
    return a == b;
}

// Doc appears only in the result of the reference parse, so callers must name it. Read is deduced
// from the lambda.
template <typename Doc, typename Read>
void expect_agrees(const std::string& text, Read read) {
    // No callback and no exceptions: a refused text comes back as a discarded value, which the
    // next check turns into a yes or no.
    const Doc reference = Doc::parse(text, nullptr, false);
    auto ours = read(text);
    // A failed ASSERT returns from this helper alone, so the calling loop still goes on to the
    // next text.
    ASSERT_EQ(ours.has_value(), !reference.is_discarded()) << "text: " << text;
    // When both parsers refuse the text there is no value to compare, and the agreement is already
    // established.
    if (ours) {
        EXPECT_TRUE(same_shape(*ours, reference)) << "text: " << text << "\nours: " << ours->dump();
    }
}

void expect_both_agree(const std::string& text) {
    expect_agrees<json::Json>(text, [](const std::string& t) { return json::parse(t); });
    expect_agrees<json::OrderedJson>(text, [](const std::string& t) { return json::parse_ordered(t); });
}

// Texts near the edges of the grammar, valid and not.
const std::vector<std::string> kEdgeTexts = {
    "0", "-0", "1", "-1", "01", "-", "--1", "+1", "1.", ".5", "1.5", "1e5", "1E+5", "1e-5", "1e", "1e+",
    "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
    "1e400", "-1e400", "1e-400", "0.1", "123456789012345678901234567890", "2.2250738585072014e-308",
    "true", "false", "null", "tru", "nul", "True", "\"\"", "\"a\"", "\"\\u0000\"", "\"\\ud83d\\ude00\"",
    "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\uZZZZ\"", "\"\\x\"", "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
    "\"tab\there\"", "\"line\nbreak\"", "\"del\x7f\"", "\"\xE2\x94\x82\"", "\"\xC3\"", "\"\xED\xA0\x80\"",
    "\"\xF4\x90\x80\x80\"", "\"unterminated", "[]", "[ ]", "[1,]", "[,1]", "[1 2]", "{}", "{ }",
    "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":1,\"a\":2}", "{\"b\":1,\"a\":2}", "{\"a\":[{\"b\":null}]}",
    " \t\r\n{\"a\" : [ 1 , 2 ] } \n", "{} x", "[] []", "", " ", "\xEF\xBB\xBF{}", "\xEF\xBB{}", "// c\n{}",
    "{\"a\":1}/* c */", "[1.5e3,-0.0,1E-2]", "\"\x01\"", "{\"\":\"\"}", "[[[[[]]]]]"};

// A random value of the shapes protocol messages have, rendered with random
// spacing and escapes.
class TextMaker {
public:
    // A fixed seed makes a failing text come up again when the same build is rerun.
    explicit TextMaker(unsigned seed) : rng_(seed) {}

    // Past depth 3 the draw covers cases 0 to 4 only, which are all scalars, so the recursion
    // ends. Starting from depth 0, at most four containers nest, with scalars at depth 4 inside
    // them.
    std::string value(int depth) {
        switch (pick(depth > 3 ? 5 : 7)) {
            case 0: return number();
            case 1: return string();
            case 2: return pick(2) ? "true" : "false";
            case 3: return "null";
            case 4: return string();
            case 5: return container(depth, '[', ']', false);
            default: return container(depth, '{', '}', true);
        }
    }

    // One byte deleted, inserted or replaced.
    std::string mutate(std::string text) {
        // Structural characters, pieces of numbers and literals, a control byte and stray UTF-8
        // bytes. The damaged text may still be valid JSON, which is fine, since the tests ask only
        // that the parsers agree.
        static const std::string kBytes = "{}[]\",:\\ 0-.eE+tfnu\x01\xC3\x80\xED";
        // pick(0) would wrap its upper bound to the largest size_t, so an empty text has to leave
        // first.
        if (text.empty()) return text;
        // The position is that of an existing byte, so an insertion lands before some byte and
        // never after the last.
        size_t at = pick(text.size());
        switch (pick(3)) {
            case 0: text.erase(at, 1); break;
            case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), kBytes[pick(kBytes.size())]); break;
            default: text[at] = kBytes[pick(kBytes.size())]; break;
        }
        return text;
    }

private:
    // The distribution includes both ends, hence n - 1. n must be at least 1.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    std::string space() {
        // The empty string stands twice, so two draws in six add no space.
        static const char* kSpaces[] = {"", "", " ", "\n", "\t ", "\r\n"};
        return kSpaces[pick(6)];
    }

    std::string number() {
        // Several sit at the limits of the number kinds: 18446744073709551615 is the largest
        // unsigned 64-bit value and the next entry is one above it, -9223372036854775809 is one
        // below the smallest signed value, and 9007199254740993 is 2^53 + 1, which a double cannot
        // hold exactly.
        static const char* kNumbers[] = {"0",    "-0",  "7",     "-42",   "3.25", "-1.5e-3", "6.02E23",
                                         "1e308", "1e-320", "9007199254740993", "18446744073709551615",
                                         "18446744073709551616", "-9223372036854775809", "0.1"};
        return kNumbers[pick(sizeof kNumbers / sizeof *kNumbers)];
    }

    std::string string() {
        // Pieces are JSON source, not decoded text: "\\n" adds a backslash and an n. The surrogate
        // pair is kept in one piece, so any sequence of pieces forms a valid string.
        static const char* kPieces[] = {"a",       "path/to/file.rs", " ",      "\\n",        "\\\"",
                                        "\\\\",    "\\u00e9",         "\\u0000", "\\ud83d\\ude00", "\\u20AC",
                                        "\xE2\x94\x82", "\xF0\x9F\x98\x80", "\\/", "\\t",   "key"};
        std::string out = "\"";
        for (size_t i = pick(5); i > 0; --i) out += kPieces[pick(sizeof kPieces / sizeof *kPieces)];
        return out + "\"";
    }

    std::string container(int depth, char open, char close, bool keyed) {
        // The last key is an escaped spelling of "a", so an object can repeat a key whose source
        // texts differ.
        static const char* kKeys[] = {"\"id\"", "\"method\"", "\"params\"", "\"a\"", "\"b\"", "\"\\u0061\""};
        std::string out(1, open);
        out += space();
        // Zero to three elements. i counts down, so with three the comma follows at i = 3 and 2
        // but not at 1, and none trails.
        for (size_t i = pick(4); i > 0; --i) {
            if (keyed) out += kKeys[pick(sizeof kKeys / sizeof *kKeys)] + space() + ":" + space();
            out += value(depth + 1) + space();
            if (i > 1) out += "," + space();
        }
        return out + close;
    }

    // Every draw advances this one generator, so an added or removed draw changes all texts after
    // it.
    std::mt19937 rng_;
};

}  // namespace

TEST(JsonReaders, AgreeWithTheGeneralParserOnTheEdgesOfTheGrammar) {
    for (const auto& text : kEdgeTexts) expect_both_agree(text);
}

TEST(JsonReaders, AgreeWithTheGeneralParserOnGeneratedAndDamagedTexts) {
    TextMaker maker(20261217);
    for (int i = 0; i < 3000; ++i) {
        const std::string text = maker.value(0);
        expect_both_agree(text);
        // mutate works on its own copy, and the undamaged text was tested just before.
        expect_both_agree(maker.mutate(text));
    }
}

TEST(JsonReaders, StrictReaderStillNamesDuplicatesAndDepth) {
    EXPECT_EQ(json::parse_strict(R"({"id":1,"id":2})").error().message(), "duplicate field `id`");
    auto last_wins = json::parse(R"({"id":1,"id":2})");
    ASSERT_TRUE(last_wins);
    EXPECT_EQ((*last_wins)["id"], 2);
    // Three open arrays pass a limit of 2, while the two in the next check just fit. Objects count
    // the same way, even an empty innermost one.
    EXPECT_EQ(json::parse("[[[1]]]", 2).error().message(), "recursion limit exceeded");
    EXPECT_TRUE(json::parse("[[1]]", 2));
    EXPECT_EQ(json::parse("{\"a\":{\"b\":{}}}", 2).error().message(), "recursion limit exceeded");
    auto bad = json::parse("{\"a\":tru}");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("line 1, column"), std::string::npos) << bad.error().message();
}

TEST(JsonWriter, QuotedTextIsWhatDumpWritesForAString) {
    std::vector<std::string> texts = {"", "plain", "say \"hi\"\\", "tab\tline\nfeed\rform\fbell\b",
                                      "\x7f del", "   1 \xE2\x94\x82 one line", "\xF0\x9F\x98\x80 emoji",
                                      "bad \xFF byte", "cut \xE2\x94", "\xED\xA0\x80 surrogate", "/slash"};
    // Each byte value leads a text once. From 0x80 up the byte is followed by a plain x and so is
    // invalid UTF-8, and 0 checks that the text does not end at a NUL.
    for (int c = 0; c < 256; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "x");
    for (const auto& text : texts) {
        // Text already in the buffer must survive, because append_quoted adds to it.
        std::string out = "prefix:";
        json::append_quoted(out, text);
        EXPECT_EQ(out, "prefix:" + json::dump(json::Json(text))) << "text: " << text;
    }
}
