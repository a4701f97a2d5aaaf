#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "guard/git_exec.hpp"
#include "guard/scan.hpp"
#include "login/base64.hpp"
#include "quillstrip/redact.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::guard {

namespace {

constexpr std::array<std::string_view, 7> kLockFiles = {"package-lock.json", "yarn.lock", "pnpm-lock.yaml",
                                                        "poetry.lock",       "uv.lock",   "go.sum",
                                                        "cargo.lock"};

// Pairs a marker looked for in the redacted text with the words that begin the finding's message.
struct SecretTag {
    std::string_view tag;
    std::string_view description;
};

// Looked for in this order: the first tag present names the finding.
constexpr std::array<SecretTag, 21> kSecretTags = {{
    {"[GITHUB_TOKEN_REDACTED]", "GitHub personal/OAuth access token"},
    {"[SLACK_TOKEN_REDACTED]", "Slack API token"},
    {"[GOOGLE_API_KEY_REDACTED]", "Google API key"},
    {"[ANTHROPIC_KEY_REDACTED]", "Anthropic API key"},
    {"[OPENAI_KEY_REDACTED]", "OpenAI API key"},
    {"[HUGGINGFACE_TOKEN_REDACTED]", "HuggingFace access token"},
    {"[NPM_TOKEN_REDACTED]", "npm access token"},
    {"[PYPI_TOKEN_REDACTED]", "PyPI upload token"},
    {"[STRIPE_KEY_REDACTED]", "Stripe API key"},
    {"[GITLAB_TOKEN_REDACTED]", "GitLab personal access token"},
    {"[SENDGRID_KEY_REDACTED]", "SendGrid API key"},
    {"[AWS_KEY_REDACTED]", "AWS Access Key ID"},
    {"[AWS_SECRET_REDACTED]", "AWS Secret Access Key"},
    {"[JWT_REDACTED]", "Hardcoded JWT token"},
    {"[PRIVATE_KEY_REDACTED]", "Embedded private key block"},
    {"[CONNECTION_STRING_REDACTED]", "Database/service connection string with credentials"},
    {"Authorization: Bearer [REDACTED]", "Hardcoded Bearer authorization token"},
    {"[BEARER_TOKEN_REDACTED]", "Hardcoded Bearer authorization token"},
    {"[AZURE_STORAGE_KEY_REDACTED]", "Azure storage account key"},
    {"[SLACK_WEBHOOK_REDACTED]", "Slack incoming webhook URL"},
    {"[NETRC_PASSWORD_REDACTED]", "netrc login password"},
}};

// The one key pair AWS publishes in its documentation: never a credential,
// wherever a README, a doc page or a test fixture quotes it. Matched as
// whole tokens only, so a real key that merely starts alike is still read.
constexpr std::array<std::string_view, 2> kPublishedExampleKeys = {"AKIAIOSFODNN7EXAMPLE",
                                                                   "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

// Values that read from the environment or that are already masked.
constexpr std::array<std::string_view, 7> kLookupMarkers = {"process.env", "std::env::var", "env::var", "os.environ",
                                                            "os.getenv",   "[redacted]",    "_redacted]"};

constexpr std::array<std::string_view, 19> kPlaceholderWords = {
    "changeme", "change_me",  "placeholder", "example",   "your_",         "replace_me",    "dummy",     "fake_",
    "sample",   "todo",       "redacted",    "test_token", "test_key",     "test_secret",   "test_password",
    "not_a_secret", "localhost",
    // The same words as templates often write them: "your-api-key-here".
    "your-", "change-me"};

// Hosts of this machine: a password in a URL to one is a local default.
constexpr std::array<std::string_view, 3> kLocalHosts = {"localhost", "127.0.0.1", "[::1]"};

// Lower case and without the dot, as has_code_extension compares them.
constexpr std::array<std::string_view, 25> kCodeExtensions = {
    "c",   "h",   "rs",  "py",  "js",  "ts",  "go",  "kt",  "cc",  "cs",   "rb",   "pyw",   "jsx",
    "mjs", "cjs", "tsx", "mts", "cts", "kts", "cpp", "hpp", "php", "java", "dart", "swift"};

// Conversions that may follow a literal. One suffix is removed and the rest must be a quoted
// string, so "abc".to_string() yields abc.
constexpr std::array<std::string_view, 4> kLiteralSuffixes = {".to_string()", ".into()", ".to_owned()",
                                                              ".as_bytes()"};

// Searched inside the lower-cased callee. The argument of such a call names where a secret is kept
// and is not the secret: os.getenv("API_KEY") must not be reported.
constexpr std::array<std::string_view, 4> kLookupCallees = {"env", "getenv", "secret_name", "keyring"};

// Calls that look a value up by the literal they are given (a header, a
// form field, a setting, a model's name): the literal is the key, not the
// secret. Read as the call's last name, lower-cased: its verb, or the whole
// name for the accessors written as nouns.
constexpr std::array<std::string_view, 10> kLookupVerbs = {"get",  "read", "load",    "fetch",   "lookup",
                                                           "find", "query", "require", "pop",     "from_pretrained"};
constexpr std::array<std::string_view, 8> kLookupNouns = {"header", "headers", "param", "params",
                                                          "arg",    "option",  "field", "cookie"};

// Whether `callee` (lower-cased) reads a value by its argument.
bool is_lookup_call(std::string_view callee) {
    const auto last_sep = callee.find_last_of(".:");
    const std::string_view last = last_sep == std::string_view::npos ? callee : callee.substr(last_sep + 1);
    if (std::any_of(kLookupNouns.begin(), kLookupNouns.end(), [&](auto n) { return last == n; })) return true;
    return std::any_of(kLookupVerbs.begin(), kLookupVerbs.end(), [&](auto v) { return last.starts_with(v); });
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// The text inside one quoted literal. A value that begins and ends with the
// same quote but closes it in between (`"a", "b"`, `"a" + "b"`) is several
// literals, none of them the value.
std::optional<std::string> quoted_inner(std::string_view v) {
    v = utf8::trim(v);
    if (v.size() < 2 || !is_quote(v.front()) || v.back() != v.front()) return std::nullopt;
    const std::string_view inner = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\') ++i;
        else if (inner[i] == v.front()) return std::nullopt;
    }
    return std::string(inner);
}

// Accepts both separators, so a path that still has backslashes is cut correctly too.
std::string_view file_name_of(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

GuardFinding secret_finding(std::string_view path, std::uint64_t line, std::string message, std::string snippet,
                            std::string_view suggestion) {
    return GuardFinding{GuardSeverity::Critical, GuardCategory::SecretLeak, std::string(path), line,
                        std::move(message), std::move(snippet), std::string(suggestion)};
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Where a line's value begins: at its first "=", or at a ":" before it
// that ends a lone key (`password: V2ms...bg==`, `"pwd": "a=b"`), whose
// value holds the "=" (base64 padding, a query string). A ":" in a typed
// declaration (`const KEY: &str = "..."`, `key: string = "..."`) is not
// the separator: a blank stands before that "=".
std::size_t assignment_separator(std::string_view line) {
    const auto eq = line.find('=');
    const auto colon = line.find(':');
    if (eq == std::string_view::npos) return colon;
    if (colon == std::string_view::npos || colon > eq || colon + 1 == eq) return eq;
    if (eq > 0 && (line[eq - 1] == ' ' || line[eq - 1] == '\t')) return eq;
    std::string_view key = utf8::trim(line.substr(0, colon));
    while (!key.empty() && (is_quote(key.front()) || key.front() == '{' || key.front() == '-')) key.remove_prefix(1);
    while (!key.empty() && is_quote(key.back())) key.remove_suffix(1);
    const bool lone_key = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return is_name_char(c) || c == '-' || c == '.';
    });
    return lone_key ? colon : eq;
}

// The literal a secret-named assignment holds, when it is one worth reporting.
std::optional<std::string> assigned_literal(std::string_view trimmed_line, bool code_file) {
    const auto sep = assignment_separator(trimmed_line);
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view value = utf8::trim(trimmed_line.substr(sep + 1));
    while (!value.empty() && (value.back() == ',' || value.back() == ';')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    if (auto lit = string_literal_value(value)) return lit;
    if (code_file || contains(value, "(") || contains(value, ".") || contains(value, "::") || value.starts_with('$') ||
        value.starts_with('<'))
        return std::nullopt;
    while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
    return std::string(value);
}


// The assigned name: the last word before the separator, so "let mut token"
// and "const API_KEY: &str" name "token" and "API_KEY".
std::string_view assigned_name(std::string_view left) {
    // Cutting at the first colon drops the type, so "const API_KEY: &str" becomes "const API_KEY"
    // before the last word is taken.
    if (auto colon = left.find(':'); colon != std::string_view::npos) left = left.substr(0, colon);
    // Walks back over trailing characters that cannot be in a name, then over the name itself. For
    // cfg["api_key"] the bracket and the quote are passed first and api_key remains. With no name
    // character at all the result is empty.
    size_t end = left.size();
    while (end > 0 && !is_name_char(left[end - 1])) --end;
    size_t start = end;
    while (start > 0 && is_name_char(left[start - 1])) --start;
    return left.substr(start, end - start);
}

// Declared ahead because wrapped_literal_snippet calls it before its definition.
bool worth_reporting(std::string_view literal);

// The redactor leaves a literal alone when a call wraps it
// ("String::from(\"…\")", "Secret::new(\"…\")") because a call is usually
// code, not a secret; a secret-named variable assigned such a literal in
// source code is a leak all the same. The snippet masks the literal.
std::optional<std::string> wrapped_literal_snippet(std::string_view trimmed_line) {
    auto sep = trimmed_line.find('=');
    if (sep == std::string_view::npos || (sep + 1 < trimmed_line.size() && trimmed_line[sep + 1] == '=')) return {};
    if (!quillstrip::is_secret_name(assigned_name(trimmed_line.substr(0, sep)))) return {};
    std::string_view value = utf8::trim(trimmed_line.substr(sep + 1));
    while (!value.empty() && (value.back() == ',' || value.back() == ';')) value.remove_suffix(1);
    if (quoted_inner(value)) return {};  // a plain literal is the redactor's to judge
    auto literal = string_literal_value(value);
    if (!literal || !worth_reporting(*literal)) return {};
    std::string masked(trimmed_line);
    masked.replace(masked.find(*literal, sep + 1), literal->size(), "[REDACTED]");
    // Whatever else the line holds is masked as everywhere.
    return quillstrip::redacted(masked);
}

// A literal that is itself a lower-case name holding a secret word
// ("auth_token", "refresh-token", "user.password") is the key a value is
// kept under, in storage, a form or a map, not the value.
bool names_a_key(std::string_view literal) {
    static const RE2 kLowerName(R"re([a-z]+(?:[_.\-][a-z]+)+)re");
    return RE2::FullMatch(re2::StringPiece(literal.data(), literal.size()), kLowerName) &&
           quillstrip::is_secret_name(literal);
}

// Passwords every installation of a tool starts with and its documentation
// names: a compose file's `POSTGRES_PASSWORD: postgres` protects nothing.
constexpr std::array<std::string_view, 8> kWellKnownDefaults = {"postgres", "password", "passw0rd", "mysql",
                                                                "administrator", "changeit", "rabbitmq", "guest"};

// A YAML tag in front of the value (`!vault |`, CloudFormation's `!Ref
// DbPassword`): the value is encrypted or looked up elsewhere.
bool is_yaml_tag(std::string_view literal) {
    static const RE2 kTag(R"re(![A-Za-z][A-Za-z0-9_.:-]*(?:[ \t].*)?)re");
    return RE2::FullMatch(re2::StringPiece(literal.data(), literal.size()), kTag);
}

// A sealed-secrets ciphertext (`encryptedData:` of a SealedSecret): long
// base64 that begins with the encrypted session key's length, "AgA". It is
// made to be committed; only the cluster's key opens it.
constexpr std::size_t kMinSealedValue = 256;
bool is_sealed_ciphertext(std::string_view literal) {
    return literal.size() >= kMinSealedValue && literal.starts_with("AgA") &&
           literal.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
               std::string_view::npos;
}

bool worth_reporting(std::string_view literal) {
    literal = utf8::trim(literal);
    if (literal.size() < 8 || literal.starts_with('$') || literal.starts_with('<')) return false;
    if (names_a_key(literal) || is_yaml_tag(literal) || is_sealed_ciphertext(literal)) return false;
    if (literal.find_first_not_of("*.xX") == std::string_view::npos) return false;
    const std::string lower = text::ascii_lower(literal);
    if (std::find(kWellKnownDefaults.begin(), kWellKnownDefaults.end(), lower) != kWellKnownDefaults.end()) return false;
    for (auto w : kPlaceholderWords)
        if (contains(lower, w)) return false;
    return true;
}

}  // namespace

std::optional<std::string> string_literal_value(std::string_view value) {
    value = utf8::trim(value);
    if (auto inner = quoted_inner(value)) return inner;
    for (auto suffix : kLiteralSuffixes) {
        if (value.ends_with(suffix)) {
            if (auto inner = quoted_inner(value.substr(0, value.size() - suffix.size()))) return inner;
        }
    }
    auto open = value.find('(');
    if (open == std::string_view::npos || !value.ends_with(')')) return std::nullopt;
    std::string callee = text::ascii_lower(utf8::trim(value.substr(0, open)));
    if (callee.empty()) return std::nullopt;
    for (auto w : kLookupCallees)
        if (contains(callee, w)) return std::nullopt;
    if (is_lookup_call(callee)) return std::nullopt;
    for (char c : callee) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '_';
        if (!ok) return std::nullopt;
    }
    return quoted_inner(value.substr(open + 1, value.size() - open - 2));
}

bool has_code_extension(std::string_view path) {
    std::string_view name = file_name_of(path);
    auto dot = name.rfind('.');
    // A leading dot marks a hidden file such as .env, which has no extension. The name ".." needs
    // its own test because its last dot is at position 1, not 0.
    if (name == ".." || dot == std::string_view::npos || dot == 0) return false;
    std::string ext = text::ascii_lower(name.substr(dot + 1));
    for (auto e : kCodeExtensions)
        if (ext == e) return true;
    return false;
}

namespace {

// ---- The forms a secret is written in --------------------------------------

// How far a literal split over lines is followed, and the base64 literals
// decoded: long enough for a key, short enough that a data blob is not.
constexpr std::size_t kMaxJoinedLines = 16;
constexpr std::size_t kMinBase64 = 16;
constexpr std::size_t kMaxBase64 = 4096;
// Decoded text that is this much printable is text, not an image or a blob.
constexpr double kPrintableShare = 0.95;

constexpr std::string_view kConnectionTag = "[CONNECTION_STRING_REDACTED]";

// Whether `raw` holds a URL whose `user:password@` is a credential (the
// user may be empty, as in `redis://:pw@host`), judged as the redactor
// judges one: `redis://cache:6379/0`, `postgres://app@db/app` and
// `postgres://USER:PASSWORD@HOST/DB` carry none.
bool holds_url_password(std::string_view raw) {
    static const RE2 kCredential(
        R"re((?i)\b[a-z][a-z0-9+.\-]*://([^\s"'<>:/@\[\]]*):([^\s"'<>/@\[\]]+)@([^\s"'<>/?#:]+))re");
    re2::StringPiece input(raw.data(), raw.size());
    std::string user, password, host;
    while (RE2::FindAndConsume(&input, kCredential, &user, &password, &host)) {
        if (quillstrip::spare_url_credential(user, password, host)) continue;
        const std::string lower_host = text::ascii_lower(host);
        if (std::find(kLocalHosts.begin(), kLocalHosts.end(), lower_host) != kLocalHosts.end()) continue;
        return true;
    }
    return false;
}

// The first tag of the table in `redacted`, the line `raw` redacted. The
// redactor masks a database URL whole, credentials or none; only one that
// carries a password is a leak.
const SecretTag* first_tag(std::string_view redacted, std::string_view raw) {
    for (const auto& t : kSecretTags) {
        if (!contains(redacted, t.tag)) continue;
        if (t.tag == kConnectionTag && !holds_url_password(raw)) continue;
        return &t;
    }
    return nullptr;
}

GuardFinding tagged_finding(std::string_view path, std::uint64_t line, const SecretTag& tag, std::string_view snippet) {
    return secret_finding(path, line, std::string(tag.description) + " detected in diff",
                          truncate_snippet(utf8::trim(snippet)),
                          "Move credential to an untracked .env or secret manager and rotate if exposed.");
}

GuardFinding assignment_finding(std::string_view path, std::uint64_t line, std::string_view snippet) {
    return secret_finding(path, line, "Hardcoded secret/credential literal assignment detected",
                          truncate_snippet(utf8::trim(snippet)),
                          "Load secret from environment variables or OS keyring instead of hardcoding.");
}

bool has_lookup_marker(std::string_view line) {
    const std::string lower = text::ascii_lower(line);
    return std::any_of(kLookupMarkers.begin(), kLookupMarkers.end(), [&](auto m) { return contains(lower, m); });
}

// A quoted literal of a line: its inner text and where it stands.
struct Literal {
    std::size_t begin = 0;  // the opening quote
    std::size_t end = 0;    // one past the closing quote
    std::string_view inner;
};

// The quoted literals of a line in order; a backslash escapes the next byte.
std::vector<Literal> quoted_literals(std::string_view line) {
    std::vector<Literal> out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char q = line[i];
        if (q != '"' && q != '\'') continue;
        std::size_t j = i + 1;
        while (j < line.size() && line[j] != q) j += line[j] == '\\' ? 2 : 1;
        if (j >= line.size()) break;
        out.push_back({i, j + 1, line.substr(i + 1, j - i - 1)});
        i = j;
    }
    return out;
}

// A span the redactor masked with the generic tag where it stood as a
// quoted literal value (`{"pwd": "…"}`, `"Authorization": "Basic …"`):
// the literal, when it is worth reporting. Masking keeps the quotes, so the
// literals of the two texts pair up in order.
std::optional<std::string> generic_masked_literal(std::string_view raw, std::string_view redacted) {
    const auto before = quoted_literals(raw);
    const auto after = quoted_literals(redacted);
    if (before.size() != after.size()) return std::nullopt;
    for (std::size_t i = 0; i < after.size(); ++i)
        if (after[i].inner == "[REDACTED]" && before[i].inner != "[REDACTED]" && worth_reporting(before[i].inner))
            return std::string(before[i].inner);
    return std::nullopt;
}

// The one line's own finding: the private-key header, a tagged secret, a
// hard-coded assignment, or a quoted literal the redactor masked.
std::optional<GuardFinding> line_finding(std::string_view path, std::uint64_t number, std::string_view raw,
                                         bool test_file, bool code_file) {
    if (utf8::trim(raw).empty()) return std::nullopt;
    if (contains(raw, "-----BEGIN ") && contains(raw, "PRIVATE KEY-----"))
        return secret_finding(path, number, "PEM private key header detected in added line",
                              "[PRIVATE_KEY_HEADER_REDACTED]",
                              "Remove private key material from git and rotate the key immediately.");
    auto redacted = quillstrip::redact_text(raw);
    const std::string_view trimmed = utf8::trim(raw);
    if (redacted.count == 0 || redacted.text == raw) {
        if (test_file || !code_file) return std::nullopt;
        if (auto masked = wrapped_literal_snippet(trimmed); masked && !has_lookup_marker(trimmed))
            return assignment_finding(path, number, *masked);
        return std::nullopt;
    }
    if (const SecretTag* tag = first_tag(redacted.text, raw)) return tagged_finding(path, number, *tag, redacted.text);
    if (test_file || !contains(redacted.text, "[REDACTED]")) return std::nullopt;
    if (!has_lookup_marker(trimmed)) {
        auto literal = assigned_literal(trimmed, code_file);
        if (literal && worth_reporting(*literal)) return assignment_finding(path, number, redacted.text);
    }
    if (generic_masked_literal(raw, redacted.text)) return assignment_finding(path, number, redacted.text);
    return std::nullopt;
}

// `\uXXXX` and `\xXX` escapes of printable ASCII written out, as the
// language reads them inside a literal.
std::string unescaped(std::string_view line) {
    if (line.find('\\') == std::string_view::npos) return std::string(line);
    auto hex = [](std::string_view digits) -> std::optional<unsigned> {
        unsigned v = 0;
        for (char c : digits) {
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    };
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == 'u' || line[i + 1] == 'x')) {
            const std::size_t width = line[i + 1] == 'u' ? 4 : 2;
            if (i + 2 + width <= line.size()) {
                auto v = hex(line.substr(i + 2, width));
                if (v && *v >= 0x20 && *v < 0x7f) {
                    out.push_back(static_cast<char>(*v));
                    i += 1 + width;
                    continue;
                }
            }
        }
        out.push_back(line[i]);
    }
    return out;
}

