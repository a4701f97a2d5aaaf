/*
 * Turns the import-like statements of one source file into entries of a ModuleCandidateMap: a
 * lower-cased module or alias name leads to the paths where that module may lie. A typical
 * resolver picks out a statement, drops library targets, resolves the rest against `dir` and
 * passes the candidate list to `insert_module_candidates`. The paths are built from text alone, so
 * a candidate need not exist. Statements that span lines are first joined for Python and
 * JavaScript; the JavaScript side also carries a StatementReader from string to string, which
 * relies on being asked for rising positions in one unchanged text.
 */
#include "code_facts/resolvers.hpp"

#include <algorithm>
#include <array>

#include "code_facts/internal.hpp"
#include "code_facts/paths.hpp"
#include "code_facts/symbols.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::code_facts {

namespace {

using detail::in_table;
using detail::last_component;

using Candidates = std::vector<std::string>;

// Only these endings are cut from an include to form its stem. "table.inc" keeps its ending, so
// its key is "table.inc" and a companion is "table.inc.h".
constexpr std::array<std::string_view, 7> kCExtensions = {"c", "h", "hh", "cc", "hpp", "hxx", "cpp"};
constexpr std::array<std::string_view, 5> kCCompanionExtensions = {"h", "hpp", "c", "cpp", "cc"};

// The first match wins and ends the search, so ".d.ts" must stand before ".ts"; otherwise
// "types.d.ts" would leave the stem "types.d". These entries carry the dot, the candidate
// extensions below do not.
constexpr std::array<std::string_view, 7> kScriptExtensions = {".d.ts", ".tsx", ".ts", ".jsx", ".mjs", ".cjs", ".js"};
constexpr std::array<std::string_view, 6> kScriptCandidateExtensions = {"ts", "tsx", "js", "jsx", "mjs", "cjs"};
constexpr std::array<std::string_view, 8> kAssetExtensions = {"css", "svg", "png", "jpg", "scss", "sass", "less", "json"};

// Standard-library roots, then the module hosts of the Go project's extended
// libraries, its protocol-buffer and RPC packages, the versioned-package
// redirector and the Kubernetes project.
constexpr std::array<std::string_view, 46> kGoIgnoredRoots = {
    "go",      "io",      "os",       "fmt",      "log",     "net",      "flag",      "hash",
    "html",    "maps",    "math",     "mime",     "path",    "sort",     "sync",      "text",
    "time",    "bufio",   "bytes",    "debug",    "embed",   "image",    "index",     "crypto",
    "errors",  "expvar",  "regexp",   "slices",   "unsafe",  "archive",  "context",   "reflect",
    "runtime", "strconv", "strings",  "syscall",  "testing", "unicode",  "compress",  "database",
    "encoding", "container", "golang.org", "google.golang.org", "gopkg.in", "k8s.io"};

// The closing dot keeps a match on whole package parts: "java." does not catch "javafx.scene".
constexpr std::array<std::string_view, 14> kJvmLibraryPrefixes = {
    "java.",    "javax.",    "kotlin.",   "kotlinx.",    "jakarta.",            "android.",   "androidx.",
    "io.netty.", "io.ktor.", "org.junit.", "org.springframework.", "org.slf4j.", "com.fasterxml.", "com.google."};

using detail::kStatementBreaks;
using detail::starts_followed_by;

// Compared with the first part of an absolute import only, so "os" also covers "os.path". Relative
// imports are not checked against it, since a leading dot already says that the module is local.
constexpr std::array<std::string_view, 189> kKnownPythonModules = {
    "gc", "io", "os", "re", "uv", "abc", "bs4", "csv",
    "jwt", "pip", "ssl", "sys", "xml", "copy", "enum", "glob",
    "grpc", "gzip", "hmac", "html", "http", "huey", "json", "lxml",
    "math", "pika", "rich", "time", "toml", "tqdm", "uuid", "yaml",
    "zlib", "arrow", "attrs", "boto3", "click", "cmath", "email", "errno",
    "fcntl", "flask", "heapq", "httpx", "kafka", "motor", "numpy", "queue",
    "redis", "scipy", "shlex", "tomli", "torch", "typer", "types", "ujson",
    "base64", "bcrypt", "bisect", "cattrs", "celery", "ctypes", "django", "dotenv",
    "duckdb", "google", "jinja2", "loguru", "openai", "orjson", "pandas", "pickle",
    "poetry", "polars", "pprint", "pytest", "pyyaml", "random", "shutil", "signal",
    "socket", "string", "struct", "timeit", "typing", "urllib", "aiohttp", "alembic",
    "asyncio", "asyncpg", "backoff", "decimal", "difflib", "fastapi", "hashlib", "inspect",
    "litellm", "logging", "msgpack", "passlib", "pathlib", "pkgutil", "psycopg", "pyarrow",
    "pymongo", "secrets", "sklearn", "sqlite3", "tarfile", "tomllib", "tornado", "urllib3",
    "uvicorn", "weakref", "zipfile", "aiofiles", "argparse", "botocore", "builtins", "chromadb",
    "colorama", "datasets", "datetime", "dateutil", "dramatiq", "filelock", "operator", "pendulum",
    "pinecone", "platform", "psycopg2", "pydantic", "requests", "selenium", "sqlmodel", "tabulate",
    "tempfile", "tenacity", "textwrap", "tiktoken", "unittest", "warnings", "werkzeug", "anthropic",
    "fractions", "functools", "importlib", "itertools", "langchain", "packaging", "selectors", "starlette",
    "structlog", "threading", "traceback", "__future__", "cachetools", "concurrent", "contextlib", "matplotlib",
    "playwright", "sentry_sdk", "setuptools", "sqlalchemy", "statistics", "subprocess", "tensorflow", "tokenizers",
    "websockets", "apscheduler", "collections", "contextvars", "dataclasses", "marshmallow", "unicodedata", "cryptography",
    "transformers", "elasticsearch", "opentelemetry", "pkg_resources", "qdrant_client", "langchain_core", "pytest_asyncio", "huggingface_hub",
    "multiprocessing", "prometheus_client", "pydantic_settings", "typing_extensions", "langchain_community",
};

std::string lower(std::string_view s) { return text::ascii_lower(s); }

std::string_view trim(std::string_view s) { return utf8::trim(s); }

// Takes off the whole run, not just one: "a;;" gives "a".
std::string_view strip_trailing(std::string_view s, char c) {
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// The two ends are stripped independently and need not match, so a word cut in the middle of a
// quoted text still loses its one quote.
std::string_view strip_quote_chars(std::string_view s) {
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return s;
}

std::string_view strip_suffix(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

// A path that climbs above the root adds nothing, so the list may stay shorter than the number of
// calls.
void push_joined(Candidates& out, std::string_view dir, const std::string& relative) {
    if (auto joined = join_relative_path(dir, relative)) out.push_back(std::move(*joined));
}

// Keeps the first occurrence and thus the order of preference. The linear search is fine for the
// handful of candidates one import has.
void push_unique(Candidates& out, std::string path) {
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
}

// A file's own module key: the lower-cased last component of its stem.
std::string key_of_stem(std::string_view stem) { return lower(last_component(stem)); }

std::string concat(std::string_view a, std::string_view b, std::string_view c) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
}

// Quoted strings of a joined JavaScript text, read as the scanner sees them.
struct QuotedString {
    std::size_t open;   // index of the opening quote
    std::size_t close;  // index of the closing quote
};

// `open` must be the index of a quote character, which then decides what closes the string. A line
// feed does not end it, as template strings may span lines. None when the text ends first.
std::optional<QuotedString> read_quoted(std::string_view text, std::size_t open) {
    const char quote = text[open];
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Steps over the escaped character, so that in "a\"b" the inner quote does not close
            // the string.
            ++i;
        } else if (text[i] == quote) {
            return QuotedString{open, i};
        }
    }
    return std::nullopt;
}

