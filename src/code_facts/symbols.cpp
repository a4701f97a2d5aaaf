/*
 * Picks code names out of plain text by scanning bytes forward. Qualified references come from two
 * separate passes, one for "::" paths and one for dotted chains, both resting on next_identifier
 * and scan_identifier_at. referenced_names_for_claim uses the same scanner to find telling
 * identifiers in a claim, then gathers the names recorded for seen files that the claim's paths or
 * identifiers point to. declared_rust_modules reads line by line and carries the block comment
 * state from one line to the next. The name tables serve as filters, inside the dotted pass or
 * through the small lookup functions.
 */
#include "code_facts/symbols.hpp"

#include <array>
#include <unordered_set>

#include "code_facts/imports.hpp"
#include "code_facts/internal.hpp"
#include "code_facts/paths.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::code_facts {

namespace {

using detail::in_table;
using detail::is_ident_char;
using detail::is_scan_space;

// The array size must equal the number of entries. A size too large would fill the rest with empty
// views, and the empty name would then count as well known.
constexpr std::array<std::string_view, 218> kWellKnownRustNames = {
    "E", "T", "U", "V", "Fn", "Rc", "fs", "i8",
    "io", "os", "rc", "u8", "Any", "Arc", "Box", "Cow",
    "Pin", "Vec", "any", "cmp", "csv", "env", "f32", "f64",
    "ffi", "fmt", "i16", "i32", "i64", "log", "lru", "mem",
    "net", "num", "ops", "pin", "ptr", "std", "str", "u16",
    "u32", "u64", "url", "vec", "CStr", "Cell", "Copy", "Drop",
    "File", "Path", "Poll", "Self", "Send", "Sync", "Weak", "arch",
    "axum", "bool", "cell", "char", "clap", "core", "dirs", "hash",
    "hint", "http", "i128", "iter", "libc", "path", "rand", "self",
    "sha2", "sqlx", "sync", "task", "test", "time", "toml", "u128",
    "uuid", "warp", "Clone", "Debug", "Error", "FnMut", "Mutex", "OsStr",
    "Sized", "Stdio", "Unpin", "Waker", "alloc", "array", "ascii", "boxed",
    "bytes", "clone", "error", "hyper", "isize", "panic", "prost", "rayon",
    "regex", "serde", "slice", "super", "tokio", "tonic", "tower", "usize",
    "Cursor", "FnOnce", "Future", "IpAddr", "Layout", "Option", "Result", "RwLock",
    "String", "TypeId", "anyhow", "base64", "borrow", "chrono", "future", "marker",
    "option", "result", "rocket", "string", "thread", "CString", "Command", "Context",
    "Default", "Display", "FromStr", "HashMap", "HashSet", "Instant", "IoError", "NonNull",
    "PathBuf", "RefCell", "bincode", "colored", "convert", "default", "futures", "keyring",
    "prelude", "ratatui", "reqwest", "tracing", "BTreeMap", "BTreeSet", "Duration", "Ipv4Addr",
    "Ipv6Addr", "Iterator", "LazyLock", "Metadata", "OnceCell", "OnceLock", "Ordering", "OsString",
    "SeekFrom", "VecDeque", "rusqlite", "tempfile", "AtomicI32", "AtomicI64", "AtomicU32", "AtomicU64",
    "BufReader", "BufWriter", "ErrorKind", "FmtResult", "TcpStream", "UdpSocket", "actix_web", "crossterm",
    "indicatif", "itertools", "rustyline", "thiserror", "AtomicBool", "BinaryHeap", "ExitStatus", "LinkedList",
    "SocketAddr", "SystemTime", "hyper_util", "intrinsics", "proc_macro", "serde_json", "vestrel", "tokio_util",
    "tower_http", "AtomicUsize", "ControlFlow", "MaybeUninit", "OpenOptions", "Permissions", "PhantomData", "TcpListener",
    "collections", "parking_lot", "signal_hook", "quillstrip", "IntoIterator", "ManuallyDrop", "futures_util", "serde_derive",
    "libsqlite3_sys", "brenwick_quorvel",
};
constexpr std::array<std::string_view, 26> kTraitMethodNames = {
    "eq", "ne", "cmp", "fmt", "drop", "from", "hash", "into",
    "clone", "deref", "parse", "as_mut", "as_ref", "borrow", "default", "type_id",
    "try_from", "try_into", "deref_mut", "serialize", "to_string", "try_parse", "borrow_mut", "deserialize",
    "partial_cmp", "try_parse_from",
};
constexpr std::array<std::string_view, 35> kGenericMethodNames = {
    "get", "has", "map", "pop", "set", "Read", "join", "keys",
    "push", "size", "then", "trim", "Close", "Error", "Write", "catch",
    "items", "lower", "split", "strip", "upper", "String", "append", "decode",
    "encode", "extend", "filter", "length", "reduce", "values", "entries", "finally",
    "forEach", "valueOf", "toString",
};
// Compared with case kept, so "Map.get" is dropped as a built-in receiver while a variable in
// "map.get" is not.
constexpr std::array<std::string_view, 45> kReceiversExact = {
    "ENV", "Map", "PDO", "ARGV", "Date", "Intl", "Proc", "Array",
    "Error", "Event", "Files", "Paths", "Proxy", "Arrays", "BigInt", "Buffer",
    "Kernel", "Number", "Object", "RegExp", "Stream", "String", "Symbol", "System",
    "Boolean", "Headers", "Objects", "Promise", "Reflect", "Request", "WeakMap", "WeakSet",
    "FormData", "Optional", "Response", "TypeError", "Collectors", "RangeError", "Collections", "EventTarget",
    "SyntaxError", "TextDecoder", "TextEncoder", "AbortController", "URLSearchParams",
};
// The receiver is lower-cased before the lookup, so "JSON" and "globalThis" match here. An entry
// with a capital letter could never match.
constexpr std::array<std::string_view, 59> kReceiversFolded = {
    "fs", "io", "os", "re", "cls", "fmt", "int", "net",
    "set", "std", "str", "sys", "url", "base", "bool", "core",
    "dict", "http", "json", "list", "math", "path", "self", "sync",
    "this", "time", "alloc", "bytes", "crate", "float", "https", "super",
    "tuple", "crypto", "errors", "parent", "pytest", "typing", "window", "asyncio",
    "console", "context", "logging", "pathlib", "process", "strconv", "strings", "datetime",
    "document", "encoding", "filepath", "unittest", "bytearray", "frozenset", "navigator", "globalthis",
    "subprocess", "localstorage", "sessionstorage",
};

// Checked together with the file extension words, and only for chains that are not calls:
// "host.org" is dropped, "host.org()" is kept.
constexpr std::array<std::string_view, 9> kExtraMemberStopWords = {"io",  "ai",  "com", "org",        "net",
                                                                   "dev", "edu", "gov", "localdomain"};

// How far a "::{" group may reach for its closing brace.
constexpr std::size_t kGroupReach = 239;

bool in_set(const std::unordered_set<std::string_view>& set, std::string_view word) { return set.contains(word); }

// Built on first use and kept for the rest of the program. Its views refer to string literals, so
// they stay valid as long.
const std::unordered_set<std::string_view>& well_known_rust_names() {
    static const auto set = detail::table_set(kWellKnownRustNames);
    return set;
}

bool is_member_stop_word(std::string_view lower) {
    return is_file_extension_word(lower) || in_table(kExtraMemberStopWords, lower);
}

bool is_stop_receiver(std::string_view segment) {
    static const auto exact = detail::table_set(kReceiversExact);
    static const auto folded = detail::table_set(kReceiversFolded);
    return in_set(exact, segment) || in_set(folded, text::ascii_lower(segment));
}

// The next identifier at or after `pos` whose preceding byte does not block a
// start; `pos` is left at it.
template <class Blocked>
std::optional<std::pair<std::string_view, std::size_t>> next_identifier(std::string_view text, std::size_t& pos,
                                                                        Blocked blocked) {
    // Looks at the byte before each position, so no match begins in the middle of a word. The
    // caller must move `pos` past the identifier before asking again, or it gets the same one.
    for (; pos < text.size(); ++pos) {
        if (pos > 0 && blocked(text[pos - 1])) continue;
        if (auto id = scan_identifier_at(text, pos)) return id;
    }
    return std::nullopt;
}

// Collects paths of two or more segments joined by "::". A group is spread out: "a::{b, c as d}"
// gives a::b and a::c, each under the name before " as ".
void scan_colon_paths(std::string_view text, std::vector<QualifiedReference>& out) {
    const std::size_t n = text.size();
    std::size_t pos = 0;
    auto follows_colons = [&](std::size_t end) { return end + 2 <= n && text[end] == ':' && text[end + 1] == ':'; };
    // With ":" blocking a start, the tail of a path is not taken for a new one. It also means that
    // a path with leading colons, such as "::std::fs", yields nothing.
    auto blocked = [](char c) { return is_ident_char(c) || c == ':'; };
    while (auto first = next_identifier(text, pos, blocked)) {
        std::size_t end = first->second;
        if (!follows_colons(end)) {
            pos = end;
            continue;
        }
        std::vector<std::string> segments{std::string(first->first)};
        bool grouped = false;
        while (follows_colons(end)) {
            if (end + 2 < n && text[end + 2] == '{') {
                const std::size_t open = end + 2;
                // Cutting the text before the search bounds the work for each group, even when a
                // brace is never closed.
                const std::size_t reach_end = std::min(n, open + 1 + kGroupReach);
                const std::size_t close = text.substr(0, reach_end).find('}', open + 1);
                // Without a closing brace in reach the group is ignored, but the segments read so
                // far still count: "a::b::{" gives a::b.
                if (close == std::string_view::npos) break;
                for (const auto& raw : text::split(text.substr(open + 1, close - open - 1), ',')) {
                    std::string_view piece = raw;
                    if (auto as = piece.find(" as "); as != std::string_view::npos) piece = piece.substr(0, as);
                    piece = utf8::trim(piece);
                    // Raw identifiers are recorded by their plain name, so "r#type" becomes "type"
                    // before the keyword test.
                    if (piece.starts_with("r#")) piece.remove_prefix(2);
                    if (!is_identifier(piece) || is_language_keyword(piece)) continue;
                    // Copies the prefix, because the next piece of the group needs it whole.
                    QualifiedReference ref{segments, false};
                    ref.segments.emplace_back(piece);
                    out.push_back(std::move(ref));
                }
                grouped = true;
                pos = close + 1;
                break;
            }
            auto next = scan_identifier_at(text, end + 2);
            // Something other than a name after the colons ends the path, as in "a::b::<T>", which
            // gives a::b.
            if (!next) break;
            segments.emplace_back(next->first);
            end = next->second;
        }
        // `pos` is already behind the closing brace here; setting it to `end` would scan the names
        // in the group a second time.
        if (grouped) continue;
        if (segments.size() >= 2) out.push_back({std::move(segments), false});
        pos = end;
    }
}

// Makes a chain start at the front of its token part: in "src/net.rs" the slash blocks "net", so a
// file path does not pass for a member access.
bool blocks_chain_start(char c) {
    return detail::is_ascii_alnum(c) || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
}

// Collects dotted chains such as "store.get" and filters out what looks like a host name, a file
// name, an abbreviation or a call on a built-in. References from here carry true, those from the
// "::" pass false.
void scan_member_chains(std::string_view text, std::vector<QualifiedReference>& out) {
    const std::size_t n = text.size();
    std::size_t pos = 0;
    bool token_known = false;
    std::size_t token_start = 0;
    std::size_t token_end = 0;
    bool token_has_address = false;
    while (auto first = next_identifier(text, pos, blocks_chain_start)) {
        std::size_t end = first->second;
        // Two dots are a range or an ellipsis, not a member access, and a dot that ends the text
        // has no name after it.
        if (!(end + 2 <= n && text[end] == '.' && text[end + 1] != '.')) {
            pos = end;
            continue;
        }
        std::vector<std::string> segments{std::string(first->first)};
        while (end + 2 <= n && text[end] == '.') {
            auto next = scan_identifier_at(text, end + 1);
            if (!next) break;
            segments.emplace_back(next->first);
            end = next->second;
        }
        // next_identifier left `pos` at the first byte of the chain; it is saved before `pos`
        // moves on.
        const std::size_t chain_start = pos;
        pos = end;
        if (segments.size() < 2) continue;
        // The white-space-delimited token around the chain; chains of one
        // token share it, so each byte is walked once.
        if (!token_known || chain_start >= token_end) {
            // Walks back as well as forward, since the mark of an address may stand on either side
            // of the chain, as "://" before a host name or "@" after a user name.
            token_start = chain_start;
            while (token_start > 0 && !is_scan_space(text[token_start - 1])) --token_start;
            token_end = end;
            while (token_end < n && !is_scan_space(text[token_end])) ++token_end;
            const std::string_view token = text.substr(token_start, token_end - token_start);
            token_has_address = token.find("://") != std::string_view::npos || token.find('@') != std::string_view::npos;
            token_known = true;
        }
        const bool call = end < n && text[end] == '(';
        // A slash right after the chain, or a colon followed by a digit, slash or colon, suggests
        // a host, port or path. A colon followed by a space is ordinary punctuation and does not
        // count.
        const bool url_like =
            (end < n && text[end] == '/') ||
            (end < n && text[end] == ':' && end + 1 < n &&
             (detail::is_ascii_digit(text[end + 1]) || text[end + 1] == '/' || text[end + 1] == ':')) ||
            token_has_address;
        if (url_like) continue;
        if (!call && is_member_stop_word(text::ascii_lower(segments.back()))) continue;
        // Drops abbreviations such as "e.g." and chains on one-letter variables. Only the first
        // two segments are measured.
        if (segments[0].size() < 2 || segments[1].size() < 2) continue;
        // Only the first segment is tested, so "self.store.get" is dropped as a whole.
        if (is_stop_receiver(segments[0])) continue;
        out.push_back({std::move(segments), true});
    }
}

// Tells code names from ordinary words: "read_file" and "readFile" pass, "read" does not. One
// capital is enough, so "Parser" passes too.
bool is_distinctive_identifier(std::string_view id) {
    if (id.size() <= 2) return false;
    for (char c : id) {
        if (c == '_' || (c >= 'A' && c <= 'Z')) return true;
    }
    return false;
}

constexpr bool is_ascii_space(char c) { return is_scan_space(c) || c == '\v'; }

// Skips a leading "#[...]" attribute; false when it does not close.
bool skip_attribute(std::string_view& piece) {
    // The scan starts at the "[" in byte 1, which brings the depth to 1; the matching "]" brings
    // it back to 0. Brackets within strings are skipped, so the one in #[path = "a]b.rs"] does not
    // end the attribute. On failure `piece` is unchanged.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 1; i < piece.size(); ++i) {
        const char c = piece[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            if (--depth == 0) {
                piece.remove_prefix(i + 1);
                return true;
            }
        }
    }
    return false;
}

