#include "quillstrip/redact.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "quillstrip/rewrite.hpp"
#include "keyword_scan.hpp"
#include "redact_reference.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::quillstrip {
namespace {

enum class Check {
    Plain,
    QuotedAssignment,
    BareAssignment,
    UrlCredential,  // a URL of any scheme with `user:password@`: spared when either is a placeholder
    BearerToken,    // a Bearer scheme's token: spared when it is not token-shaped (a template word)
};

// Literal prefilter: every match of a rule contains one of its literals
// (matched case-insensitively when `fold_case`), so a text without any of them
// skips the rule's regex pass entirely. This keeps secret-free text cheap.
struct Prefilter {
    std::vector<std::string> literals;
    bool fold_case = false;
};

// Capture groups of the assignment rules: the name with its separator, then
// (quoted form) the opening quote, the value and the closing quote.
constexpr int kNameGroup = 1;
constexpr int kQuotedValueGroup = 3;
constexpr int kBareValueGroup = 2;
// Capture groups of the URL-credential rule: the user, the password, the host.
constexpr int kUrlUserGroup = 1;
constexpr int kUrlPasswordGroup = 2;
constexpr int kUrlHostGroup = 3;

// Where a rule's matches can lie, relative to the occurrences of its
// literals; this decides how little of the text its pass must search.
enum class Reach {
    AtLiteral,  // every match starts where one of its literals starts
    Line,       // every match lies on one line ("\n") holding a literal
    Anywhere,   // a match may span lines: the whole text is searched
};

struct RedactionRule {
    std::shared_ptr<const RE2> regex;
    std::string replacement;
    Check check = Check::Plain;
    Prefilter prefilter;
    Reach reach = Reach::Line;
};

// The group holding the value an assignment rule judges; none for plain rules.
int value_group(Check check) {
    switch (check) {
        case Check::QuotedAssignment: return kQuotedValueGroup;
        case Check::BareAssignment: return kBareValueGroup;
        case Check::Plain:
        case Check::UrlCredential:
        case Check::BearerToken: break;
    }
    return 0;
}

// Header names write the words with hyphens: "X-API-Key".
const std::vector<std::string> kSecretNameWords = {"api_key",     "apikey",     "token",      "password",
                                                   "passwd",      "pwd",        "secret",     "bearer",
                                                   "jwt",         "private_key", "client_key", "access_key",
                                                   "auth",        "api-key",    "private-key", "client-key",
                                                   "access-key"};
const Prefilter kConnectionPrefilter{{"://"}, false};

using RuleTable = std::vector<RedactionRule>;

// Class contents: Unicode White_Space (RE2's \s is ASCII only).
#define QS_WS BW_RX_SPACE_CHARS
// Space within a line: a name and its value never sit on different lines.
#define QS_HSPACE BW_RX_LINE_SPACE_CHARS

// The end of a token whose alphabet holds "-": `\b` would stop the match
// before a final hyphen (or drop it when the length is fixed), so the next
// byte is taken and put back.
#define QS_TOKEN_END "([^A-Za-z0-9_-]|$)"

// The names whose assignments look like secrets; shared by the assignment
// rules so the three can never drift apart. A secret word may be followed by
// "key" (and "_base"): SECRET_KEY and secret_key_base hold a framework's
// signing secret.
#define QS_SECRET_NAME                                                                                      \
    "[\"'`]?(?:[a-z0-9_-]*(?:api[_-]key|apikey|token|password|passwd|pwd|secret|bearer|jwt|private[_-]key|" \
    "client[_-]key|access[_-]key)(?:[_-]?key(?:_base)?)?|auth[a-z0-9_-]*)[\"'`]?\\]?[" QS_HSPACE "]*[:=][" QS_HSPACE "]*"

std::shared_ptr<const RE2> compile_builtin(const std::string& pattern) { return rx::compile_or_abort(pattern); }

RuleTable build_base_list() {
    struct Def {
        const char* pattern;
        const char* replacement;
        Prefilter prefilter;
        Reach reach = Reach::AtLiteral;
    };
    // Each NUL-tolerant run lets any number of NUL bytes precede every
    // character, so tokens split by a NUL-separated environment block match.
    static const Def defs[] = {
        {R"(\b(?:ghp_|gho_|ghs_|ghr_|github_pat_)(?:\x00*[A-Za-z0-9_]){20,}\b)", "[GITHUB_TOKEN_REDACTED]", Prefilter{{"ghp_", "gho_", "ghs_", "ghr_", "github_pat_"}}},
        {R"(\bxox[bparo]-(?:\x00*[A-Za-z0-9-]){20,})" QS_TOKEN_END, "[SLACK_TOKEN_REDACTED]${1}", Prefilter{{"xox"}}},
        // Incoming webhooks post to a channel with nothing but the URL.
        {R"(\bhttps://hooks\.slack\.com/(?:services|workflows|triggers)/T[A-Za-z0-9]+/[A-Za-z0-9]+/[A-Za-z0-9]{16,})",
         "[SLACK_WEBHOOK_REDACTED]", Prefilter{{"hooks.slack.com"}}, Reach::Line},
        {R"(\bAIza(?:\x00*[A-Za-z0-9_-]){35})" QS_TOKEN_END, "[GOOGLE_API_KEY_REDACTED]${1}", Prefilter{{"AIza"}}},
        {R"(\bsk-ant-(?:\x00*[A-Za-z0-9_-]){20,})" QS_TOKEN_END, "[ANTHROPIC_KEY_REDACTED]${1}", Prefilter{{"sk-ant-"}}},
        {R"(\bsk-(?:proj-)?(?:\x00*[A-Za-z0-9_-]){20,})" QS_TOKEN_END, "[OPENAI_KEY_REDACTED]${1}", Prefilter{{"sk-"}}},
        {R"(\bhf_(?:\x00*[A-Za-z0-9]){34,}\b)", "[HUGGINGFACE_TOKEN_REDACTED]", Prefilter{{"hf_"}}},
        {R"(\bnpm_(?:\x00*[A-Za-z0-9]){30,}\b)", "[NPM_TOKEN_REDACTED]", Prefilter{{"npm_"}}},
        {R"(\bpypi-AgEIcHlwaS5vcmc(?:\x00*[A-Za-z0-9_-]){50,})" QS_TOKEN_END, "[PYPI_TOKEN_REDACTED]${1}", Prefilter{{"pypi-AgEIcHlwaS5vcmc"}}},
        {R"(\b(?:sk_live_|sk_test_|rk_live_|rk_test_)(?:\x00*[A-Za-z0-9]){24,}\b)", "[STRIPE_KEY_REDACTED]", Prefilter{{"k_live_", "k_test_"}}, Reach::Line},
        {R"(\bglpat-(?:\x00*[A-Za-z0-9_-]){20,})" QS_TOKEN_END, "[GITLAB_TOKEN_REDACTED]${1}", Prefilter{{"glpat-"}}},
        {R"(\bSG\.(?:\x00*[A-Za-z0-9_.-]){60,}([^A-Za-z0-9_.-]|$))", "[SENDGRID_KEY_REDACTED]${1}", Prefilter{{"SG."}}},
        {R"((?i)\b(?:AKIA|ASIA)(?:\x00*[0-9A-Z]){16}\b)", "[AWS_KEY_REDACTED]", Prefilter{{"akia", "asia"}, true}},
        {"(?i)([\"']?aws_secret[a-z0-9_]*[\"']?[" QS_WS "]*[:=][" QS_WS
         "]*[\"']?)((?:\\x00*[a-zA-Z0-9/+=]){40}\\x00*)([\"']?)",
         "${1}[AWS_SECRET_REDACTED]${3}", Prefilter{{"aws_secret"}, true}, Reach::Anywhere},
        // A key id and its secret on one line (a notebook's output, a CSV of
        // credentials): the secret, 40 base64 characters, goes with the id.
        {R"((\[AWS_KEY_REDACTED\](?:[^\n]*[^A-Za-z0-9/+=\n])?)[A-Za-z0-9/+]{40}([^A-Za-z0-9/+=]|$))",
         "${1}[AWS_SECRET_REDACTED]${2}", Prefilter{{"[AWS_KEY_REDACTED]"}}, Reach::Line},
        {R"((^|[^A-Za-z0-9/+=])[A-Za-z0-9/+]{40}([^A-Za-z0-9/+=\n][^\n]*\[AWS_KEY_REDACTED\]))",
         "${1}[AWS_SECRET_REDACTED]${2}", Prefilter{{"[AWS_KEY_REDACTED]"}}, Reach::Line},
        // An Azure storage account's key inside its connection string.
        {R"((?i)(\bAccountKey[ \t]*=[ \t]*)[A-Za-z0-9+/]{86}==)", "${1}[AZURE_STORAGE_KEY_REDACTED]",
         Prefilter{{"accountkey"}, true}, Reach::Line},
        {R"(eyJ[a-zA-Z0-9_\-\x00]+\.[a-zA-Z0-9_\-\x00]+\.[a-zA-Z0-9_\-\x00]+)", "[JWT_REDACTED]", Prefilter{{"eyJ"}}},
        {R"(-----BEGIN[A-Z ]*PRIVATE KEY-----(?s:.*?)-----END[A-Z ]*PRIVATE KEY-----)", "[PRIVATE_KEY_REDACTED]", Prefilter{{"PRIVATE KEY-----"}}, Reach::Anywhere},
        // A netrc entry: `machine <host> [login <user>] password <secret>`.
        // A value that begins with a variable or a template is filled in later.
        {R"((?i)(\bmachine[ \t]+[^\s"']+[ \t]+(?:login[ \t]+[^\s"']+[ \t]+)?password[ \t]+)[^\s"'$<%{\[][^\s"']*)",
         "${1}[NETRC_PASSWORD_REDACTED]", Prefilter{{"machine"}, true}, Reach::Line},
    };
    RuleTable table;
    for (const auto& d : defs)
        table.push_back({compile_builtin(d.pattern), d.replacement, Check::Plain, d.prefilter, d.reach});
    // The Bearer scheme's token wherever a header is built (`"Bearer …"` in
    // a template literal or beside a header name in a call).
    // An Authorization header's Bearer token, and the Bearer scheme's token
    // wherever else a header is built (`"Bearer …"` in a template literal or
    // beside a header name in a call). A template word is not a token.
    table.push_back({compile_builtin("(?i)(Authorization:[" QS_WS "]*Bearer[" QS_WS "]+)([a-zA-Z0-9_\\-\\.\\x00]+)"),
                     "Authorization: Bearer [REDACTED]", Check::BearerToken, Prefilter{{"authorization"}, true},
                     Reach::AtLiteral});
    table.push_back({compile_builtin(R"((?i)(\bBearer[ \t]+)([A-Za-z0-9._~+/-]{20,}=*))"), "${1}[BEARER_TOKEN_REDACTED]",
                     Check::BearerToken, Prefilter{{"bearer"}, true}, Reach::AtLiteral});
    // A quoted value ends at the quote it began with (`"it's"`, a template
    // literal's backquote), one rule per quote.
    for (const char* quoted : {"(\")([^\"\\[\\r\\n][^\"\\r\\n]{3,})(\")", "(')([^'\\[\\r\\n][^'\\r\\n]{3,})(')",
                               "(`)([^`\\[\\r\\n][^`\\r\\n]{3,})(`)"})
        table.push_back({compile_builtin(std::string("(?i)(" QS_SECRET_NAME ")") + quoted), "${1}${2}[REDACTED]${4}",
                         Check::QuotedAssignment, Prefilter{kSecretNameWords, true}});
    return table;
}