bool is_js_word_char(char c) { return detail::is_ident_char(c) || c == '$'; }

std::string_view trim_end(std::string_view s) { return utf8::trim_end(s); }

// Tells a module string from any other string by what stands right before it. White space before
// the quote is ignored, so "require( './x')" counts too. "from" and "import" must be whole words:
// a name ending in "from" does not qualify.
bool opens_module_string(std::string_view prefix) {
    const std::string_view t = trim_end(prefix);
    return ends_with_word(t, "from") || ends_with_word(t, "import") || t.ends_with("require(") ||
           t.ends_with("import(");
}

// The package root of a dotted module: the directory part before the last
// component of `dir` that equals the module's first part.
std::optional<std::string> python_package_root(std::string_view dir, std::string_view first_part) {
    if (dir == ".") return std::nullopt;
    const auto components = text::split(dir, '/');
    // Searched from the end, so the innermost match wins. For "shop" in "src/shop/api" the match
    // is k = 1 and the root "src"; in "shop/lib/shop/api" it is k = 2 and the root "shop/lib".
    for (std::size_t k = components.size(); k-- > 0;) {
        if (components[k] != first_part) continue;
        // Joining no components would give an empty text, while the root is written "." everywhere
        // else.
        if (k == 0) return ".";
        return text::join(std::vector<std::string>(components.begin(), components.begin() + k), "/");
    }
    return std::nullopt;
}