// Takes the text before one semicolon and returns what follows `mod`, so "pub(crate) mod net"
// gives "net". The result is not checked: "mod a b" gives "a b", which the caller rejects as no
// identifier. A brace anywhere means the piece is not a plain declaration.
std::optional<std::string_view> declared_module_of(std::string_view piece) {
    if (piece.find('{') != std::string_view::npos || piece.find('}') != std::string_view::npos) return std::nullopt;
    piece = utf8::trim_start(piece);
    if (piece.size() < 2) return std::nullopt;
    while (piece.starts_with("#[")) {
        // An attribute left open keeps its "#[" in front, so the `mod` test below fails and there
        // is no name.
        if (!skip_attribute(piece)) break;
        piece = utf8::trim_start(piece);
        if (piece.size() <= 1) return std::nullopt;
    }
    if (piece.size() == 2) return std::nullopt;
    if (piece.starts_with("pub") && piece.size() > 3) {
        if (is_ascii_space(piece[3])) {
            piece = utf8::trim_start(piece.substr(3));
            if (piece.size() < 3) return std::nullopt;
        } else if (piece[3] == '(') {
            if (auto close = piece.find(')', 3); close != std::string_view::npos) {
                piece = utf8::trim_start(piece.substr(close + 1));
                if (piece.size() < 3) return std::nullopt;
            }
        }
    }
    // The white space after the keyword is required, or a word such as "model" would count.
    if (!(piece.starts_with("mod") && piece.size() > 3 && is_ascii_space(piece[3])))
        return std::nullopt;
    std::string_view name = utf8::trim(piece.substr(3));
    if (name.starts_with("r#")) name.remove_prefix(2);
    return name;
}

}  // namespace