const RuleTable& base_list() {
    static const RuleTable table = build_base_list();
    return table;
}

// A URL of any other scheme that carries a password: "scheme://user:pw@host",
// up to the next blank, quote or angle bracket. The database schemes' own
// rule runs first.
RedactionRule url_credential_rule() {
    return {compile_builtin("(?i)\\b[a-z][a-z0-9+.\\-]*://([^" QS_WS "\"'<>:/@\\[\\]\\x00]+):([^" QS_WS
                            "\"'<>/@\\[\\]\\x00]+)@([^" QS_WS "\"'<>/?#:\\x00]+)[^" QS_WS "\"'<>\\x00]*"),
            "[CONNECTION_STRING_REDACTED]", Check::UrlCredential, kConnectionPrefilter};
}

const RuleTable& standard_table() {
    static const RuleTable table = [] {
        RuleTable t = base_list();
        t.push_back({compile_builtin("(?i)(postgresql|postgres|mysql|mongodb|redis|mssql|amqp)://[^" QS_WS
                                     "\"'<>\\x00]+(?:@[^" QS_WS "\"'<>\\x00]+|/[^" QS_WS "\"'<>\\x00]*)"),
                     "[CONNECTION_STRING_REDACTED]", Check::Plain, kConnectionPrefilter});
        t.push_back(url_credential_rule());
        // Base64 values run on past "/", "+" and their "=" padding.
        t.push_back({compile_builtin("(?i)(" QS_SECRET_NAME ")([^\"'`\\[\\r\\n" QS_WS
                                     "\\x00][a-zA-Z0-9_\\-\\./+]{4,}={0,2})"),
                     "${1}[REDACTED]", Check::BareAssignment, Prefilter{kSecretNameWords, true}});
        return t;
    }();
    return table;
}