// Returns at least one piece, even for an empty text, so callers may read element 0 unchecked.
// Empty pieces are kept: "a," gives "a" and "". The pieces view `s`, which must outlive them.
std::vector<std::string_view> split_views(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// "name as alias" (the alias absent without " as ").
std::pair<std::string_view, std::optional<std::string_view>> split_alias(std::string_view item) {
    const auto as = item.find(" as ");
    if (as == std::string_view::npos) return {trim(item), std::nullopt};
    return {trim(item.substr(0, as)), trim(item.substr(as + 4))};
}

// True when the last component of `dir` is `first_part`. The test for "/" keeps "src/myshop" from
// counting as "shop"; the size test before it keeps the index in range.
bool names_enclosing_package(std::string_view dir, std::string_view first_part) {
    return dir == first_part || (dir.size() > first_part.size() && dir.ends_with(first_part) &&
                                 dir[dir.size() - first_part.size() - 1] == '/');
}

// Reads the part after "import ", such as "a.b as c, d", one comma item at a time.
void read_python_import(ModuleCandidateMap& map, std::string_view dir, std::string_view modules) {
    for (std::string_view item : split_views(modules, ',')) {
        auto [module, alias] = split_alias(item);
        if (module.empty() || module.starts_with('.')) continue;
        const auto parts = split_views(module, '.');
        if (is_known_python_module(parts[0])) continue;
        add_python_module_candidates(map, dir, parts, alias);
        // A file inside the package may name it in full. In "src/shop", "shop.cart" is read a
        // second time as plain "cart", which is looked for beside the file; both readings share
        // the key "cart".
        if (parts.size() >= 2 && names_enclosing_package(dir, parts[0]))
            add_python_module_candidates(map, dir, std::span(parts).subspan(1), alias);
    }
}

// Reads the part after "from ". Three forms differ: "pkg.mod import x" is absolute, ".mod import
// x" is relative with a module, and ". import x" is relative with only dots. The imported names
// matter in the last form alone, because there they can be modules themselves.
void read_python_from_import(ModuleCandidateMap& map, std::string_view dir, std::string_view rest) {
    const auto at = rest.find(" import ");
    if (at == std::string_view::npos) return;
    const std::string_view module = trim(rest.substr(0, at));
    const std::string_view names = rest.substr(at + 8);
    if (module.empty()) return;
    // For a module of dots only the search finds nothing and returns npos; the minimum turns that
    // into the full length, which the test for the dots-only form relies on.
    const std::size_t dots = std::min(module.find_first_not_of('.'), module.size());
    if (dots == 0) {
        const auto parts = split_views(module, '.');
        if (is_known_python_module(parts[0])) return;
        add_python_module_candidates(map, dir, parts, std::nullopt);
        if (parts.size() >= 2 && names_enclosing_package(dir, parts[0]))
            add_python_module_candidates(map, dir, std::span(parts).subspan(1), std::nullopt);
        return;
    }
    std::string base(dir);
    // One dot means `dir` itself, so counting starts at 1 and each further dot goes up one level:
    // "..models" in "src/shop/api" starts from "src/shop". An import that would leave the root is
    // dropped.
    for (std::size_t k = 1; k < dots; ++k) {
        if (base == ".") return;
        base = parent_dir_or_dot(base);
    }
    if (dots == module.size()) {
        // The brackets of "(a, b as c)" become spaces, which the trimming in `split_alias`
        // removes. `cleaned` must live as long as the loop, since the items are views into it.
        std::string cleaned(names);
        std::replace(cleaned.begin(), cleaned.end(), '(', ' ');
        std::replace(cleaned.begin(), cleaned.end(), ')', ' ');
        for (std::string_view item : split_views(cleaned, ',')) {
            auto [name, alias] = split_alias(item);
            if (name == "*" || !is_identifier(name)) continue;
            const std::array<std::string_view, 1> single{name};
            add_python_module_candidates(map, base, single, alias);
        }
        return;
    }
    const auto parts = split_views(module.substr(dots), '.');
    add_python_module_candidates(map, base, parts, std::nullopt);
    // The leading package gets its own entry as well: ".a.b" in "src" adds "src/a/b.py" under "b"
    // and "src/a.py" and "src/a/__init__.py" under "a".
    if (parts.size() > 1) add_python_module_candidates(map, base, std::span(parts).first(1), std::nullopt);
}

}  // namespace

// In these files "mod x;" names a file beside them. In another file, such as "net.rs", it would
// name "net/x.rs", a path that `resolve_rust_modules` does not build.
bool is_rust_module_root(std::string_view path) {
    const std::string_view name = last_component(path);
    return name == "lib.rs" || name == "mod.rs" || name == "main.rs";
}

// A module may be a single file or a directory with "mod.rs", so both are offered: "parser" in
// "src" gives "src/parser.rs" and "src/parser/mod.rs".
void resolve_rust_modules(ModuleCandidateMap& map, std::string_view path, std::string_view dir,
                          std::string_view text) {
    if (!is_rust_module_root(path)) return;
    for (const auto& name : declared_rust_modules(text)) {
        Candidates c;
        push_joined(c, dir, name + ".rs");
        push_joined(c, dir, name + "/mod.rs");
        insert_module_candidates(map, lower(name), std::move(c));
    }
}

