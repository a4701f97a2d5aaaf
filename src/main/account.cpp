/*
 * Routes the account commands to the code that runs them and turns the outcome into exit status 0
 * or an error. Subcommands and typed lines reach the same route functions, and a prompt gets there
 * through run_account_line once its text has qualified. An empty optional means the input was no
 * account command and nothing was run, which differs from a filled one holding an error.
 */
#include "main/account.hpp"

#include <chrono>

#include "cli/defaults.hpp"
#include "http/client.hpp"
#include "login/login_command.hpp"
#include "login/login_messages.hpp"
#include "session/commands.hpp"
#include "setup/wizard.hpp"

namespace brenwick {
namespace {

std::string gateway_url(const Cli& s) { return s.cf_url ? *s.cf_url : std::string(kDefaultGatewayUrl); }

Result<int> setup_route(RunContext& ctx) {
    http::ClientOptions options;
    options.total_timeout = std::chrono::seconds(60);
    const http::HttpClient client(options);
    auto done = setup::run_setup_wizard(ctx.settings, client);
    if (!done) return fail(std::move(done.error()));
    return 0;
}

Result<int> login_route(std::string_view gateway) {
    // A cancelled sign-in ends the process with 130 inside the command.
    auto done = login::run_login_command(gateway, false);
    if (!done) return fail(std::move(done.error()));
    return 0;
}

Result<int> logout_route(const Cli& s, bool all, bool yes) {
    login::run_logout_command(gateway_url(s), all, yes);
    return 0;
}

Result<int> whoami_route() {
    login::print_identity_card();
    return 0;
}

}  // namespace

std::optional<Result<int>> run_account_subcommand(RunContext& ctx, const CliCommand& command) {
    if (std::holds_alternative<cmd::Setup>(command)) return setup_route(ctx);
    // An empty gateway argument counts as none given. The string built for the fallback lives
    // until login_route returns, so the view it receives stays valid.
    if (const auto* l = std::get_if<cmd::Login>(&command))
        return login_route(l->gateway && !l->gateway->empty() ? *l->gateway : gateway_url(ctx.settings));
    if (const auto* l = std::get_if<cmd::Logout>(&command)) return logout_route(ctx.settings, l->all, l->yes);
    if (std::holds_alternative<cmd::Whoami>(command)) return whoami_route();
    return std::nullopt;
}

std::optional<Result<int>> run_account_line(RunContext& ctx, std::string_view line) {
    // Only the first word decides here: "/login now" signs in, while the same text as a prompt is
    // turned away by run_account_prompt.
    const std::string_view word = session::first_word(line);
    if (word == "/setup") return setup_route(ctx);
    if (word == "/login") return login_route(gateway_url(ctx.settings));
    if (word == "/logout") {
        // Flags are looked for in the whole line, so their order is free: "/logout -y --all" sets
        // both yes and all.
        const bool yes = line.find("-y") != std::string_view::npos || line.find("--yes") != std::string_view::npos;
        return logout_route(ctx.settings, line.find("--all") != std::string_view::npos, yes);
    }
    if (word == "/whoami") return whoami_route();
    return std::nullopt;
}

std::optional<Result<int>> run_account_prompt(RunContext& ctx) {
    if (!ctx.settings.prompt) return std::nullopt;
    // The space in "/logout " lets "/logout --all" through but leaves a longer word such as
    // "/logouts" to the model.
    const std::string& p = *ctx.settings.prompt;
    // As the prompt they are named exactly (/logout with its flags); any
    // other text is a question for the model.
    if (p == "/setup" || p == "/login" || p == "/whoami" || p == "/logout" || p.starts_with("/logout "))
        return run_account_line(ctx, p);
    return std::nullopt;
}

}  // namespace brenwick