const RuleTable& nul_tolerant_table() {
    static const RuleTable table = [] {
        RuleTable t = base_list();
        t.push_back({compile_builtin("(?i)(postgresql|postgres|mysql|mongodb|redis|mssql|amqp)://[^" QS_WS "\"'<>]+"),
                     "[CONNECTION_STRING_REDACTED]", Check::Plain, kConnectionPrefilter});
        t.push_back(url_credential_rule());
        t.push_back({compile_builtin("(?i)(" QS_SECRET_NAME ")([^\"'\\[\\r\\n" QS_WS
                                     "](?:[a-zA-Z0-9_\\-\\.\\x00]{4,}|[a-zA-Z0-9_\\-\\.]*\\x00[a-zA-Z0-9_\\-\\.\\x00]+))"),
                     "${1}[REDACTED]", Check::BareAssignment, Prefilter{kSecretNameWords, true}});
        return t;
    }();
    return table;
}

// Trims Unicode white space and the given ASCII characters from both ends.
std::string_view trim_with(std::string_view s, std::string_view extra) {
    auto strip_front = [&](std::string_view v) {
        while (!v.empty()) {
            if (extra.find(v.front()) != std::string_view::npos) {
                v.remove_prefix(1);
                continue;
            }
            size_t pos = 0;
            char32_t cp = utf8::decode(v, pos);
            if (!utf8::is_whitespace(cp)) break;
            v.remove_prefix(pos);
        }
        return v;
    };
    s = strip_front(s);
    while (!s.empty()) {
        if (extra.find(s.back()) != std::string_view::npos) {
            s.remove_suffix(1);
            continue;
        }
        size_t start = utf8::floor_boundary(s, s.size() - 1);
        size_t pos = start;
        char32_t cp = utf8::decode(s, pos);
        if (!utf8::is_whitespace(cp)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

constexpr std::array<std::string_view, 17> kSparedKeys = {
    "author",      "authors",       "authority",    "authenticated", "authorized", "authorize",
    "authentication", "auth_scheme", "auth_method",  "auth_flow",     "auth_redirect", "auth_callback",
    "auth_state",  "auth_scope",    "auth_scopes",  "auth_issuer",   "auth_audience"};

constexpr std::array<std::string_view, 43> kSparedSuffixes = {
    "_type",    "_mode",   "_name",     "_env",     "_var",      "_url",     "_uri",     "_endpoint",
    "_header",  "_field",  "_label",    "_hint",    "_msg",      "_message", "_err",     "_error",
    "_ttl",     "_expiry", "_expires",  "_timeout", "_len",      "_length",  "_count",   "_prefix",
    "_format",  "_path",   "_file",     "_dir",     "_column",   "_table",   "_provider", "_hash",
    "_algo",    "_algorithm", "_enabled", "_required", "_flag", "_hdr",
    // Settings that name a class, a model or a public client id: "AUTH_USER_MODEL".
    "_model",   "_class",  "_backend",  "_backends", "_client_id"};

// The text being redacted: the caller's bytes until the first replacement,
// then one of two buffers that the rules take turns writing into (their
// capacity is reused, so a long text costs no fresh allocation per rule).
class WorkingText {
public:
    explicit WorkingText(std::string_view input) : view_(input) {}
    std::string_view view() const { return view_; }
    // Applies one rule's matches; returns how many were replaced.
    size_t rewrite(const RE2& re, const MatchRewriter& rewriter, const RewriteOptions& options) {
        std::string& scratch = buffers_[1 - current_];
        const size_t n = rewrite_into(re, view_, scratch, rewriter, options);
        if (n > 0) {
            current_ = 1 - current_;
            view_ = buffers_[current_];
            owned_ = true;
        }
        return n;
    }
    std::string take() && { return owned_ ? std::move(buffers_[current_]) : std::string(view_); }

private:
    std::string_view view_;
    std::string buffers_[2];
    int current_ = 0;
    bool owned_ = false;
};

}  // namespace

namespace {

// A token as services issue them: letters and digits mixed, no template
// word. "YOUR_ACCESS_TOKEN_HERE" and "xxxxxxxxxxxxxxxxxxxxxxxx" are not.
bool is_token_shaped(std::string_view token) {
    const bool digit = std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool letter = std::any_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (!digit || !letter) return false;
    const std::string lower = text::ascii_lower(token);
    for (std::string_view w : {"your", "example", "placeholder", "xxxxxxxx", "changeme", "redacted"})
        if (lower.find(w) != std::string::npos) return false;
    return true;
}

// A variable or template field that stands for a credential filled in
// later: "${TOKEN}", "{{ pw }}", "{password}", "%(password)s", "%PASS%", or
// a part that begins with "$NAME". A percent-encoded byte ("%21") and a "$"
// or "!" inside a password are the password's own characters.
bool is_credential_placeholder(std::string_view part) {
    static const RE2 kTemplate(
        R"(\$\{[^}]*\}|\{[^{}]*\}|%\([A-Za-z_][A-Za-z0-9_]*\)[a-z]|%[A-Za-z_][A-Za-z0-9_]*%|%[-0-9.]*[sdr](?:[^A-Za-z0-9]|$))");
    static const RE2 kLeadingVariable(R"(\$[A-Za-z_][A-Za-z0-9_]*)");
    const re2::StringPiece piece(part.data(), part.size());
    if (RE2::PartialMatch(piece, kTemplate)) return true;
    re2::StringPiece lead = piece;
    return RE2::Consume(&lead, kLeadingVariable);
}

}  // namespace

// Placeholders in a URL's credentials: a variable ("${TOKEN}", "$PASS",
// "%(password)s"), a template word, the word for the field itself
// ("user:password"), a mask, or a host kept for documentation.
bool spare_url_credential(std::string_view user, std::string_view password, std::string_view host) {
    for (std::string_view part : {user, password})
        if (is_credential_placeholder(part)) return true;
    const std::string pw = text::ascii_lower(password);
    if (pw.find_first_not_of("*.xX") == std::string::npos) return true;
    static constexpr std::array<std::string_view, 7> kFieldWords = {"password", "passwd", "pass",  "pwd",
                                                                    "secret",   "token",  "apikey"};
    if (std::find(kFieldWords.begin(), kFieldWords.end(), pw) != kFieldWords.end()) return true;
    static constexpr std::array<std::string_view, 6> kPlaceholderWords = {"changeme", "change_me", "placeholder",
                                                                          "your_",    "replace_me", "dummy"};
    for (std::string_view w : kPlaceholderWords)
        if (pw.find(w) != std::string::npos) return true;
    const std::string h = text::ascii_lower(host);
    for (std::string_view doc : {"example.com", "example.org", "example.net"})
        if (h == doc || h.ends_with("." + std::string(doc))) return true;
    return h.ends_with(".example") || h == "example";
}

namespace {

// Applies one rule to the working text.
size_t apply_rule(const RedactionRule& rule, WorkingText& working, RewriteOptions options) {
    const std::string_view text = working.view();
    if (rule.check == Check::Plain) {
        return working.rewrite(*rule.regex,
                            [&](const Groups& g, size_t, std::string& rep) {
                                rep = expand_template(rule.replacement, g);
                                return true;
                            },
                            options);
    }
    if (rule.check == Check::BearerToken) {
        return working.rewrite(*rule.regex,
                            [&](const Groups& g, size_t, std::string& rep) {
                                if (!is_token_shaped(std::string_view(g[2].data(), g[2].size()))) return false;
                                rep = expand_template(rule.replacement, g);
                                return true;
                            },
                            options);
    }
    if (rule.check == Check::UrlCredential) {
        return working.rewrite(*rule.regex,
                            [&](const Groups& g, size_t, std::string& rep) {
                                auto piece = [&](int i) { return std::string_view(g[i].data(), g[i].size()); };
                                if (spare_url_credential(piece(kUrlUserGroup), piece(kUrlPasswordGroup),
                                                         piece(kUrlHostGroup)))
                                    return false;
                                rep = rule.replacement;
                                return true;
                            },
                            options);
    }
    const bool bare = rule.check == Check::BareAssignment;
    const size_t value_index = static_cast<size_t>(value_group(rule.check));
    // A spared value may hold the next assignment ("token=abc}password:..."):
    // the scan goes on right after the spared name.
    options.resume_after_group = kNameGroup;
    return working.rewrite(*rule.regex,
                        [&](const Groups& g, size_t end, std::string& rep) {
                            const re2::StringPiece& name = g[kNameGroup];
                            const re2::StringPiece& value = g[value_index];
                            char next = end < text.size() ? text[end] : '\0';
                            Assignment a{std::string_view(name.data(), name.size()),
                                         trim_with(std::string_view(value.data(), value.size()), "\"'"), !bare,
                                         next};
                            if (spare_assignment(a)) return false;
                            rep = expand_template(rule.replacement, g);
                            return true;
                        },
                        options);
}

// The literals found in a text: which occur, and every offset where one
// starts (sorted).
struct LiteralMap {
    std::vector<bool> present;
    std::vector<size_t> positions;
};

// Every prefilter literal of the tables, found in one pass of the keyword
// scan; the rules then search only near the places it reports.
class LiteralScanner {
public:
    LiteralScanner() : keywords_(collected_) {
        auto index_all = [&](const RuleTable& table) {
            for (const auto& rule : table) {
                std::vector<int> indexes;
                std::bitset<256>& leads = lead_bytes_[&rule.prefilter];
                for (const auto& lit : rule.prefilter.literals) {
                    indexes.push_back(index_of(lit, rule.prefilter.fold_case));
                    mark_lead(lit, rule.prefilter.fold_case, leads);
                }
                literal_indexes_[&rule.prefilter] = std::move(indexes);
            }
        };
        index_all(standard_table());
        index_all(nul_tolerant_table());
        for (const auto& rule : standard_table()) standard_indexes_.push_back(literal_indexes_[&rule.prefilter]);
        for (const auto& rule : nul_tolerant_table()) nul_tolerant_indexes_.push_back(literal_indexes_[&rule.prefilter]);
    }

    // Where the literals occur in `text[from, to)` (every start offset, also
    // of overlapping occurrences), added to `positions` in order, and which
    // literals they are, marked in `present`.
    void find(std::string_view text, size_t from, size_t to, std::vector<size_t>& positions,
              std::vector<bool>& present) const {
        const size_t first_new = positions.size();
        keywords_.scan(text, from, to, [&](size_t start, size_t index) {
            present[index] = true;
            if (positions.size() == first_new || positions.back() != start) positions.push_back(start);
            return true;
        });
    }

    // The literals of the text: which are present and where they start.
    LiteralMap scan(std::string_view text) const {
        LiteralMap map;
        map.present.assign(keywords_.size(), false);
        find(text, 0, text.size(), map.positions, map.present);
        return map;
    }

    // Follows the text through one rule's replacements: occurrences inside
    // replaced text are dropped, the rest move with the text, and the
    // neighbourhood of every replacement (where a literal may now straddle
    // its edges, or sit in the replacement itself) is searched again.
    // Literals already present stay present, so a rule is at worst tried
    // once more than needed.
    void follow(std::string_view text, const std::vector<Replacement>& inserted,
                std::optional<LiteralMap>& found) const {
        if (!found) return;
        LiteralMap& map = *found;
        std::vector<size_t> moved;
        moved.reserve(map.positions.size() + inserted.size());
        size_t r = 0;
        long long delta = 0;
        for (size_t p : map.positions) {
            while (r < inserted.size() && inserted[r].old_end <= p) {
                delta += static_cast<long long>(inserted[r].new_end - inserted[r].new_begin) -
                         static_cast<long long>(inserted[r].old_end - inserted[r].old_begin);
                ++r;
            }
            if (r < inserted.size() && p >= inserted[r].old_begin) continue;  // replaced
            moved.push_back(static_cast<size_t>(static_cast<long long>(p) + delta));
        }
        // Folding can make a literal three times its length in bytes.
        const size_t margin = 3 * keywords_.longest();
        std::vector<size_t> fresh;
        size_t i = 0;
        while (i < inserted.size()) {
            size_t begin = inserted[i].new_begin > margin ? inserted[i].new_begin - margin : 0;
            size_t end = std::min(text.size(), inserted[i].new_end + margin);
            // Neighbouring replacements share one window.
            while (++i < inserted.size() && inserted[i].new_begin <= end + margin)
                end = std::min(text.size(), inserted[i].new_end + margin);
            find(text, begin, end, fresh, map.present);
        }
        // Both lists are sorted; an occurrence near a replacement may be in both.
        map.positions.clear();
        map.positions.reserve(moved.size() + fresh.size());
        std::merge(moved.begin(), moved.end(), fresh.begin(), fresh.end(), std::back_inserter(map.positions));
        map.positions.erase(std::unique(map.positions.begin(), map.positions.end()), map.positions.end());
    }

    // The occurrences whose first byte can begin one of the rule's literals.
    void starts_for(const Prefilter& pre, std::string_view text, const std::vector<size_t>& positions,
                    std::vector<size_t>& out) const {
        out.clear();
        auto it = lead_bytes_.find(&pre);
        for (size_t p : positions)
            if (it == lead_bytes_.end() || it->second[static_cast<unsigned char>(text[p])]) out.push_back(p);
    }

    // The literal indexes of each rule of `table`, in table order: looked up
    // once per text, not once per rule and round.
    const std::vector<std::vector<int>>& indexes_of(const RuleTable& table) const {
        return &table == &standard_table() ? standard_indexes_ : nul_tolerant_indexes_;
    }

    static bool any_present(const std::vector<int>& indexes, const LiteralMap& map) {
        for (int index : indexes)
            if (index < 0 || map.present[static_cast<size_t>(index)]) return true;
        return false;
    }

private:
    // Each distinct literal of both tables once, in table order.
    static std::vector<detail::Keyword> collect() {
        std::vector<detail::Keyword> all;
        for (const RuleTable* table : {&standard_table(), &nul_tolerant_table()})
            for (const auto& rule : *table)
                for (const auto& lit : rule.prefilter.literals) {
                    const bool fold = rule.prefilter.fold_case;
                    if (std::none_of(all.begin(), all.end(),
                                     [&](const detail::Keyword& k) { return k.text == lit && k.fold == fold; }))
                        all.push_back({lit, fold});
                }
        return all;
    }

    int index_of(const std::string& lit, bool fold) const {
        int i = 0;
        for (const auto& k : collected_) {
            if (k.text == lit && k.fold == fold) return i;
            ++i;
        }
        return -1;
    }

    // The bytes a literal's occurrence can start with: under folding an
    // ASCII letter has its other case, and "k" and "s" also start the Kelvin
    // sign (0xE2 ...) and the long s (0xC5 ...).
    static void mark_lead(std::string_view lit, bool fold, std::bitset<256>& leads) {
        const auto c = static_cast<unsigned char>(lit[0]);
        leads.set(c);
        if (!fold || (c | 0x20) < 'a' || (c | 0x20) > 'z') return;
        leads.set(c | 0x20);
        leads.set(c & ~0x20);
        if ((c | 0x20) == 'k') leads.set(0xE2);
        if ((c | 0x20) == 's') leads.set(0xC5);
    }

    std::vector<detail::Keyword> collected_ = collect();
    detail::KeywordScan keywords_;
    std::map<const Prefilter*, std::vector<int>> literal_indexes_;
    std::vector<std::vector<int>> standard_indexes_;
    std::vector<std::vector<int>> nul_tolerant_indexes_;
    std::map<const Prefilter*, std::bitset<256>> lead_bytes_;
};

const LiteralScanner& literal_scanner() {
    static const LiteralScanner scanner;
    return scanner;
}

// The whole lines of `text` that hold a literal occurrence, merged.
std::vector<std::pair<size_t, size_t>> lines_holding(std::string_view text, const std::vector<size_t>& positions) {
    std::vector<std::pair<size_t, size_t>> lines;
    for (size_t p : positions) {
        if (!lines.empty() && p < lines.back().second) continue;  // on the line just taken
        const size_t floor = lines.empty() ? 0 : lines.back().second;
        size_t begin = p;
        while (begin > floor && text[begin - 1] != '\n') --begin;
        size_t end = text.find('\n', p);
        if (end == std::string_view::npos) end = text.size();
        if (!lines.empty() && begin <= lines.back().second) lines.back().second = end;
        else lines.emplace_back(begin, end);
    }
    return lines;
}

// Without `prefilter` every rule searches the whole text: the slow reference
// the prefiltered path must agree with byte for byte.
RedactionOutcome redact_line(std::string_view input, const RuleTable& table, std::span<const CustomPattern> custom,
                             bool prefilter) {
    RedactionOutcome outcome;
    WorkingText text(input);
    const LiteralScanner& scanner = literal_scanner();
    std::optional<LiteralMap> literals;
    if (prefilter) literals = scanner.scan(input);
    std::vector<Replacement> inserted;
    std::vector<std::pair<size_t, size_t>> lines;
    std::vector<size_t> starts;
    // A replacement can expose a secret a rule passed over (a tag ends the
    // word a token was glued to), so the table runs again until nothing
    // changes: redacting a redacted text then changes nothing.
    constexpr int kMaxRounds = 4;
    const auto& indexes = scanner.indexes_of(table);
    // Most text holds no literal at all: then only the rules without one run.
    auto skips = [&](size_t r) {
        if (!literals || table[r].prefilter.literals.empty()) return false;
        return literals->positions.empty() || !LiteralScanner::any_present(indexes[r], *literals);
    };
    for (int round = 0; round < kMaxRounds; ++round) {
        size_t replaced = 0;
        bool lines_current = false;
        for (size_t r = 0; r < table.size(); ++r) {
            const RedactionRule& rule = table[r];
            if (skips(r)) continue;
            RewriteOptions options;
            options.inserted = &inserted;
            // Only the places where the rule's matches can be are searched.
            if (literals && !rule.prefilter.literals.empty()) {
                if (rule.reach == Reach::AtLiteral) {
                    scanner.starts_for(rule.prefilter, text.view(), literals->positions, starts);
                    options.starts = &starts;
                } else if (rule.reach == Reach::Line) {
                    if (!lines_current) lines = lines_holding(text.view(), literals->positions);
                    lines_current = true;
                    options.ranges = &lines;
                }
            }
            inserted.clear();
            size_t n = apply_rule(rule, text, options);
            if (n == 0) continue;
            replaced += n;
            scanner.follow(text.view(), inserted, literals);
            lines_current = false;
        }
        outcome.count += replaced;
        if (replaced == 0) break;
    }
    for (const auto& c : custom) {
        RE2::Options opts;
        opts.set_log_errors(false);
        RE2 re(c.pattern, opts);
        if (!re.ok()) continue;
        const std::string& replacement = c.replacement ? *c.replacement : std::string("[CUSTOM_SECRET_REDACTED]");
        size_t n = text.rewrite(re, [&](const Groups& g, size_t, std::string& out) {
            out = expand_template(replacement, g);
            return true;
        }, {});
        outcome.count += n;
    }
    outcome.text = std::move(text).take();
    return outcome;
}

// A NUL-separated piece opens a new group when it starts an option ("--x") or
// an assignment ("NAME=").
bool opens_group(std::string_view piece) {
    piece = utf8::trim_start(piece);
    if (text::starts_with(piece, "--")) return true;
    size_t i = 0;
    while (i < piece.size()) {
        char c = piece[i];
        bool name_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
        if (!name_char) break;
        ++i;
    }
    return i > 0 && i < piece.size() && piece[i] == '=';
}

constexpr std::array<std::string_view, 26> kCodeWords = {
    "none",  "null",   "nil",    "true",   "false", "undefined", "self",   "this",   "string",
    "str",   "int",    "bool",   "boolean", "number", "bytes",   "object", "any",    "void",
    "await", "option", "optional", "unknown", "char",  "float",  "double", "vec"};

constexpr std::array<std::string_view, 26> kReceivers = {
    "self",   "this",    "os",      "process", "config", "cfg",      "settings", "env",    "args",
    "opts",   "options", "ctx",     "context", "req",    "request",  "res",      "response", "params",
    "props",  "state",   "window",  "module",  "exports", "super",   "cls",      "app"};

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    char f = s.front();
    if (!((f >= 'A' && f <= 'Z') || (f >= 'a' && f <= 'z') || f == '_' || f == '$')) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
        if (!ok) return false;
    }
    return true;
}

// Words that begin with a secret word and name something else: a work's
// author ("author_email", "authors_list"), who may act or how one proves it
// ("authorized_users", "authority_host", "authentication_backend"), a
// tokenizer. "authorization" is the header that carries a credential and
// stays a secret name.
constexpr std::array<std::string_view, 7> kLookAlikeStems = {"author",    "authorit", "authoriz", "authoris",
                                                             "authentic", "tokeniz",  "tokenis"};
constexpr std::array<std::string_view, 2> kCredentialStems = {"authorization", "authorisation"};

// True when every secret word in `key` (lower-cased) begins a look-alike word.
bool only_look_alike_words(std::string_view key) {
    bool any = false;
    for (const std::string& word : kSecretNameWords) {
        for (size_t at = key.find(word); at != std::string_view::npos; at = key.find(word, at + 1)) {
            const std::string_view rest = key.substr(at);
            auto begins = [&](std::string_view stem) { return rest.starts_with(stem); };
            if (std::any_of(kCredentialStems.begin(), kCredentialStems.end(), begins)) return false;
            if (!std::any_of(kLookAlikeStems.begin(), kLookAlikeStems.end(), begins)) return false;
            any = true;
        }
    }
    return any;
}

}  // namespace

