/*
 * Judges a prompt by word lists and a look at the workspace, without running anything.
 * `is_direct_shell_command` tells whether the text already is a command line,
 * `direct_command_for_prompt` builds one from a short request to run a script,
 * `is_bug_hunt_request` spots a request to look for bugs, and `target_path_from_prompt` picks the
 * path such a text names. The functions keep no state between calls apart from constant tables,
 * and a doubtful text gets the negative answer: false, no command, or the workspace itself.
 */
#include "session/fast_paths.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "security/mutating.hpp"
#include "util/list_helpers.hpp"
#include "util/utf8.hpp"

namespace brenwick::session {

namespace stdfs = std::filesystem;

namespace {

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// English and Indonesian words that mark a sentence and not a command line. One of them after the
// checked command words makes `is_direct_shell_command` refuse the text, so adding a word here
// narrows what counts as a command.
constexpr std::array<std::string_view, 149> kProse{
    "a", "an", "the", "me", "my", "your", "you", "we", "our", "us", "he", "she", "it", "they", "them", "i", "to",
    "for", "in", "on", "at", "by", "from", "with", "about", "into", "through", "after", "before", "between", "under",
    "above", "as", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do", "does", "did",
    "can", "could", "would", "should", "will", "shall", "may", "might", "must", "how", "why", "what", "where",
    "when", "who", "whom", "which", "this", "that", "these", "those", "there", "here", "code", "script",
    "function", "write", "create", "implement", "explain", "help", "fix", "please", "want", "need", "tell", "show",
    "give", "generate", "design", "check", "analyze", "audit", "review", "bug", "bugs", "error", "errors", "issue",
    "issues", "problem", "problems", "yang", "dan", "di", "ke", "dari", "ini", "itu", "untuk", "pada", "dengan",
    "adalah", "sebagai", "saya", "aku", "kami", "kita", "kamu", "dia", "mereka", "bisa", "dapat", "tolong", "bantu",
    "buat", "buatkan", "bikin", "bikinin", "gimana", "bagaimana", "kenapa", "mengapa", "cara", "apakah", "apa",
    "siapa", "dimana", "kapan", "ada", "tidak", "nggak", "gak", "tak", "bukan", "perbaiki", "jelaskan", "coba",
    "kasih", "tahu", "kode", "skrip", "fungsi"};

constexpr std::array<std::string_view, 30> kGit{
    "status", "diff", "log", "branch", "checkout", "switch", "commit", "add", "push", "pull",
    "clone", "fetch", "rebase", "merge", "reset", "restore", "stash", "tag", "show", "remote",
    "init", "clean", "rev-parse", "config", "rm", "mv", "cherry-pick", "bisect", "blame", "shortlog"};

// One entry covers two program names that share their accepted second words; a tool with a single
// name repeats it, as go does.
struct ToolWords {
    std::array<std::string_view, 2> names;
    std::vector<std::string_view> second;
};

const std::vector<ToolWords>& tool_words() {
    static const std::vector<ToolWords> kTools{
        {{"go", "go"}, {"run", "vet", "mod", "get", "fmt", "env", "test", "tool", "work", "build", "clean", "install", "version"}},
        {{"cargo", "cargo"}, {"build", "check", "clean", "bench", "run", "doc", "add", "fmt", "clippy", "remove", "update",
                              "test", "tree", "publish", "init", "new", "metadata", "install", "uninstall", "vendor",
                              "version", "help"}},
        {{"npm", "pnpm"}, {"i", "rm", "ci", "ls", "run", "add", "dev", "test", "lint", "exec", "init", "list", "node",
                           "start", "build", "audit", "serve", "remove", "update", "create", "install", "outdated"}},
        {{"yarn", "bun"}, {"i", "rm", "ci", "ls", "run", "add", "dev", "test", "lint", "exec", "init", "list", "node",
                           "start", "build", "audit", "serve", "remove", "update", "create", "install", "outdated"}},
        {{"pip", "pip3"}, {"list", "show", "check", "cache", "freeze", "install", "download", "uninstall"}},
        {{"docker", "docker-compose"}, {"ps", "up", "rm", "rmi", "run", "exec", "stop", "logs", "kill", "pull", "push",
                                        "info", "down", "build", "start", "images", "volume", "compose", "restart",
                                        "network", "inspect", "version"}},
    };
    return kTools;
}

// Any of these words stops `direct_command_for_prompt`: "don't run app.js" and "run app.js after
// lunch" are not orders to run it now.
constexpr std::array<std::string_view, 33> kQuestion{
    "bagaimana", "gimana", "cara", "jelaskan", "explain", "how", "why", "kenapa", "mengapa", "apakah", "apa",
    "what", "tanya", "ask", "jangan", "don't", "not", "tidak", "bukan", "gak", "nggak", "tak", "never", "stop",
    "berhenti", "kalau", "jika", "if", "when", "sebelum", "before", "setelah", "after"};
constexpr std::array<std::string_view, 15> kChange{"perbaiki", "fix", "debug", "buatkan", "bikin", "buat", "tulis", "write",
                                                   "create", "analisis", "audit", "review", "ubah", "edit", "update"};
constexpr std::array<std::string_view, 3> kRun{"jalankan", "eksekusi", "run"};

std::vector<std::string> split_ws(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_file_quiet(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec);
}

bool exists_quiet(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(p, ec);
}

// Digits go along with punctuation, so "(please)," gives "please" and "fix2" gives "fix". Bytes
// from 0x80 up count as letters, so a UTF-8 character is not cut in half.
std::string_view trim_non_alpha(std::string_view w) {
    auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || (static_cast<unsigned char>(c) >= 0x80); };
    while (!w.empty() && !alpha(w.front())) w.remove_prefix(1);
    while (!w.empty() && !alpha(w.back())) w.remove_suffix(1);
    return w;
}

std::string python_interpreter(const stdfs::path& ws) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kVenvs{{
        {"venv/Scripts/python.exe", "venv\\Scripts\\python.exe"},
        {".venv/Scripts/python.exe", ".venv\\Scripts\\python.exe"},
        {"venv/bin/python", "venv/bin/python"},
        {".venv/bin/python", ".venv/bin/python"},
    }};
    // The first path that exists wins, in table order. The text returned is relative to the
    // workspace, so a command built from it has to be run from there.
    for (const auto& [path, shown] : kVenvs) {
        if (exists_quiet(ws / path)) return std::string(shown);
    }
    return "python";
}

