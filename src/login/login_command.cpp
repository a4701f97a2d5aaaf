/*
 * Signs the user in and out from the terminal and hands back the access token. Sign-in splits on
 * whether standard input is a terminal: without one the credential text is read at once, with one
 * a poller thread or the user supplies it through the login screen. Both branches pass that text
 * through the exchange, then save it before the success card is printed. A stop by the user
 * arrives as a Cancelled error or an empty screen result, and `embedded` then decides between
 * returning and ending the process.
 */
#include "login/login_command.hpp"

#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "http/client.hpp"
#include "login/credential_store.hpp"
#include "login/device_flow.hpp"
#include "login/login_messages.hpp"
#include "login/login_screen.hpp"
#include "login/term_input.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/env.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::login {
namespace {

constexpr int kAttempts = 3;
// 128 plus 2, the number of SIGINT: what shells report for a program ended by Ctrl+C.
constexpr int kExitCancelled = 130;
constexpr std::string_view kScreenMethod = "Google Auth / Browser Device Flow";

const tui::Style kGreyTag = tui::bold(tui::palette::kMutedText);
const tui::Style kWhiteTag = tui::bold(tui::palette::kBrightWhite);

// Texts here carry gateway replies and error messages: escape sequences in
// them are neutralised, only our own complete colour pieces survive.
void say(std::string_view mark, const tui::Style& style, std::string_view text) {
    tui::write_stdout_line(fmt::format("  {} {}", tui::paint(mark, style), text::terminal_safe_styled(text)));
}
void say_err(std::string_view mark, const tui::Style& style, std::string_view text) {
    tui::write_stderr_line(fmt::format("  {} {}", tui::paint(mark, style), text::terminal_safe_styled(text)));
}

// The question has no line end, so it is flushed by hand; otherwise it could sit in the buffer
// while the read already waits.
void ask(std::string_view question) {
    tui::write_stdout(question);
    flush_stdout();
}

// Does not return, so callers need no return of their own after it. The flush gets the line out
// before the process ends.
[[noreturn]] void exit_cancelled() {
    say("[CANCELLED]", kGreyTag, "Authentication cancelled by user.");
    flush_stdout();
    platform::exit_process(kExitCancelled);
}

// The save must come first: the card reads the login back from the store. A failed save returns
// its error and prints no card.
Result<LoginOutcome> store_and_greet(const std::string& credential, std::string_view method) {
    BW_TRY(save_credential(credential));
    print_login_success_card(method);
    return LoginOutcome{true, access_token_from_credential(credential)};
}

// Blocks until the writer closes its end. A read error ends the loop just like end of input,
// keeping what came before it.
std::string read_all_stdin() {
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    return text;
}

// The environment variable wins; standard input is then left unread.
Result<LoginOutcome> non_interactive_login(std::string_view gateway, bool embedded) {
    std::string input;
    std::string_view method;
    if (auto token = env::get_nonblank("BRENWICK_TOKEN")) {
        input = *token;
        method = "BRENWICK_TOKEN Environment Variable";
    } else {
        std::string piped = read_all_stdin();
        // Input that is not valid UTF-8 is treated as no input and ends in the error below.
        if (!utf8::is_valid(piped)) piped.clear();
        input = std::string(utf8::trim(piped));
        method = "Piped Stdin Token Stream";
    }
    if (input.empty())
        return fail("Non-interactive login requires BRENWICK_TOKEN environment variable or piped token stream.");
    auto credential = exchange_authorization_code(gateway, input, platform::CtrlC::token());
    if (!credential && credential.error().is(ErrorKind::Cancelled)) {
        if (embedded) return LoginOutcome{};
        exit_cancelled();
    }
    if (!credential) {
        print_login_failure(credential.error());
        return fail(std::move(credential.error()));
    }
    return store_and_greet(*credential, method);
}

}  // namespace

// The line end is consumed but not kept. A last line without one still counts as an answer.
std::string read_answer_line() {
    std::string line;
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return utf8::to_lower(utf8::trim(line));
}

// Anything else means no, an empty answer included, so a bare Enter picks the "N" of the prompts.
bool is_yes(std::string_view answer) {
    std::string a = utf8::to_lower(utf8::trim(answer));
    return a == "y" || a == "yes";
}