bool is_non_secret_name(std::string_view key) {
    // Python's dunder names ("__author__") are the plain name.
    while (!key.empty() && key.front() == '_') key.remove_prefix(1);
    while (!key.empty() && key.back() == '_') key.remove_suffix(1);
    if (std::find(kSparedKeys.begin(), kSparedKeys.end(), key) != kSparedKeys.end()) return true;
    for (auto suffix : kSparedSuffixes)
        if (text::ends_with(key, suffix)) return true;
    return only_look_alike_words(key);
}

bool is_secret_name(std::string_view key) {
    std::string lower = text::ascii_lower(key);
    bool named = std::any_of(kSecretNameWords.begin(), kSecretNameWords.end(),
                             [&](const std::string& w) { return lower.find(w) != std::string::npos; });
    return named && !is_non_secret_name(lower);
}

namespace {

bool is_letters(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    });
}

bool is_identifier_path(std::string_view s) {
    bool all = true;
    for (const auto& part : text::split(s, '.')) all = all && is_identifier(part);
    return all;
}

// Code writes "name = value" with spaces, or a quoted key before ":" in a
// dict or object literal; configuration and environment text write
// "NAME=value" and "name: value".
bool code_style_separator(std::string_view name_part) {
    size_t eq = name_part.find('=');
    if (eq != std::string_view::npos)
        return eq > 0 && name_part[eq - 1] == ' ' && eq + 1 < name_part.size() && name_part[eq + 1] == ' ';
    size_t colon = name_part.find(':');
    return colon != std::string_view::npos && colon > 0 && (name_part[colon - 1] == '"' || name_part[colon - 1] == '\'');
}