// Adjacent string literals joined as the language joins them ("ab" "cd" is
// "abcd" in Python and C, "ab" + "cd" nearly everywhere), and a lone
// literal's parentheses dropped, so a value written in pieces meets the
// patterns whole.
std::string joined_literals(std::string_view line) {
    if (line.find_first_of("\"'") == std::string_view::npos) return std::string(line);
    const auto literals = quoted_literals(line);
    std::string out;
    std::size_t copied = 0;
    for (std::size_t k = 0; k + 1 < literals.size(); ++k) {
        const Literal& a = literals[k];
        const Literal& b = literals[k + 1];
        if (line[a.begin] != line[b.begin]) continue;
        // Side by side, or joined with `+` as most languages join strings.
        const std::string_view gap = utf8::trim(line.substr(a.end, b.begin - a.end));
        if (!gap.empty() && gap != "+") continue;
        // The closing quote, the gap and the opening quote go.
        out.append(line.substr(copied, a.end - 1 - copied));
        copied = b.begin + 1;
    }
    out.append(line.substr(copied));
    if (out.find('(') == std::string::npos) return out;
    static const RE2 kWrapped(R"re(([:=][ \t]*)\([ \t]*("[^"]*"|'[^']*')[ \t]*\))re");
    RE2::GlobalReplace(&out, kWrapped, R"(\1\2)");
    return out;
}

// The literals and config values of a line that are base64 text, decoded.
struct Decoded {
    std::string_view encoded;
    std::string text;
};

// Whether `line` holds a run of at least kMinBase64 base64 characters, the
// least a value decoded here needs.
bool has_base64_run(std::string_view line) {
    std::size_t run = 0;
    for (char c : line) {
        const bool b64 = is_name_char(c) || c == '+' || c == '/';
        run = b64 ? run + 1 : 0;
        if (run >= kMinBase64) return true;
    }
    return false;
}

std::vector<Decoded> base64_values(std::string_view line, bool code_file) {
    if (!has_base64_run(line)) return {};
    static const RE2 kQuoted(R"re(["']([A-Za-z0-9+/]+={0,2})["'])re");
    static const RE2 kConfigValue(R"re([:=][ \t]*([A-Za-z0-9+/]+={0,2})[ \t]*$)re");
    std::vector<std::string_view> candidates;
    const re2::StringPiece whole(line.data(), line.size());
    re2::StringPiece input = whole, piece;
    while (RE2::FindAndConsume(&input, kQuoted, &piece)) candidates.emplace_back(piece.data(), piece.size());
    if (!code_file && RE2::PartialMatch(whole, kConfigValue, &piece)) candidates.emplace_back(piece.data(), piece.size());
    std::vector<Decoded> out;
    for (std::string_view c : candidates) {
        if (c.size() < kMinBase64 || c.size() > kMaxBase64) continue;
        auto bytes = login::base64_decode(c, login::Base64Variant::StdPadded);
        if (!bytes || bytes->empty()) continue;
        const auto printable = std::count_if(bytes->begin(), bytes->end(), [](char ch) {
            const auto u = static_cast<unsigned char>(ch);
            return (u >= 0x20 && u < 0x7f) || ch == '\t' || ch == '\n' || ch == '\r';
        });
        if (static_cast<double>(printable) < kPrintableShare * static_cast<double>(bytes->size())) continue;
        out.push_back({c, std::move(*bytes)});
    }
    return out;
}