// Handles quoted includes and leaves out the angle-bracket form. Targets are resolved against the
// including file's directory only, not against any include path. "../util/text.hpp" seen in
// "src/net" gives the key "text" and the candidates "src/util/text.hpp", then the same stem with
// .h, .c, .cpp and .cc.
void resolve_c_includes(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines) {
    for (const auto& line : lines) {
        std::string_view t = trim(line);
        if (!t.starts_with('#')) continue;
        // The preprocessor allows blanks between "#" and the directive name, as in "#  include".
        std::string_view rest = utf8::trim_start(t.substr(1));
        if (!rest.starts_with("include")) continue;
        rest = utf8::trim_start(rest.substr(7));
        if (!rest.starts_with('"')) continue;
        const auto close = rest.find('"', 1);
        if (close == std::string_view::npos) continue;
        const std::string_view include = rest.substr(1, close - 1);
        if (trim(include).empty()) continue;
        auto resolved = join_relative_path(dir, include);
        if (!resolved) continue;
        std::string stem = *resolved;
        if (auto dot = resolved->rfind('.'); dot != std::string::npos) {
            // The last dot may belong to a directory: for "v1.2/defs" the text after it is
            // "2/defs", which is no known extension, so the stem stays whole.
            if (in_table(kCExtensions, lower(std::string_view(*resolved).substr(dot + 1)))) stem.resize(dot);
        }
        // The path as written comes first. `push_unique` then keeps it from being listed twice
        // when its own extension comes up among the companions.
        Candidates c{*resolved};
        for (std::string_view ext : kCCompanionExtensions) push_unique(c, stem + "." + std::string(ext));
        insert_module_candidates(map, key_of_stem(stem), std::move(c));
    }
}

// Accepts "source" and its short form ".", but only with a target that begins with "./" or "../"
// and ends in .sh or .bash. Targets built from variables or searched on PATH have no path that
// could be resolved here.
void resolve_shell_sources(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines) {
    for (const auto& line : lines) {
        std::string_view t = trim(line);
        std::string_view rest;
        if (t.starts_with("source ")) {
            rest = t.substr(7);
        } else if (t.starts_with(". ")) {
            rest = t.substr(2);
        } else {
            continue;
        }
        rest = trim(rest);
        const auto space = rest.find_first_of(" \t\n\v\f\r");
        // The target ends at the first white space, so arguments passed to the sourced script are
        // dropped; without any, npos takes the whole rest.
        const std::string_view target = strip_quote_chars(rest.substr(0, space));
        const bool relative = (target.starts_with("./") && target.size() > 2) || target.starts_with("../");
        if (!relative || !(target.ends_with(".sh") || target.ends_with(".bash"))) continue;
        auto resolved = join_relative_path(dir, target);
        if (!resolved) continue;
        std::string_view stem = *resolved;
        stem = stem.ends_with(".bash") ? strip_suffix(stem, ".bash") : strip_suffix(stem, ".sh");
        insert_module_candidates(map, key_of_stem(stem), {*resolved});
    }
}

// Cuts the statement at every quote of either kind, so pieces with an odd number lie inside
// quotes. In "require_once __DIR__ . '/lib/db.php';" piece 1 is "/lib/db.php". Its leading slash
// only joins it to the directory, so it is removed, and in "src" the result is "src/lib/db.php"
// under the key "db".
void resolve_php_includes(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines) {
    for (const auto& line : lines) {
        std::string_view t = trim(line);
        bool statement = false;
        for (std::string_view w : {"require", "require_once", "include", "include_once"}) {
            statement = statement || starts_followed_by(t, w, kStatementBreaks);
        }
        if (!statement) continue;
        std::size_t piece = 0;
        std::size_t start = 0;
        // Runs one step past the last character, so that the piece after the last quote is handled
        // like the others.
        for (std::size_t i = 0; i <= t.size(); ++i) {
            if (i < t.size() && t[i] != '\'' && t[i] != '"') continue;
            const std::string_view text = t.substr(start, i - start);
            start = i + 1;
            // The counter stands on the left of the test because it must advance for skipped
            // pieces too; otherwise inside and outside would change places.
            if (piece++ % 2 == 0 || !text.ends_with(".php")) continue;
            std::string_view rel = text;
            while (rel.starts_with('/')) rel.remove_prefix(1);
            auto resolved = join_relative_path(dir, rel);
            if (!resolved) continue;
            insert_module_candidates(map, key_of_stem(strip_suffix(*resolved, ".php")), {*resolved});
        }
    }
}

