/*
 * Builds and prints what the user sees when a session opens: a full banner with a dashboard, or a
 * compact banner for small terminals. The build functions turn settings, saved sign-in and git
 * state into lines for a given width, while the print functions measure the terminal and write
 * those lines out. Layout is worked out in columns, with lower bounds that keep the unsigned
 * subtractions from wrapping. Missing data such as a branch or a sign-in becomes a fallback text,
 * so the greeting still appears.
 */
#include "hud/banners.hpp"

#include <fmt/format.h>

#include "config/autonomy.hpp"
#include "config/model_view.hpp"
#include "git/run.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "prompt_engine/agents.hpp"
#include "tui/box_helper.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/version.hpp"

namespace brenwick::hud {
namespace {

// Applies to each git command separately. The full greeting runs up to two, one for the branch and
// one for the status, so a slow repository can delay it by about twice this.
constexpr auto kGitTimeout = std::chrono::seconds(3);
constexpr std::string_view kCloud = "cloudflare";

// The backends that share the single `openai_key` setting; sign_in_summary reports on that key for
// all four.
bool is_byok(std::string_view backend) {
    return backend == "openai" || backend == "gemini" || backend == "deepseek" || backend == "openrouter";
}

bool nonblank(const std::optional<std::string>& s) { return s && !utf8::trim(*s).empty(); }

// Read-only git plumbing: nothing in the repository's configuration may run.
std::optional<std::string> run_git(const std::filesystem::path& dir, std::vector<std::string> args) {
    return git::git_stdout(dir, std::move(args),
                           {.deadline = platform::deadline_after(kGitTimeout), .max_bytes = 16u << 20});
}

// Steps over whole characters from the front, so the cut never splits a multi-byte sequence. For
// "abcdef" and 4, the total is 6, two are skipped and "cdef" is left; a text of n characters or
// fewer comes back whole.
std::string tail_chars(std::string_view s, size_t n) {
    const size_t total = utf8::char_count(s);
    size_t skip = total > n ? total - n : 0, pos = 0;
    while (skip-- > 0) utf8::decode(s, pos);
    return std::string(s.substr(pos));
}

// Carries its own leading space so callers can append it directly; without a branch it adds
// nothing.
std::string branch_suffix(const std::filesystem::path& ws) {
    const auto b = git_current_branch(ws);
    return b ? fmt::format(" ({})", *b) : std::string();
}

std::optional<std::filesystem::path> home_dir() {
    auto p = platform::profile_dir();
    if (!p) return std::nullopt;
    return *p;
}

// The part of `path` below `home`, when whole components match.
std::optional<std::filesystem::path> below_home(const std::filesystem::path& path, const std::filesystem::path& home) {
    // Compares component by component, not as text, so home /home/u does not match /home/u2. With
    // that home, /home/u/src/app gives src/app, and the home itself gives an empty path, which is
    // distinct from no match.
    auto p = path.begin(), h = home.begin();
    for (; h != home.end(); ++h, ++p) {
        if (h->empty() && std::next(h) == home.end()) break;  // a trailing separator
        if (p == path.end() || *p != *h) return std::nullopt;
    }
    std::filesystem::path rest;
    // Empty components come from a trailing separator; skipping them lets "/home/u/" still count
    // as the home itself.
    for (; p != path.end(); ++p)
        if (!p->empty()) rest /= *p;
    return rest;
}

// Cut to `max` columns; without colour the cut's closing reset is left off, so
// plain output holds no escape sequence at all.
std::string cut_line(std::string_view line, size_t max, BannerColours colours) {
    std::string out = tui::truncate_to_width(line, max);
    if (colours.no_colour && out.ends_with(tui::kSgrReset)) out.resize(out.size() - tui::kSgrReset.size());
    return out;
}

// A mode that does not parse is shown as "supervised".
std::string model_and_mode_text(const Cli& settings) {
    const auto mode = parse_autonomy_mode(settings.mode);
    return mode ? autonomy_mode_text(*mode) : "supervised";
}

// Joins everything first so the block goes out in one write.
void print_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    tui::write_stdout(out);
}

}  // namespace