// Decoded text that is a `user:password` pair worth reporting.
bool is_user_password(std::string_view decoded) {
    static const RE2 kPair(R"re([A-Za-z0-9._@+\-]{1,64}:([^\s:]{8,}))re");
    std::string password;
    const std::string_view pair = utf8::trim(decoded);
    if (!RE2::FullMatch(re2::StringPiece(pair.data(), pair.size()), kPair, &password)) return false;
    return !password.starts_with("//") && worth_reporting(password);
}

// The line with `span` shown as `mask` and the rest redacted.
std::string masked_line(std::string_view line, std::string_view span, std::string_view mask) {
    std::string out(line);
    if (auto at = out.find(span); at != std::string::npos) out.replace(at, span.size(), mask);
    return quillstrip::redacted(out);
}

// A literal fallback beside an environment look-up
// (`os.environ.get("K", "…")`, `getenv("K") or "…"`, `env.X || "…"`): a
// literal like any other where the name or the looked-up key is secret.
std::optional<GuardFinding> lookup_fallback_finding(std::string_view path, std::uint64_t number,
                                                    std::string_view raw) {
    // The key looked up, then the literal used when it is not set: a second
    // argument, or what `or`, `||`, `??` or `unwrap_or` give instead.
    static const std::array<RE2, 3> kFallbacks = {
        RE2(R"re((?i)(?:environ\.get|getenv|env\.get)\s*\(\s*["']([^"'\r\n]*)["']\s*,\s*["']([^"'\r\n]*)["']\s*\))re"),
        RE2(R"re((?i)(?:environ\.get|environ|getenv|env::var|env\.get)\s*[(\[]\s*["']([^"'\r\n]*)["']\s*[)\]]\s*(?:\bor\b|\|\||\?\?|\.unwrap_or\s*\()\s*["']([^"'\r\n]*)["'])re"),
        RE2(R"re((?i)process\.env\.([A-Za-z0-9_]+)\s*(?:\|\||\?\?)\s*["']([^"'\r\n]*)["'])re"),
    };
    // Every form reads the environment: "environ", "getenv", "env::var",
    // "env.get", "process.env".
    if (!contains(text::ascii_lower(raw), "env")) return std::nullopt;
    const re2::StringPiece line(raw.data(), raw.size());
    std::string key, literal;
    bool found = false;
    for (const RE2& form : kFallbacks) {
        if (RE2::PartialMatch(line, form, &key, &literal)) {
            found = true;
            break;
        }
    }
    if (!found || !worth_reporting(literal)) return std::nullopt;
    bool secret = quillstrip::is_secret_name(key);
    if (auto sep = raw.find('='); sep != std::string_view::npos)
        secret = secret || quillstrip::is_secret_name(assigned_name(raw.substr(0, sep)));
    if (!secret) return std::nullopt;
    return assignment_finding(path, number, masked_line(utf8::trim(raw), literal, "[REDACTED]"));
}