// "require_relative" is relative to the file by definition; a plain "require" counts only with
// "./" or "../", as anything else is searched on Ruby's load path.
void resolve_ruby_requires(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines) {
    for (const auto& line : lines) {
        std::string_view t = trim(line);
        std::string_view rest;
        bool relative_require = false;
        // 17 is the length of the word and the one separator after it. The size test keeps
        // `substr` from throwing on a bare "require_relative".
        if (t.size() >= 17 && starts_followed_by(t, "require_relative", " (")) {
            rest = t.substr(17);
            relative_require = true;
        } else if (t.size() >= 8 && (t.starts_with("require ") || t.starts_with("require("))) {
            rest = t.substr(8);
        } else {
            continue;
        }
        rest = trim(rest);
        while (!rest.empty() && (rest.front() == '(' || rest.front() == ')')) rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == '(' || rest.back() == ')')) rest.remove_suffix(1);
        if (rest.empty()) continue;
        const auto open = rest.find_first_of("'\"");
        if (open == std::string_view::npos) continue;
        const auto close = rest.find_first_of("'\"", open + 1);
        // Without a closing quote the rest of the line is taken as the target.
        const std::string_view target =
            rest.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
        if (!relative_require && !(target.starts_with("./") || target.starts_with("../"))) continue;
        auto resolved = join_relative_path(dir, target);
        if (!resolved) continue;
        // The extension is optional in Ruby, so it is cut and put back: "models/user" and
        // "models/user.rb" both give "models/user.rb".
        const std::string stem(strip_suffix(*resolved, ".rb"));
        insert_module_candidates(map, key_of_stem(stem), {stem + ".rb"});
    }
}

// Two kinds of statement are read: "mod x" declares a neighbour and counts only in a root file,
// while "import" and "use" take a path and count in any file. In "src", "use net/http.sk;" gives
// "src/net/http.sk" and "src/net/http/mod.sk" under the key "http".
void resolve_selkra_imports(ModuleCandidateMap& map, std::string_view path, std::string_view dir,
                            std::span<const std::string> lines) {
    const std::string file = lower(last_component(path));
    const bool root = file == "lib.sk" || file == "mod.sk" || file == "main.sk";
    for (const auto& line : lines) {
        std::string_view t = trim(line);
        if (t.starts_with("mod ")) {
            if (!root) continue;
            const std::string name(trim(strip_trailing(t.substr(4), ';')));
            if (!is_identifier(name)) continue;
            Candidates c;
            push_joined(c, dir, name + ".sk");
            push_joined(c, dir, name + "/mod.sk");
            insert_module_candidates(map, lower(name), std::move(c));
            continue;
        }
        std::string_view rest;
        if (t.size() >= 7 && t.starts_with("import ")) {
            rest = t.substr(7);
        } else if (t.starts_with("use ")) {
            rest = t.substr(4);
        } else {
            continue;
        }
        // The order matters: the semicolon stands outside the quotes, so it has to go before the
        // quotes can be reached at the end.
        rest = strip_quote_chars(trim(strip_trailing(trim(rest), ';')));
        auto resolved = join_relative_path(dir, rest);
        if (!resolved) continue;
        const std::string stem(strip_suffix(*resolved, ".sk"));
        insert_module_candidates(map, key_of_stem(stem), {stem + ".sk", stem + "/mod.sk"});
    }
}

// Joins the lines first, so that an import list spread over several lines is one text, then walks
// from string to string. Each string is judged by the statement text before it. In "src", "import
// Api from './lib/client'" gives the keys "api" and "client", both with the candidates for
// "src/lib/client".
void resolve_js_imports(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined += lines[i];
    }
    const std::string_view text = joined;
    // Shared by all strings of the text, so each part is scanned once and not again from the start
    // for every import. `joined` must not change from here on.
    StatementReader statements;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c != '"' && c != '\'' && c != '`') {
            ++pos;
            continue;
        }
        auto quoted = read_quoted(text, pos);
        if (!quoted) return;  // nothing after an unclosed string is read
        // Moves past the closing quote before any `continue`: the loop is sure to advance, and
        // quotes inside the string are not taken for new ones.
        pos = quoted->close + 1;
        // Template strings are stepped over but not used; reading them to the end keeps quotes
        // inside them from opening strings.
        if (c == '`') continue;
        const std::string_view specifier = text.substr(quoted->open + 1, quoted->close - quoted->open - 1);
        const std::string_view prefix = js_statement_prefix(text, quoted->open, &statements);
        if (!opens_module_string(prefix)) continue;
        if (!specifier.starts_with("./") && !specifier.starts_with("../")) continue;
        auto resolved = join_relative_path(dir, specifier);
        if (!resolved) continue;
        if (auto parts = split_at_last_dot(*resolved); parts && is_asset_extension(parts->second)) continue;
        std::string_view stem = *resolved;
        for (std::string_view ext : kScriptExtensions) {
            if (stem.ends_with(ext)) {
                stem.remove_suffix(ext.size());
                break;
            }
        }
        // A directory import and its index file share one stem: "src/ui/index.js" becomes
        // "src/ui", with the key "ui". A plain "index" in the root has no slash before it and
        // stays.
        stem = strip_suffix(stem, "/index");
        Candidates candidates;
        // Every file form comes before every index form, six of each: "src/ui.ts" through
        // "src/ui.cjs", then "src/ui/index.ts" and so on.
        for (std::string_view ext : kScriptCandidateExtensions) candidates.push_back(concat(stem, ".", ext));
        for (std::string_view ext : kScriptCandidateExtensions) candidates.push_back(concat(stem, "/index.", ext));
        const std::string key = key_of_stem(stem);
        // The binding gets a copy, since the list is moved away in the insertion that follows.
        if (auto binding = js_import_binding_name(prefix)) insert_module_candidates(map, lower(*binding), candidates);
        insert_module_candidates(map, key, std::move(candidates));
    }
}