bool names_a_password(std::string_view lower_key) {
    return lower_key.find("pass") != std::string::npos || lower_key.find("pwd") != std::string::npos ||
           lower_key.find("secret") != std::string::npos;
}

// "#cccccc", "%s:%s", "{0}:{1}", "1.3.6.1.5.5.7.3.2": strings that code
// holds next to a secret word and that never are a secret.
bool looks_like_plain_string(std::string_view lower_key, std::string_view value) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (value.size() >= 4 && value.size() <= 9 && value[0] == '#' &&
        std::all_of(value.begin() + 1, value.end(), hex))
        return true;
    // A printf field ends its word ("%s:%s", "%d"): in "3GE4dw%fLOy" the
    // "%f" runs on into letters and is part of a password. A template's
    // "{{ .Values.db.password }}" is filled in when the file is rendered.
    static const RE2 format_field(
        R"(%(?:\([A-Za-z_][A-Za-z0-9_]*\))?[-+ #0-9.]*[sdrfxi](?:[^A-Za-z0-9]|$)|\{[A-Za-z0-9_.]*(?:![rsa])?(?::[^{}]*)?\}|\{\{[^{}]*\}\})");
    if (RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), format_field)) return true;
    bool dotted_number = value.find('.') != std::string_view::npos &&
                         value.find_first_not_of("0123456789.") == std::string_view::npos;
    return dotted_number && !names_a_password(lower_key);
}

