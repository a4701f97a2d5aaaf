/*
 * Builds RE2 patterns and stops the process, with the error and the pattern on stderr, when one
 * does not compile. The two code point tests answer ASCII by plain comparison; other code points
 * are encoded as UTF-8 and matched against a pattern that the first such call builds.
 */
#include "util/regex.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/utf8.hpp"

namespace brenwick::rx {

RE2::Options large_text_options() {
    RE2::Options options;
    options.set_log_errors(false);
    // 64 MiB for each pattern compiled with these options: a ceiling, not an amount taken up
    // front.
    options.set_max_mem(64 << 20);
    return options;
}

namespace {

[[noreturn]] void abort_on(const RE2& re) {
    std::fprintf(stderr, "internal error: built-in pattern does not compile: %s (%s)\n", re.error().c_str(),
                 re.pattern().c_str());
    std::abort();
}

}  // namespace

std::unique_ptr<const RE2> compile_or_abort(std::string_view pattern, const RE2::Options& options) {
    auto re = std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) abort_on(*re);
    return re;
}

const RE2& must_compile(const RE2& re) {
    if (!re.ok()) abort_on(re);
    return re;
}

bool is_word_char(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
    }
    static const RE2 word("^[" BW_RX_WORD_CHARS "]$");
    std::string s = utf8::encode(cp);
    return RE2::FullMatch(s, must_compile(word));
}

bool is_letter(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    static const RE2 letter(R"(^[\p{L}\p{Nl}]$)");
    std::string s = utf8::encode(cp);
    return RE2::FullMatch(s, must_compile(letter));
}

}  // namespace brenwick::rx