// Scans forward from the last position and notes the latest break, semicolon and "{", so that
// `js_statement_prefix` can find a statement's start without searching back. `head_` is the first
// character after the latest break that is not white space, or npos.
void StatementReader::advance_to(std::size_t pos) {
    while (at_ < pos) {
        const std::size_t i = at_;
        const char c = text_[i];
        if (c == ';' || c == '\n') {
            // Saves the latest brace and the break before it as they stood when the line ended.
            // Later braces on the new line change only the `last_` fields, so the start of a
            // multi-line list remains known.
            brace_before_break_ = last_brace_;
            break_before_that_brace_ = break_before_last_brace_;
            last_break_ = i;
            if (c == ';') last_semicolon_ = i;
            head_ = npos;
            ++at_;
            continue;
        }
        if (c == '{') {
            last_brace_ = i;
            break_before_last_brace_ = last_break_;
        }
        std::size_t next = at_;
        // Decodes a whole character, because white space in JavaScript text may take more than one
        // byte.
        const char32_t cp = utf8::decode(text_, next);
        if (head_ == npos && !utf8::is_whitespace(cp)) head_ = i;
        // Advances by at least one byte whatever the decoder reports, so the loop cannot stall.
        at_ = std::max(next, at_ + 1);
    }
}

// Returns the text from the start of the statement up to `pos`, as a view into `text`. Without a
// reader a temporary one scans from the beginning; with one, the work continues where the last
// call stopped.
std::string_view js_statement_prefix(std::string_view text, std::size_t pos, StatementReader* reader) {
    StatementReader scratch;
    StatementReader& r = reader ? *reader : scratch;
    pos = std::min(pos, text.size());
    // The reader cannot go back, so an earlier position or another text starts it afresh. A text
    // is recognised by address and length only: changing its contents in place between calls would
    // go unnoticed.
    if (r.text_.data() != text.data() || r.text_.size() != text.size() || pos < r.at_) {
        r = StatementReader();
        r.text_ = text;
    }
    r.advance_to(pos);
    constexpr std::size_t npos = StatementReader::npos;
    // With no break found the statement starts at index 0, otherwise just behind the break.
    auto after = [](std::size_t index) { return index == npos ? 0 : index + 1; };
    // The statement starts after the last ";" or line feed ...
    std::size_t start = after(r.last_break_);
    // What the current line holds before `pos`. For "import {", "a", "} from './x'" on three lines
    // it is "} from ", so the start moves back to the line of the "{", and the prefix begins with
    // "import {".
    const std::string_view head = r.head_ == npos ? std::string_view{} : text.substr(r.head_, pos - r.head_);
    if (head.empty() || head.starts_with('}') || head.starts_with("from")) {
        // ... unless that line closes a brace list: then it began on the line
        // of the last "{" before the break, or failing one after the last ";".
        start = r.brace_before_break_ != npos ? after(r.break_before_that_brace_) : after(r.last_semicolon_);
    }
    return text.substr(start, pos - start);
}

// The size comparison comes first, so the character before the word is read only if there is one.
// "$" counts as part of a word, hence "$from" does not end with "from".
bool ends_with_word(std::string_view text, std::string_view word) {
    const std::string_view t = trim_end(text);
    if (!t.ends_with(word)) return false;
    return t.size() == word.size() || !is_js_word_char(t[t.size() - word.size() - 1]);
}

// Finds the single name that the statement gives to the whole module: X in "import X from",
// "import * as X from", "import X = require(" and "const X = require(". Named lists, destructuring
// and side-effect imports have no such name and give none.
std::optional<std::string> js_import_binding_name(std::string_view statement_prefix) {
    const std::string_view t = trim(statement_prefix);
    auto identifier = [](std::string_view s) -> std::optional<std::string> {
        s = trim(s);
        if (is_identifier(s)) return std::string(s);
        return std::nullopt;
    };
    if (t.size() > 6 && starts_followed_by(t, "import", " \t\n\f\r")) {
        std::string_view r = trim(t.substr(6));
        // "import type X from" binds X just as the plain form does, so the word "type" is taken
        // off before the name is read.
        if (r.starts_with("type ")) r = trim(r.substr(5));
        if (r.ends_with("from")) {
            std::string_view binding = trim_end(r.substr(0, r.size() - 4));
            if (auto star = binding.rfind("* as "); star != std::string_view::npos) binding = binding.substr(star + 5);
            // Any comma left means a default name mixed with others, as in "X, { Y }", and gives
            // no name. A namespace has already been cut out by now, so "X, * as N" gives "N".
            if (binding.empty() || binding.starts_with('{') || binding.find(',') != std::string_view::npos)
                return std::nullopt;
            return identifier(binding);
        }
        const auto eq = r.find('=');
        if (eq != std::string_view::npos && trim_end(r).ends_with("require(")) return identifier(r.substr(0, eq));
        return std::nullopt;
    }
    std::string_view rest;
    if (t.starts_with("const ")) {
        rest = t.substr(6);
    } else if (t.starts_with("let ") || t.starts_with("var ")) {
        rest = t.substr(4);
    } else {
        return std::nullopt;
    }
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view lhs = rest.substr(0, eq);
    // A pattern such as "{ a, b }" or "[a]" takes members out of the module, so no name stands for
    // the module itself.
    if (lhs.find_first_of("{[") != std::string_view::npos) return std::nullopt;
    return identifier(lhs);
}