// Findings in what the line holds once decoded: escapes written out, base64
// values decoded one level.
// `view` is `raw` as the language reads it (literals joined, escapes written out); a view that
// differs from `raw` has been read already when `view_read`.
std::optional<GuardFinding> decoded_finding(std::string_view path, std::uint64_t number, std::string_view raw,
                                            std::string_view view, bool view_read, bool test_file, bool code_file) {
    if (!view_read && view != raw)
        if (auto f = line_finding(path, number, view, test_file, code_file)) return f;
    for (const auto& d : base64_values(view, code_file)) {
        for (std::string_view decoded_line : detail::split_text_lines(d.text)) {
            const auto redacted = quillstrip::redact_text(decoded_line);
            if (const SecretTag* tag = first_tag(redacted.text, decoded_line))
                return tagged_finding(path, number, *tag, masked_line(utf8::trim(view), d.encoded, tag->tag));
        }
        if (!test_file && is_user_password(d.text))
            return assignment_finding(path, number, masked_line(utf8::trim(view), d.encoded, "[REDACTED]"));
    }
    if (!test_file) return lookup_fallback_finding(path, number, view);
    return std::nullopt;
}

// Lock files are written by tools: their checksums and integrity hashes are
// no secret and may look like anything, but a token or a credential in a
// registry URL is one all the same.
bool names_a_checksum(std::string_view line) {
    static constexpr std::array<std::string_view, 9> kChecksumWords = {
        "integrity", "checksum", "shasum", "h1:", "sha512-", "sha256:", "sha1-", "\"hash\"", "hash ="};
    const std::string lower = text::ascii_lower(line);
    return std::any_of(kChecksumWords.begin(), kChecksumWords.end(), [&](auto w) { return contains(lower, w); });
}