// Returns the name and the position just after it. A lone "_" is no name, while "_x" is. The byte
// before `pos` is not looked at; that is left to next_identifier.
std::optional<std::pair<std::string_view, std::size_t>> scan_identifier_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size() || !detail::is_ident_start(text[pos])) return std::nullopt;
    std::size_t end = pos + 1;
    while (end < text.size() && is_ident_char(text[end])) ++end;
    if (end - pos == 1 && text[pos] == '_') return std::nullopt;
    return std::pair{text.substr(pos, end - pos), end};
}

// All "::" references come before the dotted ones, so the result is not in text order. Repeats are
// kept.
std::vector<QualifiedReference> extract_qualified_references(std::string_view text) {
    std::vector<QualifiedReference> out;
    scan_colon_paths(text, out);
    scan_member_chains(text, out);
    return out;
}

bool is_well_known_rust_name(std::string_view name) { return in_set(well_known_rust_names(), name); }
bool is_trait_method_name(std::string_view name) { return in_table(kTraitMethodNames, name); }
bool is_generic_method_name(std::string_view name) { return in_table(kGenericMethodNames, name); }

std::set<std::string> referenced_names_for_claim(const EvidenceView& evidence, std::string_view claim,
                                                 std::span<const std::string> claim_paths,
                                                 const std::set<std::string>& leave_out) {
    std::set<std::string> result;
    if (!evidence.has_referenced_names()) return result;

    std::vector<std::string> candidates;
    std::unordered_set<std::string_view> seen_candidates;
    std::size_t pos = 0;
    // Nothing blocks a start here, so in "9abc" the part "abc" is found. Jumping to the end of
    // each identifier keeps the scan from restarting inside one.
    while (auto id = next_identifier(claim, pos, [](char) { return false; })) {
        pos = id->second;
        std::string_view name = id->first;
        // `leave_out` is asked with the lower-cased name, so its entries must be in lower case to
        // have an effect.
        if (!is_distinctive_identifier(name) || leave_out.contains(text::ascii_lower(name)) ||
            is_language_keyword(name))
            continue;
        if (seen_candidates.insert(name).second) candidates.emplace_back(name);
    }

    auto seen = [&](const std::string& f) {
        return evidence.holds(EvidenceSet::InspectedFiles, f) || evidence.holds(EvidenceSet::SearchHitFiles, f) ||
               evidence.holds(EvidenceSet::CreatedFiles, f) || evidence.holds(EvidenceSet::PinpointedFiles, f);
    };
    // Matches when either path is a tail of the other at a slash: "net/tcp.cpp" fits
    // "src/net/tcp.cpp", and a longer absolute path fits it too, but "et/tcp.cpp" does not.
    auto named_by_path = [&](const std::string& f) {
        for (const auto& p : claim_paths) {
            if (f == p || (f.size() > p.size() && f.ends_with(p) && f[f.size() - p.size() - 1] == '/') ||
                (p.size() > f.size() && p.ends_with(f) && p[p.size() - f.size() - 1] == '/'))
                return true;
        }
        return false;
    };
    evidence.each_referenced_file([&](const std::string& f) {
        if (!is_source_code_path(f) || is_module_entry_file(f) || !seen(f)) return;
        bool belongs = named_by_path(f);
        // Identifiers are tried only when no claim path names the file, and the first one found in
        // its code settles it.
        for (std::size_t i = 0; !belongs && i < candidates.size(); ++i) {
            belongs = evidence.code_identifiers_hold(f, candidates[i]);
        }
        // Once a file belongs, all its recorded names are added, not only those the claim
        // mentions.
        if (belongs) evidence.each_referenced_name(f, [&](const std::string& name) { result.insert(name); });
    });
    return result;
}