bool is_asset_extension(std::string_view extension) { return in_table(kAssetExtensions, lower(extension)); }

// Looks at the whole text, not at the last component: "a.b/c" gives "a" and "b/c". The asset check
// can live with that, as "b/c" is no asset extension.
std::optional<std::pair<std::string_view, std::string_view>> split_at_last_dot(std::string_view text) {
    const auto dot = text.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return std::pair{text.substr(0, dot), text.substr(dot + 1)};
}

// Works in two steps: physical lines are joined into statements while a round bracket is open or a
// line ends in a backslash, then each statement is cut at ";" and read. "from . import (", "a,",
// "b)" becomes "from . import ( a, b)".
void resolve_python_imports(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines) {
    std::vector<std::string> statements;
    std::string buffer;
    int depth = 0;
    for (const auto& line : lines) {
        const std::string_view t = trim(line);
        const std::string_view piece = trim(strip_trailing(t, '\\'));
        if (!buffer.empty()) buffer.push_back(' ');
        buffer.append(piece);
        // Held at 0 or above, so that a stray ")" does not cancel the "(" of a later import and
        // cut it short.
        depth = std::max(depth + detail::bracket_delta(line, '(', ')'), 0);
        if (depth > 0 || t.ends_with('\\')) continue;
        statements.push_back(std::move(buffer));
        // A moved-from string has an unspecified value, so it is emptied before the next statement
        // is collected.
        buffer.clear();
    }
    // Keeps the last statement when the text ends inside a bracket or after a backslash.
    if (!buffer.empty()) statements.push_back(std::move(buffer));

    for (const auto& statement : statements) {
        for (std::string_view part : split_views(statement, ';')) {
            part = trim(part);
            if (part.size() >= 5 && part.starts_with("from ")) {
                read_python_from_import(map, dir, part.substr(5));
            } else if (part.size() >= 7 && part.starts_with("import ")) {
                read_python_import(map, dir, part.substr(7));
            }
        }
    }
}

// Offers the module as a file and as a package, from the most likely base to the least. For
// "shop.cart" in "src/shop/api" these are "src/shop/cart.py" (the package root),
// "src/shop/api/shop/cart.py" and "shop/cart.py" (the top), each followed by its "__init__.py"
// form. The key is the last part, "cart".
void add_python_module_candidates(ModuleCandidateMap& map, std::string_view dir,
                                  std::span<const std::string_view> parts, std::optional<std::string_view> alias) {
    // One part that is not an identifier rejects the whole module, which also stops empty parts,
    // as in "a..b", from reaching the path.
    if (parts.empty() || identifier_words(parts).size() != parts.size()) return;
    std::string module_path;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) module_path.push_back('/');
        module_path.append(parts[i]);
    }
    const std::string key = lower(parts.back());
    const std::string file = module_path + ".py";
    const std::string package = module_path + "/__init__.py";

    Candidates c;
    if (auto root = python_package_root(dir, parts[0])) {
        push_joined(c, *root, file);
        push_joined(c, *root, package);
    }
    for (const std::string* rel : {&file, &package}) {
        if (auto joined = join_relative_path(dir, *rel)) push_unique(c, std::move(*joined));
    }
    // With `dir` at the root the step above has already given these two paths.
    if (dir != ".") {
        push_unique(c, file);
        push_unique(c, package);
    }
    insert_module_candidates(map, key, c);
    // The alias leads to the same files as the module's own name; the list is moved only here, at
    // its last use.
    if (alias && is_identifier(*alias)) insert_module_candidates(map, lower(*alias), std::move(c));
}

bool is_known_python_module(std::string_view name) {
    // Built on the first call and kept; C++ makes this initialisation safe when several threads
    // arrive at once.
    static const auto set = detail::table_set(kKnownPythonModules);
    return set.contains(name);
}

// Takes no directory, because Go import paths do not depend on where the importing file lies. A
// block runs from "import (" to a line that begins with ")", with one path per line; outside it
// each "import" line is read by itself.
void resolve_go_imports(ModuleCandidateMap& map, std::span<const std::string> lines) {
    bool in_block = false;
    auto read_quoted_path = [&](std::string_view text) {
        const auto open = text.find('"');
        if (open == std::string_view::npos) return;
        const auto close = text.find('"', open + 1);
        if (close == std::string_view::npos) return;
        // What stands before the opening quote is passed on as the alias text; it is empty for a
        // plain import.
        add_go_import_candidates(map, text.substr(0, open), text.substr(open + 1, close - open - 1));
    };
    for (const auto& line : lines) {
        const std::string_view t = trim(line);
        if (in_block) {
            if (t.starts_with(')')) {
                in_block = false;
            } else {
                read_quoted_path(t);
            }
        } else if (t.starts_with("import (")) {
            in_block = true;
        } else if (t.starts_with("import")) {
            read_quoted_path(t.substr(6));
        }
    }
}