std::optional<GuardFinding> lock_line_finding(std::string_view path, std::uint64_t number, std::string_view line) {
    if (utf8::trim(line).empty() || names_a_checksum(line)) return std::nullopt;
    const auto redacted = quillstrip::redact_text(line);
    if (const SecretTag* tag = first_tag(redacted.text, line)) return tagged_finding(path, number, *tag, redacted.text);
    return std::nullopt;
}

// A key's base64 alphabet; "=" only pads its end.
bool is_key_char(char c) { return is_name_char(c) || c == '/' || c == '+'; }

// The line with every whole-token quote of a published example key written
// as a word the finder takes for a placeholder.
std::string without_published_examples(std::string_view line) {
    std::string out(line);
    if (!contains(line, "EXAMPLE")) return out;
    for (std::string_view example : kPublishedExampleKeys) {
        for (auto at = out.find(example); at != std::string::npos; at = out.find(example, at + 1)) {
            const std::size_t end = at + example.size();
            if ((at > 0 && is_key_char(out[at - 1])) || (end < out.size() && (is_key_char(out[end]) || out[end] == '=')))
                continue;
            out.replace(at, example.size(), "EXAMPLE");
        }
    }
    return out;
}

// A netrc entry over several lines (`machine h` / `login u` / `password p`):
// the password line, when a `machine` or `default` line stands at most
// kNetrcSpan lines above it.
constexpr std::size_t kNetrcSpan = 3;
constexpr std::string_view kNetrcTag = "[NETRC_PASSWORD_REDACTED]";