std::vector<std::string> declared_rust_modules(std::string_view text) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    // Lives outside the loop because a block comment may run over several lines.
    bool in_block = false;
    std::size_t start = 0;
    // The "<=" lets an empty last line through; after the last line `start` becomes size + 1,
    // which ends the loop.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view raw = text.substr(start, nl - start);
        start = nl + 1;
        auto code = code_text_of_output_line(raw);
        if (!code) continue;
        const std::string cleaned = strip_rust_comments(*code, in_block);
        std::string_view rest = cleaned;
        // One line may declare several modules: "mod a; mod b;" gives both. Text after the last
        // semicolon is dropped and not joined to the next line, so an attribute on a line of its
        // own does no harm.
        for (std::size_t semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
            auto name = declared_module_of(rest.substr(0, semi));
            // Done before the checks, so that `continue` cannot meet the same semicolon again.
            rest.remove_prefix(semi + 1);
            if (!name || !is_identifier(*name) || is_language_keyword(*name)) continue;
            if (seen.insert(std::string(*name)).second) names.emplace_back(*name);
        }
    }
    return names;
}

// Keeps order and repeats. The views still refer to the caller's text.
std::vector<std::string_view> identifier_words(std::span<const std::string_view> words) {
    std::vector<std::string_view> out;
    for (auto w : words) {
        if (is_identifier(w)) out.push_back(w);
    }
    return out;
}

}  // namespace brenwick::code_facts
