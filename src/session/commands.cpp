/*
 * Turns one typed or piped line into a `Route`. `route_line` serves the interactive session and
 * `route_piped` serves piped text; both test their rules from top to bottom and stop at the first
 * match, so the order of the rules decides between words that share a prefix. The predicates
 * answer narrower questions from the same command table, and `is_local_command_line` asks
 * `route_piped` itself so that the two cannot disagree. The only output is the reply for an
 * unknown command.
 */
#include "session/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tui/console_lines.hpp"
#include "tui/style.hpp"
#include "util/utf8.hpp"

namespace brenwick::session {

namespace {

// Adds words to the table of built-in commands. /m, /cls, /quit and /quota appear only here, so
// they are known words, but `suggest_commands`, which reads the table alone, does not offer them.
constexpr std::array<std::string_view, 7> kAliases{"/m", "/cls", "/quit", "/loop", "/quota", "/stats", "/context"};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

bool one_of(std::string_view line, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), line) != words.end();
}

// Exact word, or the word followed by a blank and arguments.
bool word_or_args(std::string_view line, std::string_view word, std::string& args) {
    if (line == word) {
        args.clear();
        return true;
    }
    // The blank keeps longer words out: with word /bg, "/bg stop" gives args "stop", while "/bgx"
    // and "/bg" followed by a tab do not match. On a mismatch `args` keeps its old value.
    if (line.size() > word.size() && line.starts_with(word) && line[word.size()] == ' ') {
        args = trimmed(line.substr(word.size() + 1));
        return true;
    }
    return false;
}

// The table of exact words and "word + blank" forms, in routing order. Rows
// that match by bare prefix (/apr, /sk, /update) are handled in code because
// they give way to an exactly named custom command.
struct Rule {
    std::string_view word;
    Action action;
    bool takes_args;  // "word" or "word <args>"; otherwise exact only
};

}  // namespace

// The result is a view into `text`, empty when there is no word, and is valid only as long as the
// caller's buffer.
std::string_view first_word(std::string_view text) {
    size_t start = 0;
    while (start < text.size() && is_ascii_space(text[start])) ++start;
    size_t end = start;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    return text.substr(start, end - start);
}

bool is_known_command_word(std::string_view word) {
    if (std::find(kAliases.begin(), kAliases.end(), word) != kAliases.end()) return true;
    return std::any_of(kSlashCommands.begin(), kSlashCommands.end(), [&](const auto& c) { return c.name == word; });
}

bool is_command_line(std::string_view line) {
    if (line == "/" || line == "/?") return true;
    if (one_of(line, {"cls", "clear", "exit", "quit"})) return true;
    return line.starts_with('/') && is_known_command_word(first_word(line));
}

std::vector<std::string_view> suggest_commands(std::string_view word) {
    std::vector<std::string_view> out;
    // A prefix test in table order: "/mo" gives /model and /mode, and "/" gives the whole table.
    // The views point at static data, so they outlive `word`.
    for (const auto& c : kSlashCommands) {
        if (c.name.starts_with(word)) out.push_back(c.name);
    }
    return out;
}

namespace {

// A line break of any kind (vertical white space, NEL, the Unicode line and
// paragraph separators) or another control character: a document or
// something crafted, never a command line. The horizontal tab stays a blank.
bool holds_break_or_control(std::string_view text) {
    // The loop has no step of its own; `utf8::decode` moves `pos` forward. Testing code points
    // instead of bytes keeps the continuation bytes 0x80 to 0x9F of ordinary letters from being
    // taken for control characters.
    for (size_t pos = 0; pos < text.size();) {
        const char32_t cp = utf8::decode(text, pos);
        if (cp == U'\t') continue;
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return true;
    }
    return false;
}

}  // namespace

bool is_single_command_line(std::string_view text) { return !holds_break_or_control(text); }

bool is_local_command_line(std::string_view text) {
    // `route_piped` decides by the first word, so the break test must come before it: "/fix"
    // followed by a pasted second line would otherwise be routed as a command.
    if (text.empty() || text.front() != '/' || holds_break_or_control(text)) return false;
    return route_piped(text).action != Action::Prompt;
}