bool opens_netrc_entry(std::string_view line) {
    const std::string_view t = utf8::trim(line);
    return t.starts_with("machine ") || t.starts_with("machine\t") || t == "default" || t.starts_with("default ");
}

std::optional<GuardFinding> netrc_password_finding(std::string_view path, std::uint64_t number, std::string_view line) {
    const auto words = text::split_whitespace(utf8::trim(line));
    if (words.size() != 2 || words[0] != "password") return std::nullopt;
    const std::string& value = words[1];
    if (value.find_first_of("${<%") == 0 || !worth_reporting(value)) return std::nullopt;
    const auto tag = std::find_if(kSecretTags.begin(), kSecretTags.end(), [](const SecretTag& t) { return t.tag == kNetrcTag; });
    return tagged_finding(path, number, *tag, "password " + std::string(kNetrcTag));
}

}  // namespace

std::vector<GuardFinding> find_secret_findings(std::string_view path, const std::vector<AddedLine>& added_lines) {
    std::vector<GuardFinding> out;
    const std::string name = text::ascii_lower(file_name_of(path));
    const bool lock_file = std::find(kLockFiles.begin(), kLockFiles.end(), name) != kLockFiles.end();
    const bool test_file = is_test_path(path);
    const bool code_file = has_code_extension(path);

    std::optional<std::size_t> netrc_entry;  // the last line that opened a netrc entry
    for (std::size_t i = 0; i < added_lines.size(); ++i) {
        const AddedLine& added = added_lines[i];
        const std::string line = without_published_examples(added.text);
        if (lock_file) {
            if (auto f = lock_line_finding(path, added.line, line)) out.push_back(std::move(*f));
            continue;
        }
        if (opens_netrc_entry(line)) netrc_entry = i;
        if (netrc_entry && i - *netrc_entry <= kNetrcSpan)
            if (auto f = netrc_password_finding(path, added.line, line)) {
                out.push_back(std::move(*f));
                continue;
            }
        // The line as the language reads it first: a literal in pieces found
        // whole is masked whole, where the raw line would show a piece.
        const std::string view = unescaped(joined_literals(line));
        if (view != line)
            if (auto f = line_finding(path, added.line, view, test_file, code_file)) {
                out.push_back(std::move(*f));
                continue;
            }
        if (auto f = line_finding(path, added.line, line, test_file, code_file)) {
            out.push_back(std::move(*f));
            continue;
        }
        if (auto f = decoded_finding(path, added.line, line, view, true, test_file, code_file)) {
            out.push_back(std::move(*f));
            continue;
        }
        // A literal continued on the next lines (`("…"` then `"…")`): the
        // pieces joined, the finding on the first line, the rest consumed.
        std::string joined(line);
        std::size_t last = i;
        while (last + 1 < added_lines.size() && last - i + 1 < kMaxJoinedLines &&
               added_lines[last + 1].line == added_lines[last].line + 1) {
            const std::string_view tail = utf8::trim_end(last == i ? std::string_view(line) : added_lines[last].text);
            const std::string_view head = utf8::trim(added_lines[last + 1].text);
            if (tail.empty() || head.empty() || !(tail.back() == '"' || tail.back() == '\'') || head.front() != tail.back())
                break;
            joined += ' ';
            joined += without_published_examples(head);
            ++last;
        }
        if (last == i) continue;
        if (auto f = decoded_finding(path, added.line, joined, unescaped(joined_literals(joined)), false, test_file,
                                     code_file)) {
            out.push_back(std::move(*f));
            i = last;
        }
    }
    return out;
}

