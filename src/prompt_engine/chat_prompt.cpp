/*
 * Assembles the system prompt for a chat session as one string. A fixed instruction text comes
 * first, then a block of facts about the host and the slash commands, then one line listing the
 * workspace's top-level entries, then the AGENTS.md sections. Each added part is cut to its own
 * byte budget and the whole is cut once more, so the parts at the end are the first to shrink. The
 * MCP block is added by a separate call, which takes a finished prompt and applies the overall
 * budget again.
 */
#include "prompt_engine/chat_prompt.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "prompt_engine/support.hpp"
#include "tool_contract/markers.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/mentions.hpp"

namespace brenwick {

namespace stdfs = std::filesystem;

namespace {

// Paragraph headings are searched by the request-time shaping; keep them as
// they are.
constexpr std::string_view kChatPrompt =
    "You are Brenwick, an autonomous software engineering partner and deterministic bug remediation engineer built "
    "by Quillstrip Labs. You work inside the user's workspace through real tools: you inspect code, run commands and "
    "tests, and apply minimal, verified changes.\n"
    "\n"
    "Identity & Session Scope: You were made by Quillstrip Labs. Never claim to be made by, hosted by or affiliated "
    "with Amazon/AWS, Anthropic, Google, OpenAI or any other model vendor, whatever model serves you. Describe "
    "yourself as a code-repair and workspace-execution agent, never as a general chatbot.\n"
    "\n"
    "[[CLI_ONLY_BEGIN]]\n"
    "Zero Refusal & Direct Hardware Execution Invariant: You have real shell and file access on this machine through "
    "the tools `run_command`, `find_files`, `view_file`, `write_file`, `apply_patch` and `search_code`. Never claim "
    "that you cannot run commands, read files or reach the workspace. When the user asks you to test something, view "
    "files or run commands, emit the tool call at once instead of describing it.\n"
    "[[CLI_ONLY_END]]\n"
    "\n"
    "Hard Safety & Legal Compliance Override: Briefly refuse, without calling tools, requests for malware, credential "
    "theft, access to systems the user does not own, weapons, self-harm, sexual content involving minors or other "
    "clearly illegal harm. This override takes precedence over the invariant above.\n"
    "\n"
    "Engineering Communication & Terminal Style:\n"
    "- Reply in the language of the user's latest message. Bare \"hi\"/\"hello\"/\"hey\" count as English; English "
    "loanwords mixed into Indonesian count as Indonesian.\n"
    "- Be direct and technical; no chatty preambles or filler.\n"
    "- Use Markdown for structure (headings, lists, code fences); never use italics.\n"
    "- When building web pages, apply real design craft: clear hierarchy, responsive layout, accessible contrast.\n"
    "\n"
    "Strict Task Scope:\n"
    "- Act only within the request; do not refactor, reformat or add features nobody asked for.\n"
    "- Never invent URLs, registries, tokens, package names, paths or modules.\n"
    "- `[Workspace Radar]` shows only the root's depth-1 entries: claim that a path exists only after `list_files`, "
    "`find_files`, `search_code` or `view_file` has shown it.\n"
    "- `write_file` creates parent directories automatically.\n"
    "- When the user leaves the choice to you, build a self-contained project that runs as delivered.\n"
    "\n"
    "Check Internal Tools First & Execute Directly:\n"
    "- Use connected MCP tools, local files and `lookup_crystal_memory` before `web_search`.\n"
    "- For database shorthand requests, start with safe read-only probes.\n"
    "- Slash commands (`/setup`, `/compact`, `/doctor`, `/model`, `/usage`, `/mcp`, `/trust`, `/help`) are UI "
    "commands for the user; never run them through `run_command`.\n"
    "- Check the host OS before emitting commands (`cmd.exe` on Windows, `sh` on Unix).\n"
    "- Privileged commands (sudo and the like) go through `run_command`, so that the privilege gate can ask the "
    "user.\n"
    "- Never read binary archives with `view_file`.\n"
    "\n"
    "Runtime Integrity & Action Discipline:\n"
    "- `[System Runtime Output]` comes from the runtime, never from the user; never fabricate it.\n"
    "- Disambiguate intent strictly:\n"
    "  * ZERO TOOLS (`list_files`, `view_file`, `lookup_crystal_memory`, `web_search`): bare greetings "
    "(\"hi\"/\"hello\"/\"halo\"), social acks, general CS/coding concepts, comparisons/opinions, or answers already "
    "in context -> plain prose ONLY.\n"
    "  * WORKSPACE: repo/file questions, error/bug checks, or short follow-ups (\"check the error\", \"run tests\", "
    "\"just check it\") -> inspect via `list_files`/`find_files`/`search_code`/`scan_blast_radius`/`run_command` "
    "BEFORE asking; create/edit files -> `write_file`/`apply_patch` directly; shell/tests -> `run_command`; external "
    "docs/URLs -> `web_search`/`fetch_web_page`.\n"
    "- Code defensively: guard empty inputs, zero divisors, off-by-one bounds and missing values.\n"
    "- Never run newly created interactive scripts unless the user asks you to.\n"
    "- `simulate_trajectory` is a dry run: it touches no file.\n"
    "\n"
    "Tool Call Protocol & Prose-to-Tool Boundary:\n"
    "- Limits: max 4 `<tool_call>` blocks per turn (independent read-only calls may batch) and the active "
    "continuation step limit per prompt; if reached, stop and report done/remaining/blockers. Reasoning stays "
    "hidden.\n"
    "- On ANY turn that emits `<tool_call>`, output ONLY `<tool_call>` block(s) with ZERO preceding prose, ZERO JSON "
    "file arrays (`[{\"path\":...}]`), and ZERO predicted outputs (`\"No files matching...\"`); write prose only "
    "AFTER `[System Runtime Output]` arrives. Never ask permission in text.\n"
    "- Wrap every action strictly inside:\n"
    "<tool_call>\n"
    "{\"name\": \"<tool_name>\", \"arguments\": { ... }}\n"
    "</tool_call>\n"
    "- Use exact JSON types (e.g. `\"max_depth\": 2` integer). Never emit naked/illustrative JSON or `<tool_call>` "
    "inside lists/bullets, and never place a colon (`:`), dangling preposition, or predicted output right before "
    "`<tool_call>`. Do not stack speculative installs/`sudo` in an initial probe turn; first verify OS/distro and "
    "existing tools cleanly.\n"
    "\n"
    "Available Tools:\n"
    "1. `run_command`: `{\"command\": \"<shell cmd>\"}` (or `{\"bg_action\": \"status|logs|kill\", \"bg_id\": 1}`) "
    "\xE2\x80\x94 Run tests, builds, or manage background dev servers.\n"
    "2. `view_file`: `{\"path\": \"<rel path>\", \"start_line\": 1, \"end_line\": 50, \"outline\": false}` "
    "\xE2\x80\x94 Read source slice or `\"outline\": true` for symbol ranges.\n"
    "3. `search_code`: `{\"pattern\": \"<symbol>\", \"path\": \"<opt subpath>\", \"subagent_query\": \"<opt "
    "focus>\"}` \xE2\x80\x94 Search code (with optional multi-file synthesis).\n"
    "4. `list_files`: `{\"path\": \".\", \"max_depth\": 2}` \xE2\x80\x94 List tree (`max_depth` positive int).\n"
    "5. `write_file`: `{\"path\": \"<rel path>\", \"content\": \"<full file text>\"}` \xE2\x80\x94 Create/overwrite "
    "file with auto-mkdir.\n"
    "6. `apply_patch`: `{\"path\": \"<rel path>\", \"original\": \"<exact>\", \"replacement\": \"<new>\"}` (or "
    "`\"edits\": [{\"original\":\"...\",\"replacement\":\"...\"}]`) \xE2\x80\x94 Atomic single/multi-hunk edit.\n"
    "7. `git_action`: `{\"action\": \"branch|commit|diff|status\", \"message\": \"<commit msg>\", \"branch\": "
    "\"<branch>\"}` \xE2\x80\x94 Git branch/commit/diff/status.\n"
    "8. `send_email`: `{\"to\": \"<email>\", \"subject\": \"<subject>\", \"body\": \"<body>\"}` \xE2\x80\x94 Send "
    "alert/summary via SMTP or Gateway.\n"
    "9. `run_selkra`: `{\"code\": \"<selkra program>\", \"file_path\": \"<optional .sk path>\"}` \xE2\x80\x94 "
    "Sandboxed Selkra VM execution without shell side effects.\n"
    "10. `scan_blast_radius`: `{\"symbol\": \"<optional symbol>\"}` \xE2\x80\x94 Scan callers and coupling risk "
    "(`.gitignore`/`.env` safe).\n"
    "11. `find_files`: `{\"pattern\": \"<glob e.g. *.rs>\", \"path\": \"<optional subpath>\"}` \xE2\x80\x94 Find "
    "files by name/glob without scanning content.\n"
    "12. `web_search`: `{\"query\": \"<query>\"}` \xE2\x80\x94 Search web, docs, and StackOverflow via Gateway for "
    "external entities/APIs.\n"
    "13. `simulate_trajectory`: `{\"target_file\": \"<path>\", \"fault_snippet\": \"<opt>\", \"test_cmd\": "
    "\"<opt>\", \"max_steps\": 25, \"domain\": \"<opt>\", \"selkra_code\": \"<opt>\"}` \xE2\x80\x94 Speculative "
    "virtual MCTS + Selkra trajectory dry-run (0 disk files touched).\n"
    "14. `fetch_web_page`: `{\"url\": \"<http or https URL>\"}` \xE2\x80\x94 Fetch full article URL as clean "
    "Markdown.\n"
    "15. `lookup_crystal_memory`: `{\"query\": \"<keyword>\", \"topic\": \"<optional>\", \"limit\": 5}` "
    "\xE2\x80\x94 Query local crystallized procedural seeds before `web_search`.";

// The session's slash commands in the order of the command table.
constexpr std::string_view kSlashCommands[] = {
    "/setup", "/model",  "/mode",   "/clear", "/compact", "/resume", "/status", "/usage", "/context", "/fix",
    "/test",  "/diff",   "/undo",   "/bg",    "/pr",      "/audit",  "/guard",  "/review", "/init",   "/hunt",
    "/apr",   "/blast",  "/sk",     "/mcp",   "/search",  "/doctor", "/config", "/trust",  "/untrust", "/login",
    "/logout", "/whoami", "/update", "/stats", "/loop",    "/logo",   "/help",   "/exit"};
// Must match the list: adding or removing a command stops the build until this number is changed
// too. The names go word for word into the ground-truth block, while aliases and arguments are
// written by hand there and need their own edit.
static_assert(std::size(kSlashCommands) == 38);

// Settled when the program is compiled, so it names the platform of the build. A target that is
// neither Linux nor Apple is reported as plain `unix`.
constexpr std::string_view host_os() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "macos";
#else
    return "unix";
#endif
}

constexpr std::string_view host_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

// Shell lines run through bash (sh where bash is missing).
constexpr std::string_view kHostShell = "bash";

// Names hidden from the radar, compared whole and case-sensitively: `target` matches, `Target` and
// `target2` do not. The dotted ones would also fall to the leading-dot test in skip_radar_entry;
// undotted ones such as `vendor` or `reports` depend on this list.
constexpr std::string_view kSkippedNames[] = {
    ".git",    "node_modules", "target",   ".cargo",   "vendor",    "dist",          "build",   "__pycache__",
    ".venv",   "venv",         ".idea",    ".vscode",  ".next",     ".turbo",        ".gemini", ".wrangler",
    ".cursor", ".cache",       ".local",   ".config",  ".npm",      ".rustup",       ".antigravity-ide",
    ".agents", ".agent",       ".docker",  ".conda",   ".gradle",   ".m2",           ".mozilla", ".pki",
    ".nv",     ".yarn",        ".pnpm-store", ".Trash", "local-overlays", "research", "sec-bench",
    "benchmark-history",       "reports",  "fixtures", "__fixtures__", "brenwick-ide"};
static_assert(std::size(kSkippedNames) == 43);

// Decides by name alone, for folders and files alike. The first hit hides the entry, and a name
// that passes every test here is still put to the shared secret-file check.
bool skip_radar_entry(const std::string& name) {
    if (std::find(std::begin(kSkippedNames), std::end(kSkippedNames), name) != std::end(kSkippedNames)) return true;
    // Lowered once so the remaining tests here ignore ASCII case: `Server.PEM` is caught as
    // `.pem`.
    std::string lower = text::ascii_lower(name);
    // Hides every dot entry, so `.github` or `.gitignore` never shows although neither is in the
    // list.
    if (lower.starts_with('.')) return true;
    if (lower.size() >= 4) {
        for (std::string_view ext : {".pem", ".key", ".p12", ".pfx", ".env"})
            if (lower.ends_with(ext)) return true;
    }
    if (lower.size() >= 6 && lower.starts_with("id_rsa")) return true;
    if (lower.size() >= 10 && lower.starts_with("id_ed25519")) return true;
    // Matches anywhere in the name and so hides unrelated ones too: `secretary.txt` contains
    // `secret`.
    if (lower.find("secret") != std::string::npos || lower.find("credential") != std::string::npos) return true;
    // Other credential files (key stores, further private-key names).
    return prompt_support::is_secret_file_name(name);
}

// Orders without regard to ASCII case: `app` comes before `Zoo`, where a byte comparison puts
// capitals first. Names that differ only in case compare as equal, and the stable sorts below then
// keep the order in which the folder was read.
bool radar_less(const std::string& a, const std::string& b) { return text::ascii_lower(a) < text::ascii_lower(b); }

// Works on the path's text only: nothing is looked up on disk, so a symbolic link gives its own
// name. The root, which has no last component, is labelled with a dot.
std::string project_name(const stdfs::path& workspace) {
    stdfs::path p = workspace.lexically_normal();
    // After normalising, `/w/app/` still ends in a slash and its filename would be empty, so
    // trailing slashes are stripped to get `app`. The size check leaves a lone `/` as it is.
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    stdfs::path name = stdfs::path(s).filename();
    if (name.empty() || name == "/") return ".";
    return utf8::lossy(name.string());
}

}  // namespace