// Git prints nothing here on a detached HEAD, so empty output is treated like a failed command: no
// branch.
std::optional<std::string> git_current_branch(const std::filesystem::path& dir) {
    auto out = run_git(dir, {"branch", "--show-current"});
    if (!out) return std::nullopt;
    const auto name = utf8::trim(*out);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

// Porcelain output has one line per changed or untracked path, so counting non-blank lines counts
// paths: three lines give "git: 3 changed". A failed command gives "git: none", which differs from
// a clean tree.
std::string git_change_text(const std::filesystem::path& dir) {
    auto out = run_git(dir, {"status", "--porcelain"});
    if (!out) return "git: none";
    size_t changed = 0;
    for (auto line : text::split_lines(*out))
        if (!utf8::trim(line).empty()) ++changed;
    return changed == 0 ? "git: clean" : fmt::format("git: {} changed", changed);
}

// Lengths are in characters after trimming. "abcdefghijkl" becomes "abcd...ijkl". With eight or
// fewer nothing is revealed: six characters give six bullets, and an empty token still gives four.
std::string mask_token(std::string_view token) {
    const auto t = utf8::trim(token);
    const size_t n = utf8::char_count(t);
    if (n > 8) return std::string(utf8::take_chars(t, 4)) + "..." + tail_chars(t, 4);
    std::string out;
    for (size_t i = 0; i < std::max<size_t>(n, 4); ++i) out += "•";
    return out;
}

// The order decides what is shown. The local and own-key backends return before saved tokens are
// looked at, so a leftover sign-in is not reported for them. For other backends a saved sign-in
// wins over a gateway key, and a missing plan reads as "CORE".
std::string sign_in_summary(const Cli& settings, const std::optional<AuthTokens>& tokens) {
    if (settings.backend == "ollama") return settings.ollama_host;
    if (is_byok(settings.backend)) return nonblank(settings.openai_key) ? "API Key configured" : "API Key missing (/setup)";
    if (tokens) {
        const std::string plan = utf8::to_upper(tokens->plan.value_or("core"));
        if (tokens->email) return fmt::format("{} ({})", *tokens->email, plan);
        return fmt::format("Signed in · {} Tier", plan);
    }
    if (nonblank(settings.cf_key)) return "API Key configured (Gateway)";
    return "Not signed in (/setup or /login)";
}

// The home directory itself becomes "~" and a path below it "~/src/app"; with no known home, or
// outside it, the full path is shown.
std::string display_path(const std::filesystem::path& workspace, const std::optional<std::filesystem::path>& home) {
    if (home) {
        if (const auto rest = below_home(workspace, *home)) return rest->empty() ? "~" : "~/" + rest->string();
    }
    return workspace.string();
}

// Pads the bare label before painting, as escape codes would otherwise count towards its length.
// Eleven characters plus one space put every value at offset 12, the figure build_banner_lines
// subtracts for its value width.
std::string format_banner_field(BannerColours colours, std::string_view label, std::string_view value) {
    std::string padded(label);
    if (utf8::char_count(padded) < 11) padded.append(11 - utf8::char_count(padded), ' ');
    return banner_paint(padded, BannerPaint::Dim, colours) + " " + std::string(value);
}

// From 76 columns the mark stands left of the info lines; below that it is stacked above them.
std::vector<std::string> build_banner_lines(const BannerInputs& in, const Cli& settings, size_t w,
                                            BannerColours colours) {
    const auto paint = [&](std::string_view t, BannerPaint p) { return banner_paint(t, p, colours); };
    const auto home = home_dir();
    const std::string shown = display_path(in.workspace, home);
    const bool is_home = home && shown == "~";
    const std::string suffix = branch_suffix(in.workspace);
    const auto tokens = load_auth_tokens();
    const std::string provider = provider_display_label(settings);
    const std::string mode = model_and_mode_text(settings);
    const std::string model = active_model_name(settings);
    const std::string account = sign_in_summary(settings, tokens);

    // Width left for the info lines. Side by side, the indent (2), mark (26) and separator (5)
    // take 33 columns and two stay spare, so w = 80 gives 45. Stacked, w = 60 gives 56.
    const size_t z = w >= 76 ? w - 35 : std::max<size_t>(w >= 4 ? w - 4 : 0, 20);
    std::string ws = is_home ? "~ (home dir · cd to repo for /fix)" + suffix : shown + suffix;
    // Room for the workspace value after the label column. The minimum of 12 also keeps `f - 3`
    // from wrapping.
    const size_t f = std::max<size_t>(z >= 12 ? z - 12 : 0, 12);
    // Keeps the end, where the project directory and branch are. At w = 80, f is 33, so a longer
    // text becomes "..." and its last 30 characters.
    if (utf8::char_count(ws) > f) ws = "..." + tail_chars(ws, f - 3);
    const std::string context = fmt::format("{}k Context", active_context_window(settings) / 1000);
    std::string label(utf8::trim(in.project_label));
    // Labels that say nothing about the project are replaced by the quota text.
    if (label.empty() || label == "Generic" || label == "Unknown") label = "5h Rolling Quota";
    const std::string tail =
        in.mcp_servers > 0 ? fmt::format("· {} · {} MCP", label, in.mcp_servers) : fmt::format("· {}", label);
    // The long list is 42 columns wide and the label takes 12, so it needs z of at least 54 to fit
    // uncut.
    const std::string commands = z > 53 ? "/setup  /model  /fix  /hunt [0-LLM]  /help" : "/setup  /model  /fix  /help";
    const std::string shortcuts = z > 63 ? "/ cmds · @file · !shell · Alt+Enter / \"\"\" multiline" : "@file  !shell  \"\"\" multiline";
    std::string rule;
    for (size_t i = 0; i < std::min<size_t>(z, 42); ++i) rule += "─";

    std::vector<std::string> info = {
        paint("BRENWICK", BannerPaint::BrightBold) + "  " + paint(fmt::format("v{}", kVersion), BannerPaint::BrightBold) +
            " " + paint("· Autonomous Engineering Agent", BannerPaint::Dim),
        paint(rule, BannerPaint::Dim),
        format_banner_field(colours, "Mode:",
                            paint(provider, BannerPaint::BrightBold) + " " +
                                paint(fmt::format("· Policy: {} (/mode)", mode), BannerPaint::Dim)),
        format_banner_field(colours, "Model:", paint(model, BannerPaint::BrightBold)),
        format_banner_field(colours, "Account:", paint(account, BannerPaint::Soft)),
        format_banner_field(colours, "Workspace:", paint(ws, BannerPaint::Soft)),
        format_banner_field(colours, "Capacity:", paint(context, BannerPaint::Soft) + " " + paint(tail, BannerPaint::Soft)),
        format_banner_field(colours, "Commands:", paint(commands, BannerPaint::Soft)),
        format_banner_field(colours, "Shortcuts:", paint(shortcuts, BannerPaint::Dim)),
    };
    // Cuts after painting, so the limit holds for the label and value together.
    for (auto& l : info) l = cut_line(l, z, colours);

    std::vector<std::string> out;
    const auto mark = small_mark();
    if (w < 76) {
        // Centres the mark: w = 60 gives 17 leading spaces. Below 26 columns it cannot fit and is
        // dropped along with its blank line.
        if (w >= 26) {
            for (const auto& row : mark)
                out.push_back(std::string((w - 26) / 2, ' ') + paint_mark_row(row.cells, row.mask, colours.no_colour, colours.truecolor));
            out.push_back("");
        }
        // Leaves the last column free, so a full line does not make the terminal wrap.
        const size_t cut = std::max<size_t>(w >= 1 ? w - 1 : 0, 20);
        for (const auto& l : info) out.push_back(cut_line("  " + l, cut, colours));
        return out;
    }
    const std::string sep = colours.no_colour ? "  │  " : "  " + paint("│", BannerPaint::Dim) + "  ";
    // Runs to the longer of the two columns. Past the end of the mark, 26 spaces stand in for it
    // so the separators stay aligned.
    for (size_t i = 0; i < std::max(mark.size(), info.size()); ++i) {
        std::string row = "  ";
        row += i < mark.size() ? paint_mark_row(mark[i].cells, mark[i].mask, colours.no_colour, colours.truecolor)
                               : std::string(26, ' ');
        row += sep;
        if (i < info.size()) row += info[i];
        out.push_back(std::move(row));
    }
    return out;
}

void print_startup_banner(const BannerInputs& in, const Cli& settings) {
    const size_t w = banner_width();
    const auto colours = banner_colours();
    auto lines = build_banner_lines(in, settings, w, colours);
    lines.insert(lines.begin(), "");
    lines.push_back("");
    print_lines(lines);
}

std::vector<std::string> welcome_banner_lines(const BannerInputs& in, const Cli& settings, size_t w,
                                              BannerColours colours) {
    const auto paint = [&](std::string_view t, BannerPaint p) { return banner_paint(t, p, colours); };
    // Takes off the margin and then the mark's share: w = 80 gives 77, then 52 for the info
    // column. At w = 30 the second step would leave 2, so the minimum of 16 applies.
    const size_t b = std::max<size_t>(w >= 3 ? w - 3 : 0, 24);
    const size_t info_width = std::max<size_t>(b >= 25 ? b - 25 : 0, 16);
    const std::string shown = display_path(in.workspace, home_dir());
    const std::string suffix = branch_suffix(in.workspace);
    const std::string model = active_model_name(settings);
    const std::string provider = settings.backend == kCloud ? "Cloud" : provider_display_label(settings);
    const std::string sign_in = sign_in_summary(settings, load_auth_tokens());
    const std::string status = in.stored_sessions != 0 ? fmt::format("{} sessions", in.stored_sessions)
                                                       : std::string("AST VuredErero ready");
    const std::vector<std::string> info = {
        paint("BRENWICK", BannerPaint::BrightBold) + " " + paint(fmt::format("v{}", kVersion), BannerPaint::Dim),
        paint(fmt::format("{} · {}", model, provider), BannerPaint::Soft),
        paint(fmt::format("{}{} · {}", shown, suffix, in.project_label), BannerPaint::Muted),
        paint(sign_in, BannerPaint::Muted),
        paint(status, BannerPaint::Soft),
        // Bright, not bold, in the 24-bit form; the fallback code is the same bold white.
        paint("/fix  /blast  /hunt  /usage", BannerPaint::Bright),
    };
    const std::string sep = colours.no_colour ? "  │  " : "  " + paint("│", BannerPaint::FrameGrey) + "  ";
    std::vector<std::string> out;
    const auto mark = compact_mark();
    // The mark sets the number of rows and `info` is indexed alongside it, so the mark must not
    // have more rows than `info` has entries. Add or remove info lines with that in mind.
    for (size_t i = 0; i < mark.size(); ++i) {
        out.push_back("  " + paint_mark_row(mark[i].cells, mark[i].mask, colours.no_colour, colours.truecolor) + sep +
                      cut_line(info[i], info_width, colours));
    }
    return out;
}

void print_welcome_banner(const BannerInputs& in, const Cli& settings) {
    const size_t w = banner_width();
    auto lines = welcome_banner_lines(in, settings, w, banner_colours());
    lines.insert(lines.begin(), "");
    lines.push_back("");
    print_lines(lines);
}

// Reads the workspace from `settings`, while the caller decides whether it counts as the home
// directory. The credentials flag matters only for the cloud backend.
std::vector<std::string> build_dashboard_lines(const Cli& settings, bool gateway_credentials, bool workspace_is_home,
                                               uint64_t stored_sessions, size_t columns, bool no_colour) {
    const size_t t = std::max<size_t>(columns >= 1 ? columns - 1 : 0, 30);
    // The plain branch returns before any painting, so no escape codes enter the line. The bright
    // form is used for the sign-in prompt, the one line that asks the user to act.
    const auto line = [&](std::string_view tag, std::string_view sentence, bool bright_sentence = false) {
        if (no_colour) return fmt::format("  {} {}", tag, sentence);
        return "  " + tui::paint(tag, tui::bold(tui::palette::kBrightWhite)) + " " +
               tui::paint(sentence, bright_sentence ? tui::fg(tui::palette::kBrightWhite) : tui::dimmed());
    };
    std::vector<std::string> out;
    if (settings.backend != kCloud) {
        out.push_back(line("[READY]", provider_display_label(settings) +
                                          " active · 0-LLM local scanners ready (/hunt, /blast, /audit, /apr)"));
    } else if (gateway_credentials) {
        out.push_back(line("[READY]",
                           "Cloud Gateway configured · type /usage to inspect quota · 0-LLM tools ready (/hunt, /blast)"));
    } else {
        out.push_back(line("[SETUP]", "Not signed in yet — type /login for Brenwick Cloud, or /setup for BYOK / Ollama",
                           true));
    }
    if (workspace_is_home) {
        out.push_back(line("[WORKSPACE]", "Running in ~ (home) — cd into a project directory for /fix, /blast, and /diff"));
    } else {
        // Reached only outside the home directory, which spares it a git status run and the marker
        // checks.
        const std::filesystem::path ws(settings.workspace);
        const std::string git = git_change_text(ws);
        // Order is priority, since the first marker found wins: a project with both Cargo.toml and
        // Makefile shows "cargo test".
        static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
            {"Cargo.toml", "cargo test"}, {"package.json", "npm test"}, {"pyproject.toml", "pytest"},
            {"pytest.ini", "pytest"},     {"go.mod", "go test ./..."},  {"Makefile", "make test"},
        };
        std::optional<std::string_view> runner;
        for (const auto& [marker, r] : kMarkers) {
            // The error-code overload does not throw; a marker that cannot be checked counts as
            // absent.
            std::error_code ec;
            if (std::filesystem::exists(ws / marker, ec)) {
                runner = r;
                break;
            }
        }
        out.push_back(line("[WORKSPACE]", runner ? fmt::format("{} · runner: {} · try: /hunt or /fix", git, *runner)
                                                 : git + " · try: /hunt or ask directly"));
    }
    if (stored_sessions != 0) {
        out.push_back(line("[HISTORY]", fmt::format("{} saved session(s) found for this workspace — type /resume to restore",
                                                    stored_sessions)));
    }
    out.push_back(line("[KEYS]", "Type / for 38 commands · @file to attach · !cmd for shell · Alt+Enter newline · /help for guide"));
    // cut_line looks only at the no-colour member, so the second value has no effect here.
    for (auto& l : out) l = cut_line(l, t, BannerColours{no_colour, false});
    return out;
}

