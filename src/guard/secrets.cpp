/*
 * Finds credentials in added diff lines and turns them into critical findings. A PEM private key
 * header is reported at once; otherwise the line goes through quillstrip::redact_text, and what
 * the redactor changed decides the path. A known tag in the redacted text names the finding, a
 * plain mask leads to a second look at the assigned literal, and an unchanged line of non-test
 * source code is tried for a literal wrapped in a call. staged_secret_findings runs the same
 * per-line check over a fresh git diff of the index.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "guard/git_exec.hpp"
#include "guard/scan.hpp"
#include "quillstrip/redact.hpp"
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
constexpr std::array<SecretTag, 17> kSecretTags = {{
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
}};

// Values that read from the environment or that are already masked.
constexpr std::array<std::string_view, 7> kLookupMarkers = {"process.env", "std::env::var", "env::var", "os.environ",
                                                            "os.getenv",   "[redacted]",    "_redacted]"};

// Searched as substrings of the lower-cased literal, so entries must be lower case. One hit drops
// the literal: "my-Example-key-1" contains "example" and is not reported.
constexpr std::array<std::string_view, 17> kPlaceholderWords = {
    "changeme", "change_me",  "placeholder", "example",   "your_",         "replace_me",    "dummy",     "fake_",
    "sample",   "todo",       "redacted",    "test_token", "test_key",     "test_secret",   "test_password",
    "not_a_secret", "localhost"};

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

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// The size test keeps a lone quote character from counting as both the opening and the closing
// quote. An empty pair of quotes yields an empty string, which differs from nullopt, the answer
// for text that is not quoted.
std::optional<std::string> quoted_inner(std::string_view v) {
    v = utf8::trim(v);
    if (v.size() >= 2 && is_quote(v.front()) && v.back() == v.front()) return std::string(v.substr(1, v.size() - 2));
    return std::nullopt;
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

// The literal a secret-named assignment holds, when it is one worth reporting.
std::optional<std::string> assigned_literal(std::string_view trimmed_line, bool code_file) {
    // An equals sign is preferred to a colon so that a type annotation is passed over: const KEY:
    // &str = "v" splits at the equals sign. The colon serves lines such as password: value.
    auto sep = trimmed_line.find('=');
    if (sep == std::string_view::npos) sep = trimmed_line.find(':');
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view value = utf8::trim(trimmed_line.substr(sep + 1));
    while (!value.empty() && (value.back() == ',' || value.back() == ';')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    // A recognised literal is returned in code and configuration files alike, even when it is
    // short or a placeholder; the caller filters it with worth_reporting.
    if (auto lit = string_literal_value(value)) return lit;
    // The value is not a string literal. In source code it is then an expression, such as another
    // variable, and holds no secret text. Elsewhere a bare word may be the secret itself, as in
    // password: hunter2024, unless it looks like a call, a member or path, a variable reference or
    // a placeholder in angle brackets.
    if (code_file || contains(value, "(") || contains(value, ".") || contains(value, "::") || value.starts_with('$') ||
        value.starts_with('<'))
        return std::nullopt;
    while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
    // Quotes were stripped from both ends independently, so a value with a quote on one side still
    // yields its text.
    return std::string(value);
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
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
    // A first equals sign directly followed by another one is a comparison, which stores nothing.
    // Unlike assigned_literal, a colon is not accepted here as the separator.
    auto sep = trimmed_line.find('=');
    if (sep == std::string_view::npos || (sep + 1 < trimmed_line.size() && trimmed_line[sep + 1] == '=')) return {};
    // The redactor gave no hint about this line, so the name on the left must itself look secret.
    if (!quillstrip::is_secret_name(assigned_name(trimmed_line.substr(0, sep)))) return {};
    std::string_view value = utf8::trim(trimmed_line.substr(sep + 1));
    while (!value.empty() && (value.back() == ',' || value.back() == ';')) value.remove_suffix(1);
    if (quoted_inner(value)) return {};  // a plain literal is the redactor's to judge
    auto literal = string_literal_value(value);
    if (!literal || !worth_reporting(*literal)) return {};
    // The literal was copied out of this same line, so find succeeds and replace gets a valid
    // position. For token = Secret::new("…") the call stays readable and its argument becomes
    // [REDACTED].
    std::string masked(trimmed_line);
    masked.replace(masked.find(*literal), literal->size(), "[REDACTED]");
    return masked;
}

// Filters out literals that are unlikely to be real credentials. Both the wrapped and the masked
// path go through it; lines with a known tag or a PEM header do not.
bool worth_reporting(std::string_view literal) {
    literal = utf8::trim(literal);
    // The length is taken after trimming: seven characters are dropped, eight go on. A leading
    // dollar sign marks a variable reference and a leading angle bracket a placeholder to fill in.
    if (literal.size() < 8 || literal.starts_with('$') || literal.starts_with('<')) return false;
    // A literal made up of nothing but these characters, such as xxxxxxxx or ****, is a mask.
    if (literal.find_first_not_of("*.xX") == std::string_view::npos) return false;
    std::string lower = text::ascii_lower(literal);
    for (auto w : kPlaceholderWords)
        if (contains(lower, w)) return false;
    return true;
}

}  // namespace

// Recognises three shapes: a quoted string, a quoted string with one conversion suffix, and a call
// whose sole argument is a quoted string. The text between the quotes is returned as written, with
// escapes left undecoded.
std::optional<std::string> string_literal_value(std::string_view value) {
    value = utf8::trim(value);
    if (auto inner = quoted_inner(value)) return inner;
    for (auto suffix : kLiteralSuffixes) {
        if (value.ends_with(suffix)) {
            if (auto inner = quoted_inner(value.substr(0, value.size() - suffix.size()))) return inner;
        }
    }
    // The callee is what stands before the first parenthesis, and the value must end with the
    // closing one. A call followed by further code is therefore not taken.
    auto open = value.find('(');
    if (open == std::string_view::npos || !value.ends_with(')')) return std::nullopt;
    std::string callee = text::ascii_lower(utf8::trim(value.substr(0, open)));
    if (callee.empty()) return std::nullopt;
    for (auto w : kLookupCallees)
        if (contains(callee, w)) return std::nullopt;
    // The callee must be a plain dotted or scoped name. String::from passes once lower-cased,
    // while a space, a quote or an operator shows a larger expression and ends the attempt.
    for (char c : callee) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '_';
        if (!ok) return std::nullopt;
    }
    // Takes what lies between the first and the last parenthesis. For f("abc") the size is 8 and
    // open is 1, so 5 characters from position 2 give the quoted abc. A nested call as argument is
    // not quoted and yields nullopt.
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

// Yields at most one finding per added line, in the order of added_lines. Test files are still
// checked for PEM headers and for the tags in kSecretTags, but not for plain literal assignments,
// where made-up values are common.
std::vector<GuardFinding> find_secret_findings(std::string_view path, const std::vector<AddedLine>& added_lines) {
    std::vector<GuardFinding> out;
    std::string name = text::ascii_lower(file_name_of(path));
    // Lock files are skipped whole, before a line is looked at.
    for (auto lock : kLockFiles)
        if (name == lock) return out;
    const bool test_file = is_test_path(path);
    const bool code_file = has_code_extension(path);

    for (const auto& added : added_lines) {
        const std::string& raw = added.text;
        if (utf8::trim(raw).empty()) continue;
        // Tested before the redactor runs, and reported with a fixed snippet, so no part of the
        // line reaches the report.
        if (contains(raw, "-----BEGIN ") && contains(raw, "PRIVATE KEY-----")) {
            out.push_back(secret_finding(path, added.line, "PEM private key header detected in added line",
                                         "[PRIVATE_KEY_HEADER_REDACTED]",
                                         "Remove private key material from git and rotate the key immediately."));
            continue;
        }
        auto redacted = quillstrip::redact_text(raw);
        // The redactor left the line as it was. The one case still of interest is a secret-named
        // variable in production source code whose literal is wrapped in a call.
        if (redacted.count == 0 || redacted.text == raw) {
            if (test_file || !code_file) continue;
            std::string_view trimmed = utf8::trim(raw);
            std::string lower = text::ascii_lower(trimmed);
            // A line that reads the environment or already holds a mask is dropped. The markers
            // are lower case, hence the lower-cased copy.
            if (std::any_of(kLookupMarkers.begin(), kLookupMarkers.end(), [&](auto m) { return contains(lower, m); }))
                continue;
            if (auto masked = wrapped_literal_snippet(trimmed))
                out.push_back(secret_finding(
                    path, added.line, "Hardcoded secret/credential literal assignment detected",
                    truncate_snippet(*masked),
                    "Load secret from environment variables or OS keyring instead of hardcoding."));
            continue;
        }

        const SecretTag* tag = nullptr;
        // The table order decides when a line holds several secrets: the finding is named after
        // the first tag in the table, not the first one in the line.
        for (const auto& t : kSecretTags) {
            if (contains(redacted.text, t.tag)) {
                tag = &t;
                break;
            }
        }
        // Cut from the redacted text, so masking comes before shortening and the raw value does
        // not enter the snippet.
        std::string snippet = truncate_snippet(utf8::trim(redacted.text));
        if (tag) {
            out.push_back(secret_finding(path, added.line, std::string(tag->description) + " detected in diff",
                                         std::move(snippet),
                                         "Move credential to an untracked .env or secret manager and rotate if exposed."));
            continue;
        }
        // From here on only the generic mask is left, which does not say what kind of value was
        // hidden.
        if (test_file || !contains(redacted.text, "[REDACTED]")) continue;
        std::string_view trimmed = utf8::trim(raw);
        std::string lower = text::ascii_lower(trimmed);
        bool lookup = false;
        for (auto m : kLookupMarkers) lookup = lookup || contains(lower, m);
        if (lookup) continue;
        // Reads the raw line, because the redacted one no longer has the value that
        // worth_reporting must judge.
        auto literal = assigned_literal(trimmed, code_file);
        if (!literal || !worth_reporting(*literal)) continue;
        out.push_back(secret_finding(path, added.line, "Hardcoded secret/credential literal assignment detected",
                                     std::move(snippet),
                                     "Load secret from environment variables or OS keyring instead of hardcoding."));
    }
    return out;
}

// Checks the index again, limited to the given paths. With paths empty git gets no path limit, so
// the whole staged change is read.
Result<std::vector<GuardFinding>> staged_secret_findings(const std::filesystem::path& dir,
                                                         const std::vector<std::string>& paths) {
    // Zero context lines keep the output to the changed lines. The closing double dash makes git
    // read what follows as paths, even a name that begins with a dash.
    std::vector<std::string> args = {"diff", "--staged", "--unified=0", "--no-color", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto diff = detail::run_git(dir, std::move(args));
    // Two failures are kept apart: git could not be run, which passes on the underlying error, and
    // git ran but reported failure, which gives its trimmed error output.
    if (!diff) return fail(std::move(diff.error()).context("Failed to execute `git diff`"));
    if (!diff->ok())
        return fail(ErrorKind::Other, fmt::format("git diff failed: {}", std::string(utf8::trim(utf8::lossy(diff->err)))));
    std::vector<GuardFinding> findings;
    for (const auto& f : parse_diff_files(utf8::lossy(diff->out))) {
        // A deleted file adds no lines, and without a path a finding could not be placed.
        if (f.status == 'D' || f.path.empty()) continue;
        for (auto& s : find_secret_findings(detail::forward_slashes(f.path), f.added_lines)) findings.push_back(std::move(s));
    }
    return findings;
}

}  // namespace brenwick::guard
