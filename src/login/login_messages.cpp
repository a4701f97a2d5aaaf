/*
 * Turns login results into terminal output. A failure is matched by its message text against an
 * ordered word table, which yields the tag, message and hint to print. The two cards instead read
 * the login back from the credential store, so they show what is in force rather than what a
 * caller passed in. Both work out the remaining lifetime from an injectable clock and find the
 * storage place by probing the credentials file and the keyring.
 */
#include "login/login_messages.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "login/credential_store.hpp"
#include "tui/box_helper.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::login {
namespace {

// One hit among `words` is enough to select `cls`.
struct ClassRow {
    std::initializer_list<std::string_view> words;
    LoginFailureClass cls;
};

// Row order decides when a message fits several rows: "invalid_grant: code expired" is reported as
// expired, because that row stands before the invalid code row. Put a new row with broad words
// after the more specific ones.
const ClassRow kClasses[] = {
    {{"rate_limit_exceeded", "429", "Too many", "cooldown"},
     {"[RATE LIMIT]", "Too many login attempts detected from this device or network.",
      "Wait for the cooldown window to expire before retrying. Re-authenticating does not reset your free tier "
      "quota."}},
    {{"access_denied", "[DENIED]"},
     {"[AUTH DENIED]", "Device authorization was rejected in the browser.",
      "Run 'brenwick login' again and click 'Approve Terminal Session'."}},
    {{"expired_token", "[EXPIRED]", "expired"},
     {"[AUTH EXPIRED]", "The device verification code has expired (10-minute window).",
      "Run 'brenwick login' to generate a fresh verification code."}},
    {{"invalid_grant", "not found", "consumed"},
     {"[INVALID CODE]", "The verification code is invalid, unapproved, or already used.",
      "Verify the 8-character code (e.g. WDJB-MJHT) and approve it in your browser first."}},
    {{"Failed to connect", "Failed to reach", "unreachable"},
     {"[GATEWAY OFFLINE]", "Could not reach the Brenwick authentication gateway.",
      "Check your internet connection, paste an existing JWT token, or run 'brenwick setup' / '--backend ollama'."}},
};

// Used when no row matches, so that a failure report has a hint in every case.
const LoginFailureClass kOtherFailure{
    "[AUTH ERROR]", "Authentication could not be completed.",
    "Verify your verification code or try signing in via Google, GitHub, or Email OTP on /activate."};

// The storage row when neither the keyring nor the file holds the login:
// the token shown came from the environment and is saved nowhere, so the
// row must not claim the keyring (which a machine without a session bus or
// a keyring service never reaches).
constexpr std::string_view kNotSaved = "Not saved (environment token)";

const tui::Style kBrightBold = tui::bold(tui::palette::kBrightWhite);
const tui::Style kBright = tui::fg(tui::palette::kBrightWhite);

// A login without a plan is shown as "CORE".
std::string plan_name(const AuthTokens& t) { return utf8::to_upper(t.plan.value_or("core")); }

// The comparison guards the unsigned subtraction: with expiry 100 and now 160 the result is 0, not
// a huge wrapped number.
uint64_t remaining_seconds(const AuthTokens& t, uint64_t now) { return t.expires_at > now ? t.expires_at - now : 0; }

// No path counts as absent. The error_code overload keeps a failed lookup from throwing; it reads
// as absent too.
bool file_present(const std::optional<std::filesystem::path>& p) {
    std::error_code ec;
    return p && std::filesystem::exists(*p, ec);
}

// Whether the keyring's entry holds the very credential the card shows (and
// not, say, an older login while BRENWICK_TOKEN overrides it).
bool keyring_holds_shown_login() {
    auto shown = load_credential_text();
    if (!shown) return false;
    auto entry = open_keyring_entry();
    if (!entry) return false;
    auto secret = entry->read();
    // Compares the whole credential text, not just the access token. The keyring's text is trimmed
    // first, so a trailing line end does not make it differ.
    return secret && utf8::trim(*secret) == *shown;
}

std::string dim_label(std::string_view label) { return tui::paint(label, tui::dimmed()); }


// Whether `word` occurs in `text`. A word of digits (a status code) counts
// only as a whole number: the port of a URL or a byte count in the same
// message ("127.0.0.1:41429", "4290 bytes") is no status.
bool mentions(std::string_view text, std::string_view word) {
    const bool number = !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // A rejected hit does not end the search. In "port 4290, status 429" the first hit is followed
    // by a digit and skipped; the second stands alone and counts.
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        if (!number) return true;
        const size_t end = at + word.size();
        // Both neighbours must be something other than a digit, or the edge of the text: "(429)"
        // passes, "1429" does not.
        if ((at == 0 || !digit(text[at - 1])) && (end == text.size() || !digit(text[end]))) return true;
    }
    return false;
}

}  // namespace

// The reference points into static data and stays valid after `text` is gone.
const LoginFailureClass& classify_login_failure(std::string_view text) {
    for (const auto& row : kClasses)
        for (auto word : row.words)
            if (mentions(text, word)) return row.cls;
    return kOtherFailure;
}