void print_workspace_dashboard(const Cli& settings, bool gateway_credentials, bool workspace_is_home,
                               uint64_t stored_sessions) {
    const size_t c = tui::terminal_columns();
    // Set but empty counts the same as unset: colour stays on.
    const bool no_colour = !env::get("NO_COLOR").value_or("").empty();
    auto lines = build_dashboard_lines(settings, gateway_credentials, workspace_is_home, stored_sessions, c, no_colour);
    lines.push_back("");
    print_lines(lines);
}

void print_session_greeting(const BannerInputs& in, const Cli& settings) {
    // Output that is not a terminal gets the full greeting. A terminal of unknown size is taken as
    // 80 by 24, which is small; 100 by 40 is not, while 100 by 30 is, because either dimension can
    // decide it.
    const bool small = [] {
        if (!platform::stdout_is_tty()) return false;
        const auto size = platform::window_size();
        const size_t cols = size ? size->cols : 80, rows = size ? size->rows : 24;
        return cols < 90 || rows < 34;
    }();
    if (small) {
        print_welcome_banner(in, settings);
        return;
    }
    print_startup_banner(in, settings);
    // The saved access token is loaded only when the gateway key is blank; one that is blank after
    // trimming does not count as a credential.
    const bool gateway = nonblank(settings.cf_key) || [] {
        const auto t = load_access_token();
        return t && !utf8::trim(*t).empty();
    }();
    print_workspace_dashboard(settings, gateway, is_home_directory(in.workspace), in.stored_sessions);
}

}  // namespace brenwick::hud