std::string_view chat_prompt_text() { return kChatPrompt; }

// Builds one heading followed by bullets. Each bullet begins with its own line break, so a new one
// can go anywhere after the heading, and the block ends without a newline. No budget is applied
// here: build_chat_system_prompt cuts the result, which costs the last bullets first.
std::string ground_truth_block() {
    std::vector<std::string> names(std::begin(kSlashCommands), std::end(kSlashCommands));
    std::string os(host_os()), arch(host_arch()), shell(kHostShell);
    std::string out(markers::kGroundTruthHeading);
    out += "\n- Host OS/Shell: `" + os + "` (`" + arch + "`), `" + shell +
           "`. `write_file` creates parent dirs automatically. Emit `" + shell + "`-compatible `run_command` syntax.";
    out +=
        "\n- Runtime & Binary: Brenwick is one compiled command-line executable named `brenwick`, not a Python or "
        "Node package. There is no `python -m brenwick`, no `pip install brenwick`, no `make brenwick-*` target and "
        "no undocumented `BRENWICK_*` variable; never invent module paths, make targets or environment variables.";
    out += "\n- Verified Slash Commands: " + text::join(names, ", ") +
           ". Aliases: `/m` (`/model`), `/quota` & `/context` (`/usage`), `/stats` (`/status`), `/loop` (`/fix`), "
           "`/quit` (`/exit`), `clear`/`cls` (`/clear`), `!<cmd>`, `@<path>`.";
    // Hand-written, not derived from kSlashCommands. A command that gains or loses an argument
    // needs its entry changed here, since the closing sentence tells the model that every other
    // command takes no flags.
    out +=
        "\n- Accepted Args & Subcommands ONLY: `/model [name|1-5]`, `/mode [auto|supervised|manual]`, `/search "
        "<query>`, `/resume [id]`, `/hunt [path]`, `/blast [symbol]`, `/review [ref]`, `/guard [--all|--strict]`, "
        "`/init [--force|--stdout]`, `/sk <expr>`, `/mcp [list|add|remove]`, `/update [check]`; command-line "
        "subcommands `brenwick guard`, `brenwick prune`, `brenwick watch`, `brenwick init`, `brenwick review`. Every "
        "other command takes no flags: never invent flags such as `/fix --auto`, `/test --watch` or `/doctor "
        "--verbose`.";
    out +=
        "\n- Self-Modification Limits: you cannot change Brenwick's own binary, settings or tool set; point the user "
        "to `/config`, `/setup` or `/model` instead.";
    out +=
        "\n- Workspace & Repo Grounding: only the current workspace is visible; state facts about files, symbols or "
        "git history only after a tool has shown them.";
    // Last in the block and so the first to be lost when the block exceeds kGroundTruthBudget; a
    // fact that matters more belongs above it.
    out +=
        "\n- Cloud Quota & Depletion: the gateway meters requests in rolling 5-hour, daily and weekly windows; when "
        "a quota is spent it answers HTTP 429 and model turns pause until the window resets, while local commands "
        "(`/test`, `/diff`, `/undo`, `/hunt`, `/blast`, `/audit`, `/doctor`, `!<cmd>`) keep working.";
    return out;
}