namespace {

// How much of a binary file is read for text, how short a run of
// printable bytes is still text, and how many runs are looked at.
constexpr std::size_t kBinaryScanBytes = 4u << 20;
constexpr std::size_t kMinPrintableRun = 8;
constexpr std::size_t kMaxPrintableRuns = 4096;

// The runs of printable ASCII (tabs included) in `bytes`, at least
// kMinPrintableRun long, from the first kBinaryScanBytes.
std::vector<std::string_view> printable_runs(std::string_view bytes) {
    bytes = bytes.substr(0, std::min(bytes.size(), kBinaryScanBytes));
    std::vector<std::string_view> runs;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size() && runs.size() < kMaxPrintableRuns; ++i) {
        const bool printable = i < bytes.size() && ((static_cast<unsigned char>(bytes[i]) >= 0x20 &&
                                                     static_cast<unsigned char>(bytes[i]) < 0x7f) ||
                                                    bytes[i] == '\t');
        if (printable) continue;
        if (i - start >= kMinPrintableRun) runs.push_back(bytes.substr(start, i - start));
        start = i + 1;
    }
    return runs;
}

// The first kBinaryScanBytes of a git object (":path", "HEAD:path"): a
// large binary file is never held whole.
std::optional<std::string> object_head(const std::filesystem::path& root, const std::string& object_name) {
    auto shown = git::run_git(root, {"cat-file", "blob", "--end-of-options", object_name},
                              git::GitRun{.max_bytes = kBinaryScanBytes});
    if (!shown || shown->exit_code != 0 || shown->timed_out) return std::nullopt;
    return std::move(shown->stdout_text);
}

}  // namespace

