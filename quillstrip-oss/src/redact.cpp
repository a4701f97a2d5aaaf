#include "quillstrip/redact.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <map>
#include <cstring>
#include <memory>
#include <vector>

#include "quillstrip/rewrite.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::quillstrip {
namespace {

enum class Check { Plain, QuotedAssignment, BareAssignment };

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

struct RedactionRule {
    std::shared_ptr<const RE2> regex;
    std::string replacement;
    Check check = Check::Plain;
    Prefilter prefilter;
};

// The group holding the value an assignment rule judges; none for plain rules.
int value_group(Check check) {
    switch (check) {
        case Check::QuotedAssignment: return kQuotedValueGroup;
        case Check::BareAssignment: return kBareValueGroup;
        case Check::Plain: break;
    }
    return 0;
}

const std::vector<std::string> kSecretNameWords = {"api_key", "apikey", "token",  "password", "passwd",
                                                   "pwd",     "secret", "bearer", "jwt",      "private_key",
                                                   "client_key", "access_key", "auth"};
const Prefilter kConnectionPrefilter{{"://"}, false};

using RuleTable = std::vector<RedactionRule>;

// Class contents: Unicode White_Space (RE2's \s is ASCII only).
#define QS_WS BW_RX_SPACE_CHARS
// Space within a line: a name and its value never sit on different lines.
#define QS_HSPACE BW_RX_LINE_SPACE_CHARS

// The names whose assignments look like secrets; shared by the assignment
// rules so the three can never drift apart.
#define QS_SECRET_NAME                                                                                      \
    "[\"']?(?:[a-z0-9_]*(?:api_key|apikey|token|password|passwd|pwd|secret|bearer|jwt|private_key|client_key|" \
    "access_key)|auth[a-z0-9_]*)[\"']?[" QS_HSPACE "]*[:=][" QS_HSPACE "]*"

std::shared_ptr<const RE2> compile_builtin(const std::string& pattern) { return rx::compile_or_abort(pattern); }

RuleTable build_base_list() {
    struct Def {
        const char* pattern;
        const char* replacement;
        Prefilter prefilter;
    };
    // Each NUL-tolerant run lets any number of NUL bytes precede every
    // character, so tokens split by a NUL-separated environment block match.
    static const Def defs[] = {
        {R"(\b(?:ghp_|gho_|ghs_|ghr_|github_pat_)(?:\x00*[A-Za-z0-9_]){20,}\b)", "[GITHUB_TOKEN_REDACTED]", Prefilter{{"ghp_", "gho_", "ghs_", "ghr_", "github_pat_"}}},
        {R"(\bxox[bparo]-(?:\x00*[A-Za-z0-9-]){20,}\b)", "[SLACK_TOKEN_REDACTED]", Prefilter{{"xox"}}},
        {R"(\bAIza(?:\x00*[A-Za-z0-9_-]){35}\b)", "[GOOGLE_API_KEY_REDACTED]", Prefilter{{"AIza"}}},
        {R"(\bsk-ant-(?:\x00*[A-Za-z0-9_-]){20,}\b)", "[ANTHROPIC_KEY_REDACTED]", Prefilter{{"sk-ant-"}}},
        {R"(\bsk-(?:proj-)?(?:\x00*[A-Za-z0-9_-]){20,}\b)", "[OPENAI_KEY_REDACTED]", Prefilter{{"sk-"}}},
        {R"(\bhf_(?:\x00*[A-Za-z0-9]){34,}\b)", "[HUGGINGFACE_TOKEN_REDACTED]", Prefilter{{"hf_"}}},
        {R"(\bnpm_(?:\x00*[A-Za-z0-9]){30,}\b)", "[NPM_TOKEN_REDACTED]", Prefilter{{"npm_"}}},
        {R"(\bpypi-AgEIcHlwaS5vcmc(?:\x00*[A-Za-z0-9_-]){50,}\b)", "[PYPI_TOKEN_REDACTED]", Prefilter{{"pypi-AgEIcHlwaS5vcmc"}}},
        {R"(\b(?:sk_live_|sk_test_|rk_live_|rk_test_)(?:\x00*[A-Za-z0-9]){24,}\b)", "[STRIPE_KEY_REDACTED]", Prefilter{{"k_live_", "k_test_"}}},
        {R"(\bglpat-(?:\x00*[A-Za-z0-9_-]){20,}\b)", "[GITLAB_TOKEN_REDACTED]", Prefilter{{"glpat-"}}},
        {R"(\bSG\.(?:\x00*[A-Za-z0-9_.-]){60,}\b)", "[SENDGRID_KEY_REDACTED]", Prefilter{{"SG."}}},
        {R"((?i)\b(?:AKIA|ASIA)(?:\x00*[0-9A-Z]){16}\b)", "[AWS_KEY_REDACTED]", Prefilter{{"akia", "asia"}, true}},
        {"(?i)([\"']?aws_secret[a-z0-9_]*[\"']?[" QS_WS "]*[:=][" QS_WS
         "]*[\"']?)((?:\\x00*[a-zA-Z0-9/+=]){40}\\x00*)([\"']?)",
         "${1}[AWS_SECRET_REDACTED]${3}", Prefilter{{"aws_secret"}, true}},
        {R"(eyJ[a-zA-Z0-9_\-\x00]+\.[a-zA-Z0-9_\-\x00]+\.[a-zA-Z0-9_\-\x00]+)", "[JWT_REDACTED]", Prefilter{{"eyJ"}}},
        {R"(-----BEGIN[A-Z ]*PRIVATE KEY-----(?s:.*?)-----END[A-Z ]*PRIVATE KEY-----)", "[PRIVATE_KEY_REDACTED]", Prefilter{{"PRIVATE KEY-----"}}},
        {"(?i)Authorization:[" QS_WS "]*Bearer[" QS_WS "]+[a-zA-Z0-9_\\-\\.\\x00]+", "Authorization: Bearer [REDACTED]", Prefilter{{"authorization"}, true}},
    };
    RuleTable table;
    for (const auto& d : defs)
        table.push_back({compile_builtin(d.pattern), d.replacement, Check::Plain, d.prefilter});
    table.push_back({compile_builtin("(?i)(" QS_SECRET_NAME ")([\"'])([^\"'\\[\\r\\n][^\"'\\r\\n]{3,})([\"'])"),
                     "${1}${2}[REDACTED]${4}", Check::QuotedAssignment, Prefilter{kSecretNameWords, true}});
    return table;
}

const RuleTable& base_list() {
    static const RuleTable table = build_base_list();
    return table;
}

const RuleTable& standard_table() {
    static const RuleTable table = [] {
        RuleTable t = base_list();
        t.push_back({compile_builtin("(?i)(postgresql|postgres|mysql|mongodb|redis|mssql|amqp)://[^" QS_WS
                                     "\"'<>\\x00]+(?:@[^" QS_WS "\"'<>\\x00]+|/[^" QS_WS "\"'<>\\x00]*)"),
                     "[CONNECTION_STRING_REDACTED]", Check::Plain, kConnectionPrefilter});
        t.push_back({compile_builtin("(?i)(" QS_SECRET_NAME ")([^\"'\\[\\r\\n" QS_WS "\\x00][a-zA-Z0-9_\\-\\.]{4,})"),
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

constexpr std::array<std::string_view, 38> kSparedSuffixes = {
    "_type",    "_mode",   "_name",     "_env",     "_var",      "_url",     "_uri",     "_endpoint",
    "_header",  "_field",  "_label",    "_hint",    "_msg",      "_message", "_err",     "_error",
    "_ttl",     "_expiry", "_expires",  "_timeout", "_len",      "_length",  "_count",   "_prefix",
    "_format",  "_path",   "_file",     "_dir",     "_column",   "_table",   "_provider", "_hash",
    "_algo",    "_algorithm", "_enabled", "_required", "_flag", "_hdr"};

// Applies one rule to `text`, writing into `out` when anything changes.
size_t apply_rule(const RedactionRule& rule, std::string_view text, std::string& out,
                  std::vector<std::pair<size_t, size_t>>& inserted) {
    RewriteOptions options;
    options.inserted = &inserted;
    if (rule.check == Check::Plain) {
        return rewrite_into(*rule.regex, text, out,
                            [&](const Groups& g, size_t, std::string& rep) {
                                rep = expand_template(rule.replacement, g);
                                return true;
                            },
                            options);
    }
    const bool bare = rule.check == Check::BareAssignment;
    const size_t value_index = static_cast<size_t>(value_group(rule.check));
    // A spared value may hold the next assignment ("token=abc}password:..."):
    // the scan goes on right after the spared name.
    options.resume_after_group = kNameGroup;
    return rewrite_into(*rule.regex, text, out,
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

// All prefilter literals of the tables in one RE2::Set: a single pass over
// the text tells which literals occur. Case-insensitive literals use RE2's own
// case folding, so they agree with the rules' (?i) matching.
class LiteralScanner {
public:
    LiteralScanner() : set_(options(), RE2::UNANCHORED) {
        auto add_all = [&](const RuleTable& table) {
            for (const auto& rule : table) {
                std::vector<int> indexes;
                for (const auto& lit : rule.prefilter.literals) indexes.push_back(add(lit, rule.prefilter.fold_case));
                literal_indexes_[&rule.prefilter] = std::move(indexes);
            }
        };
        add_all(standard_table());
        add_all(nul_tolerant_table());
        ok_ = set_.Compile();
    }

    // Indexes of the literals present, or none when the scan could not run
    // (then every rule is tried).
    std::optional<std::vector<bool>> scan(std::string_view text) const {
        if (!ok_) return std::nullopt;
        std::vector<bool> present(keys_.size(), false);
        if (!mark(text, present)) return std::nullopt;
        return present;
    }

    // Adds the literals that replacements may have brought in: each inserted
    // range is scanned with enough text on both sides for a literal that
    // straddles its edges. Literals already present stay present, so a rule
    // is at worst tried once more than needed.
    void rescan(std::string_view text, const std::vector<std::pair<size_t, size_t>>& inserted,
                std::optional<std::vector<bool>>& present) const {
        if (!present) return;
        const size_t margin = longest_ > 0 ? longest_ - 1 : 0;
        size_t i = 0;
        while (i < inserted.size()) {
            size_t begin = inserted[i].first > margin ? inserted[i].first - margin : 0;
            size_t end = std::min(text.size(), inserted[i].second + margin);
            // Neighbouring replacements share one window.
            while (++i < inserted.size() && inserted[i].first <= end + margin)
                end = std::min(text.size(), inserted[i].second + margin);
            if (!mark(text.substr(begin, end - begin), *present)) {
                present.reset();
                return;
            }
        }
    }

    bool may_match(const Prefilter& pre, const std::optional<std::vector<bool>>& present) const {
        if (pre.literals.empty() || !present) return true;
        auto it = literal_indexes_.find(&pre);
        if (it == literal_indexes_.end()) return true;
        for (int index : it->second)
            if (index < 0 || (*present)[static_cast<size_t>(index)]) return true;
        return false;
    }

private:
    bool mark(std::string_view text, std::vector<bool>& present) const {
        std::vector<int> hits;
        RE2::Set::ErrorInfo info{};
        if (!set_.Match(re2::StringPiece(text.data(), text.size()), &hits, &info) && info.kind != RE2::Set::kNoError)
            return false;
        for (int h : hits) present[static_cast<size_t>(h)] = true;
        return true;
    }

    static RE2::Options options() { return rx::large_text_options(); }
    // The literal's index in the set, or -1 when it could not be added (the
    // rule is then always tried).
    int add(const std::string& lit, bool fold) {
        std::string k = (fold ? "(?i)" : "") + RE2::QuoteMeta(lit);
        auto it = std::find(keys_.begin(), keys_.end(), k);
        if (it != keys_.end()) return static_cast<int>(it - keys_.begin());
        int index = set_.Add(k, nullptr);
        if (index < 0) return -1;
        keys_.push_back(k);
        longest_ = std::max(longest_, lit.size());
        return index;
    }

    RE2::Set set_;
    std::vector<std::string> keys_;
    std::map<const Prefilter*, std::vector<int>> literal_indexes_;
    size_t longest_ = 0;
    bool ok_ = false;
};

const LiteralScanner& literal_scanner() {
    static const LiteralScanner scanner;
    return scanner;
}

// The text being redacted: the caller's bytes until the first replacement,
// then one of two buffers that the rules take turns writing into.
class WorkingText {
public:
    explicit WorkingText(std::string_view input) : view_(input) {}
    std::string_view view() const { return view_; }
    std::string& scratch() { return buffers_[1 - current_]; }
    // The scratch buffer becomes the text.
    void flip() {
        current_ = 1 - current_;
        view_ = buffers_[current_];
        owned_ = true;
    }
    std::string take() && { return owned_ ? std::move(buffers_[current_]) : std::string(view_); }

private:
    std::string_view view_;
    std::string buffers_[2];
    int current_ = 0;
    bool owned_ = false;
};

RedactionOutcome redact_line(std::string_view input, const RuleTable& table, std::span<const CustomPattern> custom) {
    RedactionOutcome outcome;
    WorkingText text(input);
    const LiteralScanner& scanner = literal_scanner();
    auto present = scanner.scan(input);
    std::vector<std::pair<size_t, size_t>> inserted;
    // A replacement can expose a secret a rule passed over (a tag ends the
    // word a token was glued to), so the table runs again until nothing
    // changes: redacting a redacted text then changes nothing.
    constexpr int kMaxRounds = 4;
    for (int round = 0; round < kMaxRounds; ++round) {
        size_t replaced = 0;
        for (const auto& rule : table) {
            if (!scanner.may_match(rule.prefilter, present)) continue;
            inserted.clear();
            size_t n = apply_rule(rule, text.view(), text.scratch(), inserted);
            if (n == 0) continue;
            replaced += n;
            text.flip();
            scanner.rescan(text.view(), inserted, present);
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
        size_t n = rewrite_into(re, text.view(), text.scratch(), [&](const Groups& g, size_t, std::string& out) {
            out = expand_template(replacement, g);
            return true;
        });
        if (n == 0) continue;
        outcome.count += n;
        text.flip();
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

}  // namespace

bool is_non_secret_name(std::string_view key) {
    // Python's dunder names ("__author__") are the plain name.
    while (!key.empty() && key.front() == '_') key.remove_prefix(1);
    while (!key.empty() && key.back() == '_') key.remove_suffix(1);
    if (std::find(kSparedKeys.begin(), kSparedKeys.end(), key) != kSparedKeys.end()) return true;
    for (auto suffix : kSparedSuffixes)
        if (text::ends_with(key, suffix)) return true;
    return false;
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
    static const RE2 format_field(R"(%[-+ #0-9.]*[sdrfxi]|\{[A-Za-z0-9_.]*(?:![rsa])?(?::[^{}]*)?\})");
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
    std::string key = text::ascii_lower(trim_with(a.name_part, "\"'-:="));
    std::string_view value = a.value;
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
    if (a.quoted) return looks_like_plain_string(key, value);
    // Unquoted right-hand sides are often code, not secrets.
    return looks_like_code_value(key, a.name_part, value, a.next);
}

RedactionOutcome redact_text(std::string_view text, std::span<const CustomPattern> custom) {
    if (text.empty()) return {};
    if (std::memchr(text.data(), '\0', text.size()) == nullptr) return redact_line(text, standard_table(), custom);

    // NUL-separated lists: mask each piece, then regroup name/value pieces so a
    // value in the field after its name is still seen next to it.
    RedactionOutcome outcome;
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t nul = text.find('\0', start);
        std::string_view piece = text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
        RedactionOutcome masked = redact_line(piece, standard_table(), custom);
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
        RedactionOutcome masked = redact_line(groups[i], nul_tolerant_table(), custom);
        outcome.count += masked.count;
        outcome.text += masked.text;
    }
    return outcome;
}

std::string redacted(std::string_view text) { return redact_text(text).text; }

}  // namespace brenwick::quillstrip