Route route_line(std::string_view line, const std::function<bool(std::string_view)>& is_custom) {
    Route r;
    auto take = [&](Action a, std::string args = {}) {
        r.action = a;
        r.args = std::move(args);
        return r;
    };
    // An exactly named custom command beats the bare-prefix built-ins below;
    // names and aliases of built-ins are never custom (the loader refuses them).
    if (line.starts_with('/')) {
        std::string_view word = line.substr(0, std::min(line.find(' '), line.size()));
        // The length test keeps a lone "/" from asking for a command with an empty name. /menu and
        // /? are in neither the table nor the aliases, so they are excluded by hand to stay with
        // the palette rule below. With a custom command "update-deps" loaded, "/update-deps now"
        // stops here with args "now".
        if (word.size() > 1 && !is_known_command_word(word) && word != "/menu" && word != "/?" &&
            is_custom(word.substr(1))) {
            r.action = Action::Custom;
            r.name = std::string(word.substr(1));
            r.args = word.size() < line.size() ? trimmed(line.substr(word.size() + 1)) : std::string();
            return r;
        }
    }
    std::string args;
    if (one_of(line, {"/", "/?", "/menu"})) return take(Action::Palette);
    if (one_of(line, {"exit", "quit", "/exit", "/quit"})) return take(Action::Exit);
    if (one_of(line, {"cls", "clear", "/clear", "/cls"})) return take(Action::Clear);
    if (one_of(line, {"/usage", "/quota", "/context"})) return take(Action::Usage);
    if (one_of(line, {"/stats", "/status"})) return take(Action::Status);
    if (word_or_args(line, "/compact", args)) return take(Action::Compact, args);
    if (line == "/resume") return take(Action::SessionsCard);
    if (line.starts_with("/resume ")) return take(Action::Resume, trimmed(line.substr(8)));
    if (line == "/model" || line == "/m") return take(Action::ModelShow);
    if (line.starts_with("/model ")) return take(Action::ModelSet, trimmed(line.substr(7)));
    // The blank in the prefix is what keeps "/mode" and "/mcp" from being read as /m with an
    // argument.
    if (line.starts_with("/m ")) return take(Action::ModelSet, trimmed(line.substr(3)));
    if (line == "/mode") return take(Action::ModeShow);
    if (line.starts_with("/mode ")) return take(Action::ModeSet, trimmed(line.substr(6)));
    if (line == "/undo") return take(Action::Undo);
    if (line == "/diff") return take(Action::Diff);
    if (line == "/trust") return take(Action::Trust);
    if (line == "/config") return take(Action::Config);
    if (line == "/untrust") return take(Action::Untrust);
    if (word_or_args(line, "/bg", args)) return take(Action::Background, args);
    if (line == "/test") return take(Action::Test);
    if (line == "/help") return take(Action::Help);
    for (std::string_view w : {"/fix", "fix", "/loop", "loop"}) {
        // The whole line is passed on, command word included, unlike in the /hunt rule below: "fix
        // parser" gives args "fix parser". The forms without a slash mean that typed text
        // beginning with "fix " or "loop " is a command and not a prompt.
        if (word_or_args(line, w, args)) return take(Action::Fix, std::string(line));
    }
    for (std::string_view w : {"/hunt", "hunt"}) {
        if (word_or_args(line, w, args)) return take(Action::Hunt, args);
    }
    // No blank is required, so "/approve" lands here when no custom command has that name. `args`
    // is again the full line.
    if (line.starts_with("/apr")) return take(Action::Apr, std::string(line));
    if (line.starts_with("/sk")) return take(Action::Sandbox, trimmed(line.substr(3)));
    for (std::string_view w : {"/blast", "blast"}) {
        if (word_or_args(line, w, args)) return take(Action::Blast, args);
    }
    if (line == "/audit") return take(Action::Audit);
    if (word_or_args(line, "/guard", args)) return take(Action::Guard, args);
    if (word_or_args(line, "/init", args)) return take(Action::Init, args);
    if (word_or_args(line, "/review", args)) return take(Action::Review, args);
    if (line == "/pr") return take(Action::Pr);
    if (line == "/doctor") return take(Action::Doctor);
    if (line.starts_with("/update")) return take(Action::Update, std::string(line));
    if (word_or_args(line, "/search", args)) return take(Action::Search, args);
    if (line == "/setup") return take(Action::Setup);
    if (line == "/login") return take(Action::Login);
    if (word_or_args(line, "/logout", args)) return take(Action::Logout, args);
    if (line == "/whoami") return take(Action::Whoami);
    if (word_or_args(line, "/mcp", args)) return take(Action::Mcp, args);
    if (line == "/logo") return take(Action::Logo);
    // A slash line that no rule took. Built-in words that accept no arguments also arrive here
    // when they have some: "/undo now" fails the exact test and becomes `Unknown` with name "undo"
    // and args "now", unless `is_custom` claims the name.
    if (line.starts_with('/')) {
        size_t blank = line.find(' ');
        std::string_view word = line.substr(0, std::min(blank, line.size()));
        r.name = std::string(word.substr(1));
        r.args = blank == std::string_view::npos ? std::string() : trimmed(line.substr(blank + 1));
        r.action = is_custom(r.name) ? Action::Custom : Action::Unknown;
        return r;
    }
    // Ordinary text leaves `args` and `name` empty, so the caller must keep the line itself.
    return take(Action::Prompt);
}