std::optional<std::string> interpreter_for(std::string_view ext, const stdfs::path& ws) {
    if (ext == "py") return python_interpreter(ws);
    if (ext == "js") return "node";
    if (ext == "ts") return "bun";
    if (ext == "sh") return "bash";
    if (ext == "rb") return "ruby";
    return std::nullopt;
}

}  // namespace

bool has_prose_word_from(std::span<const std::string> words, std::size_t start) {
    for (std::size_t i = start; i < words.size(); ++i) {
        if (in(kProse, utf8::to_lower(trim_non_alpha(words[i])))) return true;
    }
    return false;
}

bool contains_word_pair(std::span<const std::string> words, std::string_view first, std::string_view second) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == first && words[i + 1] == second) return true;
    }
    return false;
}

bool is_direct_shell_command(std::string_view raw, const stdfs::path& ws) {
    std::string_view text = utf8::trim(raw);
    if (text.empty() || text.find('\n') != std::string_view::npos || text.find('?') != std::string_view::npos) return false;
    // A leading "!" accepts the rest unread, prose included, but only after the newline and
    // question mark tests.
    if (text.starts_with('!')) return true;
    // Quoted text is removed before the words are judged, so that a commit message such as "fix
    // the bug" does not make a git command look like prose.
    std::vector<std::string> words = split_ws(security::strip_quoted_segments(text));
    if (words.empty()) return false;
    std::string first = utf8::to_lower(words[0]);
    // A path that starts in the current folder is taken as a program: "./run.sh fast" passes and
    // "./run.sh please" does not.
    if (first.size() >= 2 && (first.starts_with("./") || first.starts_with(".\\"))) return !has_prose_word_from(words, 1);
    const bool has_second = words.size() >= 2;
    const std::string second = has_second ? words[1] : std::string();
    const std::string second_lower = utf8::to_lower(second);
    auto no_prose_after_second = [&] { return !has_prose_word_from(words, 2); };
    auto names_file = [&] { return is_file_quiet(ws / second); };
    // A bare "git" is refused. "git show HEAD" passes, while "git show me the log" fails on its
    // third word, "me".
    if (first == "git") {
        return has_second && (in(kGit, second_lower) || second.starts_with('-')) && no_prose_after_second();
    }
    for (const ToolWords& t : tool_words()) {
        if (first == t.names[0] || first == t.names[1]) {
            bool known = std::find(t.second.begin(), t.second.end(), second_lower) != t.second.end();
            // "go test ./..." passes; "go through the code" fails because "through" is not among
            // the second words of go.
            return has_second && (known || second.starts_with('-')) && no_prose_after_second();
        }
    }
    // For interpreters and rustc the second word must be an option, have a listed suffix or name a
    // file in the workspace. The suffix is enough without the file: "python app.py" passes even if
    // app.py does not exist.
    auto path_tool = [&](std::initializer_list<std::string_view> suffixes) {
        if (!has_second) return false;
        bool ok = second.starts_with('-') ||
                  std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return second.ends_with(s); }) ||
                  names_file();
        return ok && no_prose_after_second();
    };
    if (first == "python" || first == "python3" || first == "py") return path_tool({".py", ".pyc", ".pyw"});
    if (first == "node") return path_tool({".js", ".mjs", ".cjs", ".ts"});
    if (first == "rustc") return path_tool({".rs"});
    if (first == "cat") {
        return has_second && (second.find('.') != std::string::npos || names_file()) && no_prose_after_second();
    }
    if (first == "make") {
        // "make" also starts English sentences, so a makefile in the workspace is required, and
        // without an option there may be at most two more words: "make test" passes, "make me a
        // table" does not.
        if (!exists_quiet(ws / "Makefile") && !exists_quiet(ws / "makefile")) return false;
        if (words.size() == 1 || second.starts_with('-')) return true;
        return words.size() < 4 && !has_prose_word_from(words, 1);
    }
    if (first == "ls" || first == "pwd" || first == "dir") return words.size() < 4 && !has_prose_word_from(words, 1);
    if (first == "pytest") return !has_prose_word_from(words, 1);
    return false;
}

