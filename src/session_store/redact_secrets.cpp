#include "session_store/redact_secrets.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <vector>

#include "quillstrip/redact.hpp"
#include "quillstrip/rewrite.hpp"
#include "util/env.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

// Class contents: Unicode White_Space, and space within a line (a name and
// its value never sit on different lines).
#define RS_WS BW_RX_SPACE_CHARS
#define RS_HSPACE BW_RX_LINE_SPACE_CHARS

// A key-value rule judges its value before replacing it; a token rule
// replaces every match.
enum class Check { Token, KeyValue };

struct Rule {
    std::unique_ptr<const RE2> regex;
    std::string replacement;
    Check check = Check::Token;
};

// Capture groups of the key-value rule: the name with its separator and any
// opening quote, the value, and the closing quote.
constexpr int kNameGroup = 1;
constexpr int kValueGroup = 2;
constexpr int kClosingQuoteGroup = 3;

std::unique_ptr<const RE2> compile(const std::string& pattern) { return rx::compile_or_abort(pattern); }

const std::vector<Rule>& token_rules() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> r;
        auto add = [&](const std::string& p, const char* rep, Check check = Check::Token) {
            r.push_back({compile(p), rep, check});
        };
        add(R"(\b(?:sk|rk)[-_](?:proj|test|live)[-_][A-Za-z0-9_-]{10,}\b)", "[API_KEY_REDACTED]");
        add(R"(\bsk-[A-Za-z0-9_-]{16,}\b)", "[API_KEY_REDACTED]");
        add(R"(\bgsk_[A-Za-z0-9_-]{16,}\b)", "[API_KEY_REDACTED]");
        add(R"(\bAIza[0-9A-Za-z_-]{35}\b)", "[API_KEY_REDACTED]");
        add(R"(\bAKIA[0-9A-Z]{16}\b)", "[API_KEY_REDACTED]");
        add(R"(\bhf_[A-Za-z0-9]{30,}\b)", "[TOKEN_REDACTED]");
        add(R"(\bgh[pousr]_[A-Za-z0-9]{30,}\b)", "[TOKEN_REDACTED]");
        add(R"(\bzvl_pat_[A-Za-z0-9_-]{12,}\b)", "[TOKEN_REDACTED]");
        add("(?i)\\bBearer[" RS_WS "]+[A-Za-z0-9_\\-\\.]{10,}\\b", "Bearer [TOKEN_REDACTED]");
        add(R"(\beyJ[a-zA-Z0-9_\-\x00]+\.[a-zA-Z0-9_\-\x00]+\.[a-zA-Z0-9_\-\x00]+\b)", "[JWT_REDACTED]");
        add(R"(-----BEGIN[A-Z ]*PRIVATE KEY-----(?s:.*?)-----END[A-Z ]*PRIVATE KEY-----)", "[PRIVATE_KEY_REDACTED]");
        add("(?i)([\"']?(?:password|passwd|secret|client_secret|api_key|token|auth|credentials|access_key)[a-z0-9_]*"
            "[\"']?[" RS_HSPACE "]*[:=][" RS_HSPACE "]*[\"']?)([^\"'\\[\\r\\n\\x00" RS_WS "]{3,})([\"']?)",
            "${1}[API_KEY_REDACTED]${3}", Check::KeyValue);
        return r;
    }();
    return rules;
}

const std::vector<Rule>& folding_rules() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> r;
        auto add = [&](const std::string& p, const char* rep) { r.push_back({compile(p), rep}); };
        add(R"(\[[A-Z0-9_]+_KEY_REDACTED\])", "[API_KEY_REDACTED]");
        add(R"(\[[A-Z0-9_]+_TOKEN_REDACTED\])", "[TOKEN_REDACTED]");
        add(R"(\[REDACTED_API_KEY\])", "[API_KEY_REDACTED]");
        add(R"(\[REDACTED_ZVL_TOKEN\])", "[TOKEN_REDACTED]");
        add(R"(\[REDACTED_TOKEN\])", "[TOKEN_REDACTED]");
        add(R"(\[REDACTED\])", "[API_KEY_REDACTED]");
        return r;
    }();
    return rules;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// The key-value rule replaces only values that have the shape of a secret.
// Its pattern would also take `tokenizer = load()` or `author = "Jane Doe"`;
// stored hunks must keep such code intact.
bool spare_key_value(const quillstrip::Groups& g, std::string_view text, size_t end) {
    std::string_view name(g[kNameGroup].data(), g[kNameGroup].size());
    std::string_view value(g[kValueGroup].data(), g[kValueGroup].size());
    bool opened = !name.empty() && is_quote(name.back());
    bool closed = g[kClosingQuoteGroup].size() > 0;
    // Inside a longer string literal ("Jane Doe"): prose, not a token. Whole
    // quoted values of any shape are masked by the security redactor.
    if (opened && !closed) return true;
    char next = end < text.size() ? text[end] : '\0';
    return quillstrip::spare_assignment({name, value, opened, next});
}

constexpr std::array<const char*, 4> kSensitiveVariables = {"BRENWICK_TOKEN", "CF_API_KEY", "AWS_SECRET_ACCESS_KEY",
                                                            "GROQ_API_KEY"};
constexpr const char* kPrivateKeyTag = "[PRIVATE_KEY_REDACTED]";
constexpr const char* kPrivateKeyMarker = "__PROTECTED_PRIVKEY_MARKER__";

}  // namespace

std::string redact_secrets(std::string_view input) {
    std::string text(input);
    for (const auto& rule : token_rules()) {
        if (rule.check == Check::Token) {
            quillstrip::replace_all(*rule.regex, text, rule.replacement);
            continue;
        }
        // A spared value may hold the next assignment ("token=abc}password:..."):
        // the scan goes on right after the spared name.
        quillstrip::RewriteOptions options;
        options.resume_after_group = kNameGroup;
        quillstrip::rewrite_matches(
            *rule.regex, text,
            [&](const quillstrip::Groups& g, size_t end, std::string& out) {
                if (spare_key_value(g, text, end)) return false;
                out = quillstrip::expand_template(rule.replacement, g);
                return true;
            },
            options);
    }
    text = quillstrip::redact_text(text).text;
    bool protected_tag = text.find(kPrivateKeyTag) != std::string::npos;
    if (protected_tag) text = text::replace_all(text, kPrivateKeyTag, kPrivateKeyMarker);
    for (const auto& rule : folding_rules()) quillstrip::replace_all(*rule.regex, text, rule.replacement);
    if (protected_tag) text = text::replace_all(std::move(text), kPrivateKeyMarker, kPrivateKeyTag);
    for (const char* name : kSensitiveVariables) {
        auto value = env::get(name);
        if (!value) continue;
        std::string_view trimmed = utf8::trim(*value);
        if (trimmed.size() >= 8) text = text::replace_all(std::move(text), trimmed, "[API_KEY_REDACTED]");
    }
    return text;
}

}  // namespace brenwick