Route route_piped(std::string_view text) {
    Route r;
    if (!text.starts_with('/')) return r;
    std::string_view word = first_word(text);
    // `text` starts with "/", so its first word begins at offset 0 and cutting the prefix length
    // from the front leaves just the rest.
    auto rest_after = [&](std::string_view prefix) { return trimmed(text.substr(std::min(prefix.size(), text.size()))); };
    auto take = [&](Action a, std::string args) {
        r.action = a;
        r.args = std::move(args);
        return r;
    };
    // Exact words first, then the bare prefixes, then the remaining words:
    // a word is taken by a prefix row only when no exact word took it.
    static constexpr std::array<std::pair<std::string_view, Action>, 13> kFirst{{
        {"/m", Action::ModelShow}, {"/mode", Action::ModeShow}, {"/help", Action::Help},
        {"/setup", Action::Setup}, {"/usage", Action::Usage}, {"/quota", Action::Usage},
        {"/stats", Action::Status}, {"/model", Action::ModelShow}, {"/status", Action::Status},
        {"/config", Action::Config}, {"/update", Action::Update}, {"/search", Action::Search},
        {"/context", Action::Usage},
    }};
    // Arguments do not change the action here: "/model x" is still `ModelShow` with args "x",
    // where the interactive router gives `ModelSet`.
    for (const auto& [w, a] : kFirst) {
        if (word == w) return take(a, rest_after(w));
    }
    // The exact /update was taken above with only its arguments; a longer word such as
    // "/update-now" passes on the full text.
    if (word.size() >= 8 && word.starts_with("/update")) return take(Action::Update, std::string(text));
    if (word.starts_with("/blast")) return take(Action::Blast, rest_after("/blast"));
    if (word.starts_with("/sk")) return take(Action::Sandbox, rest_after("/sk"));
    static constexpr std::array<std::pair<std::string_view, Action>, 22> kRest{{
        {"/login", Action::Login},   {"/logout", Action::Logout}, {"/whoami", Action::Whoami},
        {"/trust", Action::Trust},   {"/untrust", Action::Untrust}, {"/logo", Action::Logo},
        {"/resume", Action::SessionsCard}, {"/mcp", Action::Mcp}, {"/fix", Action::Fix1Shot},
        {"/loop", Action::Fix1Shot}, {"/test", Action::Test},    {"/apr", Action::Apr},
        {"/pr", Action::Pr},         {"/undo", Action::Undo},    {"/diff", Action::Diff},
        {"/hunt", Action::Hunt},     {"/audit", Action::Audit},  {"/guard", Action::Guard},
        {"/init", Action::Init},     {"/review", Action::Review}, {"/doctor", Action::Doctor},
        {"/bg", Action::Background},
    }};
    // /clear, /compact and /exit are in neither list, so piped text starting with them falls
    // through to `Prompt`.
    for (const auto& [w, a] : kRest) {
        if (word == w) return take(a, rest_after(w));
    }
    return r;
}

void print_unknown_command(std::string_view line) {
    // The first word serves as a prefix, so "/undo now" suggests /undo, and "/co" suggests
    // /compact, /context and /config. A word that begins no table name gets the plain reply at the
    // end.
    std::vector<std::string_view> names = suggest_commands(line.substr(0, std::min(line.find(' '), line.size())));
    if (!names.empty()) {
        std::string joined;
        for (std::string_view n : names) {
            if (!joined.empty()) joined += ", ";
            joined += n;
        }
        tui::print_tag_line("[?]", tui::bold(tui::palette::kMutedText),
                            fmt::format("Unknown command `{}`. Did you mean: {}? Type /help for all commands.", line,
                                        tui::paint(joined, tui::bold(tui::palette::kBrightWhite))),
                            tui::Stream::Stdout);
        return;
    }
    tui::print_tag_line(tui::Tag::Fail,
                        fmt::format("Unknown command `{}`. Type /help for available cockpit commands.", line));
}

}  // namespace brenwick::session