std::optional<std::string> direct_command_for_prompt(std::string_view raw, const stdfs::path& ws) {
    std::string_view text = utf8::trim(raw);
    if (text.empty() || text.find('\n') != std::string_view::npos || text.find('?') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string lower = utf8::to_lower(text);
    std::vector<std::string> words;
    std::string cur;
    // The text is split twice. `words` drops punctuation but keeps apostrophes, dots and
    // underscores, so "don't" and "app.js" stay whole; `pieces` below splits at white space only.
    for (char c : lower) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || u >= 0x80 || c == '\'' || c == '.' || c == '_') {
            cur += c;
        } else if (!cur.empty()) {
            words.push_back(std::exchange(cur, {}));
        }
    }
    if (!cur.empty()) words.push_back(cur);
    for (const std::string& w : words) {
        if (in(kQuestion, w) || in(kChange, w)) return std::nullopt;
    }
    if (contains_word_pair(words, "cek", "bug")) return std::nullopt;
    std::vector<std::string> pieces = split_ws(lower);
    // Only short requests go on, of at most seven pieces.
    if (pieces.size() >= 8) return std::nullopt;
    bool run = std::any_of(words.begin(), words.end(), [](const std::string& w) { return in(kRun, w); }) ||
               contains_word_pair(words, "coba", "tes") || contains_word_pair(words, "coba", "test");
    if (!run) return std::nullopt;
    std::error_code ec;
    // Only the top level of the workspace is searched. Directory order is unspecified, so when a
    // prompt names two scripts, which one is picked is not fixed.
    stdfs::directory_iterator it(ws, ec);
    if (ec) return std::nullopt;
    for (const stdfs::directory_entry& entry : it) {
        std::error_code e;
        if (!entry.is_regular_file(e)) continue;
        std::string name = entry.path().filename().string();
        if (!utf8::is_valid(name)) continue;
        std::string lname = utf8::to_lower(name);
        size_t dot = lname.rfind('.');
        // Skips names without an extension, dot files such as .env and names that end in a dot.
        if (dot == std::string::npos || dot == 0 || dot + 1 == lname.size()) continue;
        std::string stem = lname.substr(0, dot);
        std::string ext = lname.substr(dot + 1);
        // The stem and the extension as two whole consecutive pieces: "run
        // app js" names app.js, never p.js.
        bool mentioned = std::find(pieces.begin(), pieces.end(), lname) != pieces.end() ||
                         contains_word_pair(pieces, stem, ext);
        if (!mentioned) continue;
        // Matching uses the lowered name, the command uses the real one: "run app.js" with App.js
        // on disk gives node followed by the quoted App.js. An extension without an interpreter
        // moves on to the next file.
        if (auto interp = interpreter_for(ext, ws)) return *interp + " " + shell_quote(name);
    }
    return std::nullopt;
}

bool is_bug_hunt_request(std::string_view raw) {
    std::string text = utf8::to_lower(utf8::trim(raw));
    auto any = [&](std::initializer_list<std::string_view> list) {
        return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
    };
    // Substrings are searched, so "bugs" and "checking" count, and one repair word anywhere
    // overrules the rest: "check bugs in src" is a hunt, "check and fix bugs" is not.
    if (any({"fix", "perbaiki", "patch", "benerin", "sembuhkan", "repair"})) return false;
    return any({"cek", "cari", "periksa", "scan", "audit", "hunt", "check", "detect", "ada", "lihat"}) &&
           any({"bug", "celah", "defect", "flaw", "hazard", "vulnerability"});
}

std::string target_path_from_prompt(std::string_view text, const stdfs::path& ws) {
    static constexpr std::string_view kStrip = "!\"'(),:?`";
    // Filler words are skipped before the disk is asked, so "check this folder" does not pick a
    // directory that happens to be called folder.
    static constexpr std::array<std::string_view, 10> kFiller{".", "di", "ke", "ini", "itu", "file", "folder",
                                                              "proyek", "project", "direktori"};
    for (std::string word : split_ws(text)) {
        // Peels quotes and punctuation off both ends but not from the middle, so "(src/main.cpp),"
        // becomes src/main.cpp.
        size_t b = word.find_first_not_of(kStrip);
        if (b == std::string::npos) continue;
        size_t e = word.find_last_not_of(kStrip);
        word = word.substr(b, e - b + 1);
        if (word.empty() || in(kFiller, word)) continue;
        // The first word that exists wins. An absolute word replaces the workspace in the `/`
        // join, so the second test matters for paths relative to the process's current folder.
        if (exists_quiet(ws / word)) return (ws / word).string();
        if (exists_quiet(word)) return word;
    }
    return ws.string();
}

}  // namespace brenwick::session