// Narrower than the rate limit row above: "Too many" or "cooldown" alone selects that row's
// wording but is not enough here. The sign-in uses this answer to stop instead of falling back to
// a manual paste.
bool names_rate_limit_status(std::string_view text) {
    return mentions(text, "429") || mentions(text, "rate_limit_exceeded");
}

// The class is found from the same text that is shown in brackets, so the user sees both the
// advice and its cause.
void print_login_failure(const Error& error) {
    const std::string& text = error.message();
    const LoginFailureClass& c = classify_login_failure(text);
    tui::write_stderr_line(fmt::format("  {} {} ({})", tui::paint(c.tag, tui::bold(tui::palette::kAlertRed)),
                                       tui::paint(c.message, kBright), tui::paint(text, tui::dimmed())));
    tui::write_stderr_line(
        fmt::format("  {} {}", tui::paint("[HINT]", tui::bold(tui::palette::kMutedText)), c.hint));
}

void print_identity_card(const UnixClock& clock) {
    auto tokens = load_auth_tokens();
    if (!tokens) {
        tui::write_stdout_line(fmt::format("  {} Not authenticated. Run 'brenwick login' to authenticate.",
                                           tui::paint("[ANONYMOUS]", tui::fg(tui::palette::kMutedText))));
        return;
    }
    // An empty clock function selects the system time; tests can pass a fixed one.
    const uint64_t now = clock ? clock() : system_unix_now();
    const size_t width = tui::card_width();
    tui::write_stdout_line("");
    tui::print_card_title(width, "AUTH: Brenwick Identity");
    tui::print_card_field(width, dim_label("Status:"), tui::paint("Authenticated", kBrightBold));
    if (tokens->email) tui::print_card_field(width, dim_label("Account:"), tui::paint(*tokens->email, kBrightBold));
    tui::print_card_field(width, dim_label("Tier / Plan:"), tui::paint(plan_name(*tokens), kBrightBold));
    tui::print_card_field(width, dim_label("Active Token:"), mask_token(tokens->access_token));
    // The largest value stands for a login without a known end, so the row is left out. With 750
    // seconds left it reads "in 750s (~12m)"; minutes are rounded down.
    if (tokens->expires_at != UINT64_MAX) {
        const uint64_t left = remaining_seconds(*tokens, now);
        tui::print_card_field(width, dim_label("Token Expiry:"), fmt::format("in {}s (~{}m)", left, left / 60));
    }
    // The file is looked at first and the keyring is opened only when the file is absent. Without
    // a credentials path the whole row is left out.
    if (auto path = credentials_file_path()) {
        std::string_view storage = kNotSaved;
        if (file_present(path))
            storage = "Present (0600)";
        else if (keyring_holds_shown_login())
            storage = "Keyring Only";
        tui::print_card_field(width, dim_label("Storage:"), storage);
    }
    tui::print_card_rule(width);
    tui::write_stdout_line("");
}

// Call this after the credential was saved, as it loads the tokens itself. `method` is only
// displayed.
void print_login_success_card(std::string_view method, const UnixClock& clock) {
    auto tokens = load_auth_tokens();
    if (!tokens) {
        tui::write_stdout_line(fmt::format("  {} Successfully authenticated ({}). Token securely saved.",
                                           tui::paint("[SUCCESS]", kBrightBold), method));
        return;
    }
    const uint64_t now = clock ? clock() : system_unix_now();
    std::string expiry = "Active session";
    if (tokens->expires_at != UINT64_MAX) {
        const uint64_t left = remaining_seconds(*tokens, now);
        expiry = fmt::format("in {}s (~{}m, auto-refresh enabled)", left, left / 60);
    }
    auto path = credentials_file_path();
    // Both places are probed, since the row can name the two together. `in_file` implies that
    // `path` has a value, which the dereferences below rely on.
    const bool in_file = file_present(path);
    const bool in_keyring = keyring_holds_shown_login();
    std::string storage(kNotSaved);
    if (in_keyring && in_file)
        storage = fmt::format("OS Keyring + {} (0600)", path->string());
    else if (in_keyring)
        storage = "OS Keyring";
    else if (in_file)
        storage = fmt::format("{} (0600)", path->string());
    const size_t width = tui::card_width();
    tui::write_stdout_line("");
    tui::print_card_title(width, "AUTH: Authentication Succeeded");
    if (tokens->email) tui::print_card_field(width, dim_label("Account:"), tui::paint(*tokens->email, kBrightBold));
    tui::print_card_field(width, dim_label("Method:"), tui::paint(method, kBright));
    tui::print_card_field(width, dim_label("Tier / Plan:"), tui::paint(plan_name(*tokens), kBrightBold));
    tui::print_card_field(width, dim_label("Active Token:"),
                          tui::paint(mask_token(tokens->access_token), tui::fg(tui::palette::kWhite)));
    tui::print_card_field(width, dim_label("Token Expiry:"), expiry);
    tui::print_card_field(width, dim_label("Storage:"), tui::paint(storage, tui::dimmed()));
    tui::print_card_rule(width);
    tui::write_stdout_line("");
}

}  // namespace brenwick::login