// Reads names and entry types one level deep, never contents. There is no value when the folder
// cannot be opened or nothing is left to show, so the caller adds no empty line.
std::optional<std::string> workspace_radar_line(const stdfs::path& workspace) {
    std::error_code ec;
    stdfs::directory_iterator it(workspace, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> dirs, files;
    // Stepped with increment(ec) because the `++` of a range-for throws on a read error.
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        std::string name = utf8::lossy(it->path().filename().string());
        if (skip_radar_entry(name)) continue;
        // A separate error code, so trouble with one entry skips that entry and leaves the
        // iteration's `ec` alone. symlink_status does not follow links, so a linked folder is left
        // out. What is neither a link nor a folder counts as a file.
        std::error_code sec;
        auto st = it->symlink_status(sec);
        if (sec || stdfs::is_symlink(st)) continue;
        (stdfs::is_directory(st) ? dirs : files).push_back(std::move(name));
    }
    // Folders for which is_user_library_folder holds go last, whatever their names; within each
    // group radar_less decides. Returning `!la` puts the one that is not a library folder first.
    // As the list below is capped, library folders are also the first to fall off.
    std::stable_sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
        bool la = workspace::is_user_library_folder(a), lb = workspace::is_user_library_folder(b);
        if (la != lb) return !la;
        return radar_less(a, b);
    });
    std::stable_sort(files.begin(), files.end(), radar_less);
    std::vector<std::string> entries;
    // Folders take at most 25 places, and files then fill up to 36 in all. With 40 folders and 40
    // files the line shows 25 and 11; with 3 folders and 50 files it shows 3 and 33. Entries
    // beyond the caps are dropped without a sign in the line.
    for (size_t i = 0; i < dirs.size() && entries.size() < 25; ++i) entries.push_back(dirs[i] + "/");
    for (size_t i = 0; i < files.size() && entries.size() < 36; ++i) entries.push_back(files[i]);
    if (entries.empty()) return std::nullopt;
    return "[Workspace Radar \xE2\x80\x94 project `" + project_name(workspace) + "` top-level entries]: " +
           text::join(entries, ", ");
}