// True when an unquoted value has the shape of code rather than of a secret.
bool looks_like_code_value(std::string_view lower_key, std::string_view name_part, std::string_view value,
                           char next) {
    if (value.empty()) return false;
    // A call or a generic: "load()", "loader(" , "Option<String>".
    if (next == '(' || next == '<' || next == '[' || next == '{') return true;
    if (value.find_first_of("(){}<>") != std::string_view::npos) return true;
    std::string_view core = value;
    while (!core.empty() && (core.back() == ',' || core.back() == ';' || core.back() == ':')) core.remove_suffix(1);
    std::string lower = text::ascii_lower(core);
    // A count such as "max_tokens = 40960"; a number under a password or
    // secret name may be a PIN and stays masked.
    bool numeric = !core.empty() && core.find_first_not_of("0123456789.") == std::string_view::npos;
    if (numeric && !names_a_password(lower_key)) return true;
    if (std::find(kCodeWords.begin(), kCodeWords.end(), lower) != kCodeWords.end()) return true;
    // "token = token", "api_key=api_key": the name handed on, not a value.
    if (!lower_key.empty() && lower == lower_key) return true;
    const bool code_style = code_style_separator(name_part);
    // An identifier or member path assigned in code: "token = result",
    // "auth = path.auth", "authkey = manager._authkey". A value with digits
    // in plain identifier shape may be a password and stays masked.
    if (code_style && (is_letters(core) || (core.find('.') != std::string_view::npos && is_identifier_path(core))))
        return true;
    // An expression in code: "token = 1*tchar", "mask = a|b".
    static const RE2 expression(R"([A-Za-z0-9_.]+(?:[*+/%|&^][A-Za-z0-9_.]+)+)");
    if (code_style && RE2::FullMatch(re2::StringPiece(core.data(), core.size()), expression)) return true;
    // A short constant such as "EOF" or "GET" names a state, not a secret.
    if (core.size() <= 4 && std::all_of(core.begin(), core.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return true;
    // Prose after a label: "pwd: expected bytes".
    if (next == ' ' && is_letters(core) && text::ends_with(utf8::trim_end(name_part), ":")) return true;
    // A member path on a receiver that code uses: "self.token", "os.environ".
    size_t dot = core.find('.');
    if (dot != std::string_view::npos) {
        std::string receiver = text::ascii_lower(core.substr(0, dot));
        if (std::find(kReceivers.begin(), kReceivers.end(), receiver) != kReceivers.end() && is_identifier_path(core))
            return true;
    }
    return false;
}

}  // namespace

bool spare_assignment(const Assignment& a) {
    std::string key = text::ascii_lower(trim_with(a.name_part, "\"'`-:=]"));
    std::string_view value = a.value;
    // A value that holds a tag is masked already: "Bearer [BEARER_TOKEN_REDACTED]".
    if (value.find("REDACTED]") != std::string_view::npos) return true;
    std::string lower_value = text::ascii_lower(utf8::trim(value));
    // Scheme words that precede a credential rather than being one.
    for (std::string_view scheme : {"oauth", "bearer", "basic", "digest", "negotiate"})
        if (lower_value == scheme) return true;
    if ((text::starts_with(value, "https://") || text::starts_with(value, "http://")) &&
        value.find('@') == std::string_view::npos)
        return true;
    if (is_non_secret_name(key)) return true;
    if ((key == "pwd" || key == "oldpwd") &&
        (text::starts_with(value, "/") || text::starts_with(value, "./") || text::starts_with(value, "../") ||
         value.find(":\\") != std::string_view::npos))
        return true;
    // An interpolation ("${token}", `Basic ${btoa(…)}`) is filled in later.
    if (value.find("${") != std::string_view::npos) return true;
    if (a.quoted) return looks_like_plain_string(key, value);
    // Unquoted right-hand sides are often code, not secrets.
    return looks_like_code_value(key, a.name_part, value, a.next);
}

namespace {

RedactionOutcome redact_with(std::string_view text, std::span<const CustomPattern> custom, bool prefilter) {
    if (text.empty()) return {};
    if (std::memchr(text.data(), '\0', text.size()) == nullptr)
        return redact_line(text, standard_table(), custom, prefilter);

    // NUL-separated lists: mask each piece, then regroup name/value pieces so a
    // value in the field after its name is still seen next to it.
    RedactionOutcome outcome;
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t nul = text.find('\0', start);
        std::string_view piece = text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
        RedactionOutcome masked = redact_line(piece, standard_table(), custom, prefilter);
        outcome.count += masked.count;
        pieces.push_back(std::move(masked.text));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    std::vector<std::string> groups;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i == 0 || opens_group(pieces[i])) {
            groups.push_back(std::move(pieces[i]));
        } else {
            groups.back().push_back('\0');
            groups.back() += pieces[i];
        }
    }
    for (size_t i = 0; i < groups.size(); ++i) {
        if (i > 0) outcome.text.push_back('\0');
        RedactionOutcome masked = redact_line(groups[i], nul_tolerant_table(), custom, prefilter);
        outcome.count += masked.count;
        outcome.text += masked.text;
    }
    return outcome;
}

}  // namespace

RedactionOutcome redact_text(std::string_view text, std::span<const CustomPattern> custom) {
    return redact_with(text, custom, true);
}

RedactionOutcome detail::redact_text_unfiltered(std::string_view text) { return redact_with(text, {}, false); }

std::string redacted(std::string_view text) { return redact_text(text).text; }

}  // namespace brenwick::quillstrip
