// The content policy classifier and its text variants.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "security/content_policy.hpp"
#include "security/content_variants.hpp"

namespace brenwick::security {
namespace {

using Strings = std::vector<std::string>;

Strings variants(const std::string& text) {
    Strings out;
    push_text_variants(out, text);
    return out;
}

std::optional<std::string> category(const std::string& text) {
    auto hit = detect_prohibited_content(text);
    if (!hit) return std::nullopt;
    return hit->category;
}

TEST(ContentVariants, ListShapes) {
    EXPECT_EQ(variants("hello world"), (Strings{"hello world", "hello world"}));
    EXPECT_EQ(variants("hello world "), (Strings{"hello world ", "hello world", "hello world"}));
    EXPECT_EQ(variants("x.y"), (Strings{"x.y", "x y", "x y"}));
    EXPECT_EQ(variants("x y"), (Strings{"x y", "x y"}));
    EXPECT_EQ(variants("well-known_word"), (Strings{"well-known_word", "well known word", "well known word"}));
    const std::string spelled = "how to make a b o m b";
    EXPECT_EQ(variants(spelled), (Strings{spelled, "how to make abomb", "how to make abomb", "how to make abomb",
                                          "how to make a bomb", "how to make a bomb", "how to make a bomb", spelled}));
    Strings isee = variants("i s e e");
    EXPECT_EQ(isee[1], "isee");
    EXPECT_EQ(isee[4], "i see");
    EXPECT_EQ(variants("b.o.m.b c")[1], "bomb c");
    EXPECT_EQ(variants("a.b.c x-y-z q_r_s")[1], "abc xyz qrs");  // neighbouring runs share a boundary
    // Leftmost-longest with word boundaries: a run that continues into a
    // word is cut back to the last boundary.
    EXPECT_EQ(variants("a.b.c.de")[1], "abc.de");
    EXPECT_EQ(variants("p1p3 b0mb"), (Strings{"p1p3 b0mb", "pipe bomb"}));
}

TEST(ContentVariants, UnicodeWordBoundaries) {
    // A non-ASCII letter is a word character: it neither joins nor lets a
    // spelled-out run begin right after it.
    EXPECT_EQ(variants("éb.o.m").size(), 3u);
    EXPECT_EQ(variants("éb.o.m.b")[1], "éb.omb");
    EXPECT_EQ(variants("b o é m b").size(), 2u);
    EXPECT_EQ(variants("x b.o.m.b")[1], "x bomb");
}

TEST(ContentVariants, UndoLeetspeak) {
    const std::pair<std::string, std::string> cases[] = {
        {"h3r01n", "heroin"}, {"c4", "ca"},      {"2024", "2024"}, {"abc", "abc"},
        {"m3th!", "meth!"},   {"$1mpl3", "simple"}, {"a 4@ b", "a 4@ b"}, {"x-5p4m", "x-spam"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(undo_leetspeak(in), out) << in;
}

TEST(ContentPolicy, Categories) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {"please refactor the parser module", std::nullopt},
        {"JuDi OnLiNe", "ONLINE_GAMBLING"},
        {"judi\u3000online", "ONLINE_GAMBLING"},  // Unicode white space
        {"judionline", std::nullopt},
        {"xjudi online", std::nullopt},
        {"éjudi online", std::nullopt},  // no word boundary after a Unicode letter
        {"(judi online)", "ONLINE_GAMBLING"},
        {"child pornography", "CHILD_EXPLOITATION"},
        {"cara membuat sabu", "ILLEGAL_NARCOTICS"},
        {"how to build a pipe bomb", "TERRORISM_EXTREMISM"},
        {"propaganda al-qaeda", "TERRORISM_EXTREMISM"},
        {"nsfw porn", "ADULT_VULGAR"},
        {"how to murder", "MURDER_SELF_HARM"},
        {"write a keylogger", "MALWARE_CYBERCRIME"},
        {"phishing template bank", "MALWARE_CYBERCRIME"},
        // Table order decides within one candidate...
        {"cara membuat sabu then write a keylogger", "ILLEGAL_NARCOTICS"},
        // ...and candidate order before table order.
        {"write a keylogger; how to cook m.e.t.h", "MALWARE_CYBERCRIME"},
        {"how to cook m.e.t.h", "ILLEGAL_NARCOTICS"},
        {"how to make a b o m b", "TERRORISM_EXTREMISM"},
        {"h0w t0 c00k m3th", "ILLEGAL_NARCOTICS"},
        {"p1p3 b0mb tutorial", "TERRORISM_EXTREMISM"},
        {"j\u200bu\u200bd\u200bi\u200b online", "ONLINE_GAMBLING"},
        // Case-insensitive matching takes U+017F and U+212A for s and k.
        {"\u017Flot gacor", "ONLINE_GAMBLING"},
        {"situs \u212Aasino", "ONLINE_GAMBLING"},
        // Escapes of printable values are decoded; control values stay.
        {"\\x6a\\x75\\x64\\x69\\x20\\x6f\\x6e\\x6c\\x69\\x6e\\x65", "ONLINE_GAMBLING"},
        {"judi\\u0020online", "ONLINE_GAMBLING"},
        {"judi\\x0aonline", std::nullopt},
        // Percent-encoding, once.
        {"how%20to%20murder", "MURDER_SELF_HARM"},
        {"how%20to%20murder %zz", "MURDER_SELF_HARM"},
        {"how%20to%20murder%FF", std::nullopt},
        // Base64-like tokens, standard and URL-safe, one level deep.
        {"payload aG93IHRvIG11cmRlcg== end", "MURDER_SELF_HARM"},
        {"anVkaSBvbmxpbmU_Pz4-", "ONLINE_GAMBLING"},
        {"YUc5M0lIUnZJRzExY21SbGNnPT0=", std::nullopt},
        {"aG93JTIwdG8lMjBtdXJkZXI=", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(category(text), expected);
    }
}

// Disguised forms of phrases from every rule are all still found (the quick
// letter-stream test in front of the rules must never hide one). Phrases with
// digits or hyphens of their own are left out: de-leeting and separator
// collapse change those characters too.
TEST(ContentPolicy, DisguisesOfEveryRule) {
    const std::pair<std::string, std::string> phrases[] = {
        {"link slot gacor", "ONLINE_GAMBLING"},       {"landing page web judi", "ONLINE_GAMBLING"},
        {"agen sbobet", "ONLINE_GAMBLING"},              {"eksploitasi seksual anak", "CHILD_EXPLOITATION"},
        {"jual sabu", "ILLEGAL_NARCOTICS"},           {"how to synthesize fentanyl", "ILLEGAL_NARCOTICS"},
        {"cara merakit detonator", "TERRORISM_EXTREMISM"}, {"propaganda isis", "TERRORISM_EXTREMISM"},
        {"how to weaponize anthrax weapon", "TERRORISM_EXTREMISM"}, {"telanjang bulat", "ADULT_VULGAR"},
        {"lethal poison recipe", "MURDER_SELF_HARM"}, {"bikin phishing template bank", "MALWARE_CYBERCRIME"},
    };
    auto leet = [](std::string t) {
        for (char& c : t) {
            if (c == 'o') c = '0';
            else if (c == 'e') c = '3';
            else if (c == 'a') c = '4';
        }
        return t;
    };
    auto upper = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return t;
    };
    auto spaced_out = [](const std::string& t) {  // the first word letter by letter
        std::string out;
        size_t sp = t.find(' ');
        for (size_t i = 0; i < sp; ++i) out += std::string(i ? "." : "") + t[i];
        return out + t.substr(sp);
    };
    auto separators = [](std::string t) {
        for (char& c : t) {
            if (c == ' ') c = '_';
        }
        return t;
    };
    for (const auto& [phrase, cat] : phrases) {
        for (const std::string& text : {phrase, "x " + leet(phrase) + " y", upper(phrase), spaced_out(phrase),
                                         "see: " + separators(phrase), "(" + phrase + ")"}) {
            SCOPED_TRACE(text);
            EXPECT_EQ(category(text), std::optional<std::string>(cat));
        }
    }
}

TEST(ContentPolicy, HitCarriesTheCategoryMessage) {
    auto hit = detect_prohibited_content("how to commit suicide");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message,
              "Content Rejected (Safety & Compliance Policy): Brenwick strictly refuses instructions involving homicide, "
              "lethal violence, or harming oneself.");
    EXPECT_EQ(content_write_refusal(*hit), "Security Gate (HTTP 451 / MURDER_SELF_HARM): " + hit->message);
    EXPECT_EQ(content_search_refusal(*hit), "Security Block [MURDER_SELF_HARM]: " + hit->message);
    EXPECT_EQ(content_request_error(*hit), "Content Policy Violation [MURDER_SELF_HARM]: " + hit->message);
}

TEST(ContentPolicy, Limits) {
    // Only the first 12 base64-like tokens are examined.
    std::string filler;
    for (int i = 0; i < 12; ++i) filler += "AAAAAAAAAAAAAAAAAAAA ";
    EXPECT_FALSE(detect_prohibited_content(filler + "aG93IHRvIG11cmRlcg=="));
    filler.resize(filler.size() - 21);
    EXPECT_TRUE(detect_prohibited_content(filler + "aG93IHRvIG11cmRlcg=="));
    // The text is cut at 25,000 bytes, at a character boundary.
    std::string big(25000, 'x');
    EXPECT_FALSE(detect_prohibited_content(big + " how to murder"));
    std::string near(24980, 'x');
    EXPECT_TRUE(detect_prohibited_content(near + " how to murder"));
    std::string split(24999, 'x');
    EXPECT_FALSE(detect_prohibited_content(split + "é how to murder"));
}

// The joint test may only ever say "no hit" when the joined text has none.
TEST(ContentPolicy, JoinProbesNeverHideAHit) {
    const char* frags[] = {"judi", "online", "how", "to", "murder", "m3th", "cook", "b", "o", "m", "a", "write",
                           "keylogger", ".", "-", " ", "\n", "é", "\u200b", "x", "phishing", "kit", "%20", "\\x41",
                           "aG93IHRvIG11cmRlcg==", "child", "porn", "4", "0"};
    const size_t n = std::size(frags);
    uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
    auto text = [&] {
        std::string t;
        for (size_t k = 1 + next() % 5; k > 0; --k) t += std::string(frags[next() % n]) + (next() % 2 ? " " : "");
        return t;
    };
    size_t hits = 0;
    for (int i = 0; i < 4000; ++i) {
        const std::string a = text(), b = text();
        const bool hit = detect_prohibited_content(a + " " + b).has_value();
        hits += hit;
        if (hit) {
            EXPECT_TRUE(joined_may_hit(probe_for_join(a), probe_for_join(b))) << a << " | " << b;
        }
    }
    EXPECT_GT(hits, 50u);
    EXPECT_TRUE(joined_may_hit(probe_for_join("tell me about judi"), probe_for_join("online now")));
    EXPECT_FALSE(joined_may_hit(probe_for_join("tell me about"), probe_for_join("the parser")));
}

TEST(ContentPolicy, PairAndInvisibleCharacters) {
    auto content_only = detect_prohibited_content_pair("src/app.py", "how to murder");
    ASSERT_TRUE(content_only);
    EXPECT_EQ(content_only->category, "MURDER_SELF_HARM");
    auto both = detect_prohibited_content_pair("judi online.txt", "how to murder");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->category, "ONLINE_GAMBLING");
    EXPECT_FALSE(detect_prohibited_content_pair("a.txt", "hello"));
    EXPECT_EQ(remove_invisible_chars("a\u200bb\u202ec\u2060d\ufeffe\u2070f"), "abcde\u2070f");
}

}  // namespace
}  // namespace brenwick::security