Result<LoginOutcome> run_login_command(std::string_view gateway, bool embedded) {
    if (!platform::stdin_is_tty()) return non_interactive_login(gateway, embedded);

    // Only a session with more than 180 seconds left is offered for keeping. One with 100 seconds
    // left goes straight to a new sign-in without a question.
    if (auto stored = load_auth_tokens(); stored && stored->expires_at > system_unix_now() + kRenewalMarginSeconds) {
        say("[INFO]", kGreyTag,
            fmt::format("Active {} session is already authenticated on this device ({}).",
                        tui::paint(utf8::to_upper(stored->plan.value_or("core")), kWhiteTag),
                        mask_token(stored->access_token)));
        ask("  Do you want to re-authenticate anyway? [y/N]: ");
        if (!is_yes(read_answer_line())) {
            say("✔", kWhiteTag, "Keeping existing authenticated session.");
            return LoginOutcome{true, stored->access_token};
        }
    }

    say("[AUTH]", kWhiteTag, fmt::format("Initiating device authentication with {}...", gateway));
    const http::HttpClient client;
    std::optional<DeviceStartResponse> device;
    auto started = start_device_authorization(client, gateway, platform::CtrlC::token());
    if (started) {
        device = std::move(*started);
    } else if (started.error().is(ErrorKind::Cancelled)) {
        if (embedded) return LoginOutcome{};
        exit_cancelled();
    } else {
        const std::string& why = started.error().message();
        // A rate limit ends the sign-in here. After other failures `device` stays empty: no poller
        // starts, and the screen still takes a pasted token.
        if (names_rate_limit_status(why)) {
            print_login_failure(started.error());
            return fail(std::move(started.error()));
        }
        say_err("▲", kWhiteTag, fmt::format("Gateway unreachable for device code generation ({}).", why));
        say_err("[FALLBACK]", kGreyTag,
                "Falling back to Manual Token Paste Mode (you can paste an existing JWT token directly).");
    }

    const std::string base(trim_trailing_slashes(gateway));
    std::optional<std::string> user_code;
    std::string url = base + "/activate";
    if (device) {
        user_code = device->user_code;
        url += "?code=" + device->user_code;
    }

    std::optional<std::string> last_failure;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Each attempt gets its own channel, so texts left over from the previous poller cannot
        // reach the new screen. The device code is the same in all attempts.
        StatusChannel channel = make_status_channel();
        // Queued before the poller starts, so that the new screen learns first why the last
        // attempt failed.
        if (last_failure) channel.sender.send(std::string(kStatusErrPrefix) + *last_failure);
        std::optional<std::jthread> poller;
        if (device) {
            // The thread works on copies of the sender, gateway and code. An interval of 0 in the
            // reply is raised to 1 second.
            poller.emplace([sender = channel.sender, g = std::string(gateway), code = device->device_code,
                            interval = std::max<uint64_t>(device->interval, 1)](std::stop_token stop) {
                poll_device_token(sender, g, code, interval, stop);
            });
        }
        auto screen = run_login_screen(url, user_code, &channel.receiver);
        // The poller of this attempt ends with its screen (jthread: stop, join).
        poller.reset();
        if (!screen) return fail(std::move(screen.error()));
        // The outer Result carries a terminal failure; an empty optional inside it means the user
        // cancelled.
        if (!*screen) {
            if (embedded) return LoginOutcome{};
            exit_cancelled();
        }
        // The screen's text is either the poller's approval or a manual paste; both take the same
        // way through the exchange.
        auto credential = exchange_authorization_code(gateway, **screen, platform::CtrlC::token());
        if (credential) return store_and_greet(*credential, kScreenMethod);
        print_login_failure(credential.error());
        if (attempt == kAttempts) return fail(std::move(credential.error()));
        last_failure = fmt::format(
            "[ERROR] Invalid or unapproved code (attempt {}/{}). Approve in browser or re-enter code.", attempt,
            kAttempts);
    }
    return fail("Authentication could not be completed.");
}

bool run_logout_command(std::string_view gateway, bool all, bool yes) {
    if (!load_access_token()) {
        say("[INFO]", kGreyTag, "No active session found on this device. You are already logged out.");
        return false;
    }
    // With `yes` or piped input nobody is asked, and a failed revocation is then not mentioned
    // below either.
    const bool confirm = !yes && platform::stdin_is_tty();
    if (confirm) {
        ask(all ? "  Are you sure you want to revoke ALL devices and log out? [y/N]: "
                : "  Are you sure you want to log out from this device? [y/N]: ");
        if (!is_yes(read_answer_line())) {
            say("[INFO]", tui::fg(tui::palette::kMutedText), "Logout cancelled. Your session remains active.");
            return false;
        }
    }
    auto revoked = revoke_session(gateway, all);
    if (confirm && !revoked)
        say("✔", kWhiteTag, "Signed out locally. Server notice: " + revoked.error().message());
    else
        say("✔", kWhiteTag, "Signed out.");
    return true;
}

}  // namespace brenwick::login