void add_go_import_candidates(ModuleCandidateMap& map, std::string_view alias_text, std::string_view import_path) {
    const auto slash = import_path.find('/');
    // A path of one component, such as "fmt", names no directory below a module, so there is
    // nothing to look for.
    if (slash == std::string_view::npos) return;
    const std::string_view first = import_path.substr(0, slash);
    if (in_table(kGoIgnoredRoots, first)) return;
    const std::string_view package_name = last_component(import_path);
    std::string_view package_path;
    bool found = false;
    // The order of this list decides, not the position in the path: with both "/pkg/" and
    // "/internal/" present, the text is cut at "/internal/".
    for (std::string_view marker : {"/internal/", "/pkg/", "/cmd/"}) {
        if (auto at = import_path.find(marker); at != std::string_view::npos) {
            // The marker's own directory stays in the path: "shop/internal/cart" gives
            // "internal/cart", and from it "internal/cart/cart.go" and "internal/cart.go".
            package_path = import_path.substr(at + 1);
            found = true;
            break;
        }
    }
    if (!found) {
        if (first.find('.') != std::string_view::npos) return;  // a remote module named by its host
        package_path = import_path;
    }
    const std::string base(package_path);
    const Candidates candidates{base + "/" + std::string(package_name) + ".go", base + ".go"};
    const std::string_view alias = trim(alias_text);
    // "_" and "." are import modes, not names that the code can use, so they get no entry.
    if (!(alias == "." || alias == "_") && is_identifier(alias)) insert_module_candidates(map, lower(alias), candidates);
    insert_module_candidates(map, lower(package_name), candidates);
}

// Two passes: the first finds the source root by taking the package path off the end of `dir`, the
// second resolves imports against that root. For "org.shop.cart" in "app/java/org/shop/cart" the
// root is "app/java", and "org.shop.user.User" gives "app/java/org/shop/user/User.java" and ".kt"
// under the key "user".
void resolve_jvm_imports(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines) {
    std::optional<std::string> source_root;
    std::string own_prefix;
    std::string package_prefix;
    for (const auto& line : lines) {
        const std::string_view t = trim(line);
        if (!t.starts_with("package ")) continue;
        const std::string_view package = trim(strip_trailing(t.substr(8), ';'));
        if (package.empty()) continue;
        std::string package_path(package);
        std::replace(package_path.begin(), package_path.end(), '.', '/');
        // When the directory does not mirror the package, the source root cannot be worked out
        // this way, and without a root no import of the file is resolved.
        if (!dir.ends_with(package_path)) continue;
        std::string_view root = dir.substr(0, dir.size() - package_path.size());
        source_root = std::string(strip_trailing(root, '/'));
        const auto segments = split_views(package, '.');
        own_prefix = std::string(segments[0]) + ".";
        // The first two package parts stand for the project: from "org.shop.cart" comes
        // "org.shop.", so imports from sibling packages are followed while other "org." packages
        // are not.
        if (segments.size() >= 2) own_prefix += std::string(segments[1]) + ".";
        package_prefix = std::string(package) + ".";
        break;
    }
    if (!source_root) return;

    for (const auto& line : lines) {
        const std::string_view t = trim(line);
        if (!t.starts_with("import ")) continue;
        const std::string_view rest = trim(strip_trailing(trim(t.substr(7)), ';'));
        // The last part of a static import is a member, not a class, so it would lead to a wrong
        // file name.
        if (rest.starts_with("static ")) continue;
        auto [name, alias] = split_alias(rest);
        // A wildcard names a package and no class, so there is no single file to offer.
        if (name.ends_with(".*")) continue;
        if (std::any_of(kJvmLibraryPrefixes.begin(), kJvmLibraryPrefixes.end(),
                        [&](std::string_view p) { return name.starts_with(p); }))
            continue;
        if (!name.starts_with(own_prefix) && !name.starts_with(package_prefix)) continue;
        const std::string_view class_name = name.substr(name.rfind('.') + 1);
        if (!is_identifier(class_name)) continue;
        std::string relative(name);
        std::replace(relative.begin(), relative.end(), '.', '/');
        // An empty root means that the packages start at the top; adding "/" there would give a
        // path with a leading slash.
        const std::string base = source_root->empty() ? relative : *source_root + "/" + relative;
        const Candidates candidates{base + ".java", base + ".kt"};
        if (alias && is_identifier(*alias)) insert_module_candidates(map, lower(*alias), candidates);
        insert_module_candidates(map, lower(class_name), candidates);
    }
}

}  // namespace brenwick::code_facts