namespace detail {

std::vector<GuardFinding> changed_file_secret_findings(const std::filesystem::path& root, const DiffFile& file,
                                                       bool all) {
    const std::string path = forward_slashes(file.path);
    if (!file.binary) return find_secret_findings(path, file.added_lines);
    std::optional<std::string> now;
    if (all) {
        if (auto bytes = fs::read_regular_file_head(root / std::filesystem::path(path), kBinaryScanBytes)) now = *bytes;
    } else {
        now = object_head(root, ":" + path);
    }
    if (!now) return {};
    std::optional<std::string> before;
    if (file.status != 'A') before = object_head(root, "HEAD:" + (file.old_path ? *file.old_path : path));
    std::set<std::string_view> old_runs;
    if (before)
        for (auto run : printable_runs(*before)) old_runs.insert(run);
    std::vector<AddedLine> lines;
    for (auto run : printable_runs(*now))
        if (!old_runs.count(run)) lines.push_back({0, std::string(run)});
    auto findings = find_secret_findings(path, lines);
    for (auto& f : findings) f.line = std::nullopt;  // a binary file has no lines to name
    return findings;
}

}  // namespace detail

namespace {

// Findings named as `<file>:<line> <message> `<snippet>``, in their order.
std::string named_findings(const std::vector<GuardFinding>& found) {
    std::vector<std::string> named;
    for (const auto& f : found)
        named.push_back(fmt::format("{}{} {}{}", f.file, f.line ? fmt::format(":{}", *f.line) : std::string(), f.message,
                                    f.snippet ? fmt::format(" `{}`", *f.snippet) : std::string()));
    return text::join(named, "; ");
}

constexpr std::string_view kMessageName = "commit message";

}  // namespace

std::optional<std::string> message_secret_refusal(std::string_view message) {
    std::vector<AddedLine> lines;
    std::uint64_t number = 0;
    for (std::string_view line : detail::split_text_lines(message)) lines.push_back({++number, std::string(line)});
    const auto found = find_secret_findings(kMessageName, lines);
    if (found.empty()) return std::nullopt;
    return fmt::format("the commit message holds {} secret(s) and nothing was committed (the change is left as it "
                       "was): {}",
                       found.size(), named_findings(found));
}

Result<std::vector<GuardFinding>> staged_secret_findings(const std::filesystem::path& dir,
                                                         const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"diff", "--staged", "--unified=0", "--no-color", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto diff = detail::run_git(dir, std::move(args));
    if (!diff) return fail(std::move(diff.error()).context("Failed to execute `git diff`"));
    if (!diff->ok())
        return fail(ErrorKind::Other, fmt::format("git diff failed: {}", std::string(utf8::trim(utf8::lossy(diff->err)))));
    const std::filesystem::path root = git_repository_root(dir).value_or(dir);
    std::vector<GuardFinding> findings;
    for (const auto& f : parse_diff_files(utf8::lossy(diff->out))) {
        if (f.status == 'D' || f.path.empty()) continue;
        for (auto& s : detail::changed_file_secret_findings(root, f, false)) findings.push_back(std::move(s));
    }
    return findings;
}

std::optional<std::string> staged_secret_refusal(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& paths) {
    auto found = staged_secret_findings(dir, paths);
    if (!found) return "the staged change could not be scanned for secrets (" + found.error().message() + ")";
    if (found->empty()) return std::nullopt;
    return fmt::format("the change adds {} secret(s) and was not committed (it is left on disk): {}", found->size(),
                       named_findings(*found));
}

SavedIndex save_index_entries(const std::filesystem::path& dir, const std::vector<std::string>& paths,
                              const git::GitRun& how) {
    std::vector<std::string> args = {"ls-files", "--stage", "-z", "--full-name", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto listed = git::run_git(dir, std::move(args), how);
    if (!listed || listed->exit_code != 0 || listed->timed_out || listed->truncated) return {};
    return {true, std::move(listed->stdout_text)};
}

Status restore_index_entries(const std::filesystem::path& dir, const std::vector<std::string>& paths,
                             const SavedIndex& saved, git::GitRun how) {
    if (!saved.ok) return fail(ErrorKind::Other, "the index entries before staging are not known");
    auto failed = [](const Result<platform::CaptureResult>& r) {
        return !r || r->exit_code != 0 || r->timed_out;
    };
    auto why = [](const Result<platform::CaptureResult>& r) {
        return r ? git::git_failure_text(*r) : r.error().message();
    };
    std::vector<std::string> drop = {"rm", "-q", "-r", "-f", "--cached", "--ignore-unmatch", "--"};
    drop.insert(drop.end(), paths.begin(), paths.end());
    how.input = std::nullopt;
    if (auto r = git::run_git(dir, std::move(drop), how); failed(r)) return fail(ErrorKind::Other, "git rm --cached: " + why(r));
    if (saved.entries.empty()) return {};
    // Names from `--full-name` are what `--index-info` reads, wherever in the
    // work tree `dir` is.
    how.input = saved.entries;
    if (auto r = git::run_git(dir, {"update-index", "-z", "--index-info"}, how); failed(r))
        return fail(ErrorKind::Other, "git update-index: " + why(r));
    return {};
}

}  // namespace brenwick::guard