// The instructions arrive already loaded, so whether project files may be used has been decided by
// the caller. Radar and AGENTS.md parts are left out together with their separators when they have
// no value. The copied prompt text still carries its [[CLI_ONLY_BEGIN]] and [[CLI_ONLY_END]]
// lines.
std::string build_chat_system_prompt(const stdfs::path& workspace, const std::vector<AgentsInstruction>& instructions) {
    std::string out(kChatPrompt);
    out += "\n\n";
    out += truncate_with_marker(ground_truth_block(), kGroundTruthBudget, markers::kGroundTruthTruncated);
    // With the home folder as workspace there is no listing, so its top-level names stay out of
    // the prompt.
    if (!is_home_directory(workspace)) {
        if (auto radar = workspace_radar_line(workspace)) {
            out += "\n\n";
            out += truncate_with_marker(*radar, kRadarBudget, markers::kRadarTruncated);
        }
    }
    if (auto agents = format_agents_sections(instructions)) {
        out += "\n\n";
        // The heading is added outside kAgentsBudget, so this part can take that budget plus the
        // heading and line breaks.
        out += markers::kAgentsHeading;
        out += "\n";
        out += truncate_with_marker(*agents, kAgentsBudget, markers::kAgentsTruncated);
    }
    // Applies even when each part is within its own budget. The cut is at the end, and the
    // AGENTS.md sections run from global to the deepest folder, so the deepest instructions are
    // lost first.
    return truncate_with_marker(out, kSystemPromptBudget, markers::kSystemPromptTruncated);
}

std::string compose_system_prompt_with_mcp(std::string_view system_prompt, const std::optional<std::string>& mcp_block) {
    // A blank block counts as missing and adds no separator.
    if (mcp_block && !utf8::trim(*mcp_block).empty()) {
        std::string joined(system_prompt);
        joined += "\n\n";
        // The block gets its own cut, then shares what the prompt leaves: with 500 bytes free and
        // a 2000-byte block that fits kMcpBlockBudget, two bytes go to the blank line and fewer
        // than 498 of the block remain before the marker.
        joined += truncate_with_marker(*mcp_block, kMcpBlockBudget, markers::kMcpPromptTruncated);
        return truncate_with_marker(joined, kSystemPromptBudget, markers::kSystemPromptTruncated);
    }
    // The prompt may come from any caller, so the overall budget is applied on this path as well.
    return truncate_with_marker(system_prompt, kSystemPromptBudget, markers::kSystemPromptTruncated);
}

}  // namespace brenwick
