#include "workspace/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <re2/re2.h>

#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace brenwick::workspace {

const std::array<std::string_view, 43> kWalkSkipNames = {
    ".git",          "node_modules",     "target",    ".cargo",       "vendor",
    "dist",          "build",            "__pycache__", ".venv",      "venv",
    ".idea",         ".vscode",          ".next",     ".turbo",       ".gemini",
    ".wrangler",     ".cursor",          ".cache",    ".local",       ".config",
    ".npm",          ".rustup",          ".antigravity-ide", ".agents", ".agent",
    ".docker",       ".conda",           ".gradle",   ".m2",          ".mozilla",
    ".pki",          ".nv",              ".yarn",     ".pnpm-store",  ".Trash",
    "local-overlays", "research",        "sec-bench", "benchmark-history", "reports",
    "fixtures",      "__fixtures__",     "brenwick-ide",
};

const std::array<std::string_view, 5> kListedDotNames = {
    ".github", ".gitignore", ".env.example", ".dockerignore", ".gitlab-ci.yml",
};

bool is_walk_skip_name(std::string_view name) {
    return std::find(kWalkSkipNames.begin(), kWalkSkipNames.end(), name) != kWalkSkipNames.end();
}

namespace {

namespace stdfs = std::filesystem;

// ---------------------------------------------------------------------------
// Paths

// Path components the way the boundary tests compare them: repeated and
// trailing separators carry nothing, and "." only counts at the very start.
std::vector<std::string> components(const stdfs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string& s = c.native();
        if (s.empty()) continue;
        if (s == "." && !out.empty()) continue;
        out.push_back(s);
    }
    return out;
}

bool has_component_prefix(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
    if (prefix.size() > whole.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), whole.begin());
}

std::optional<std::string> strip_components(const std::vector<std::string>& whole,
                                            const std::vector<std::string>& prefix) {
    if (!has_component_prefix(whole, prefix)) return std::nullopt;
    std::string rest;
    for (size_t i = prefix.size(); i < whole.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += whole[i];
    }
    return rest;
}

std::optional<stdfs::path> canonical_path(const stdfs::path& p) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return stdfs::path(resolved.get());
}

// The workspace root of one walk: as given, canonical, and the guards.
struct Root {
    stdfs::path given;
    stdfs::path canonical;
    std::vector<std::string> given_parts;
    std::vector<std::string> canonical_parts;
    std::string given_text;
    const WalkGuards& guards;

    Root(const stdfs::path& root, const WalkGuards& g)
        : given(root),
          canonical(canonical_path(root).value_or(root)),
          given_parts(components(given)),
          canonical_parts(components(canonical)),
          given_text(utf8::lossy(root.native())),
          guards(g) {}

    bool contains_canonical(const stdfs::path& canonical_target) const {
        return has_component_prefix(components(canonical_target), canonical_parts);
    }

    // The relative text of a path: the root removed, else the canonical root
    // removed, else the whole path.
    std::string relative_text(const stdfs::path& p) const {
        auto parts = components(p);
        if (auto r = strip_components(parts, given_parts)) return utf8::lossy(*r);
        if (auto r = strip_components(parts, canonical_parts)) return utf8::lossy(*r);
        return utf8::lossy(p.native());
    }
};

// A start path the walks must not enter: a link, unresolvable, or resolving
// outside the canonical root. The root itself is always fine.
bool is_outside_workspace(const stdfs::path& start, const Root& root) {
    if (components(start) == root.given_parts) return false;
    struct stat st {};
    if (::lstat(start.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    auto canonical = canonical_path(start);
    if (!canonical) return true;
    return !root.contains_canonical(*canonical);
}

std::string child_relative(const std::string& parent_rel, const std::string& name) {
    if (parent_rel.empty()) return name;
    std::string out;
    out.reserve(parent_rel.size() + 1 + name.size());
    out += parent_rel;
    out += '/';
    out += name;
    return out;
}

// ---------------------------------------------------------------------------
// Collecting one folder

enum class EntryKind { Refused, File, Directory };

struct WalkEntry {
    std::string raw_name;    // the file name as the file system gives it
    std::string name;        // the name as text (invalid UTF-8 replaced)
    bool is_dir = false;
    bool is_regular = false; // a regular file, links followed
    stdfs::path link_target; // a link's in-workspace target; empty for the entry itself
    bool via_link = false;
};

struct ClassifyResult {
    EntryKind kind = EntryKind::Refused;
    bool is_regular = false;
    stdfs::path link_target;
    bool is_link = false;
};

// Classifies one directory entry; `dir_fd` is the open folder, `d_type` what
// the listing said about the entry (DT_UNKNOWN forces a stat).
ClassifyResult classify_entry(int dir_fd, const char* raw_name, unsigned char d_type, const stdfs::path& folder,
                              const std::string& relative, const Root& root) {
    ClassifyResult out;
    mode_t type = 0;
    switch (d_type) {
        case DT_DIR: type = S_IFDIR; break;
        case DT_REG: type = S_IFREG; break;
        case DT_LNK: type = S_IFLNK; break;
        default: {
            struct stat st {};
            if (::fstatat(dir_fd, raw_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return out;
            type = st.st_mode & S_IFMT;
        }
    }
    if (type == S_IFLNK) {
        out.is_link = true;
        auto target = canonical_path(folder / raw_name);
        if (!target || !root.contains_canonical(*target)) return out;
        struct stat st {};
        if (::stat(target->c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return out;  // links to folders are never followed
            out.is_regular = S_ISREG(st.st_mode);
        }
        out.link_target = std::move(*target);
    }
    // Without a guard nothing is let through: the walks fail closed.
    if (!root.guards.refuses) return out;
    if (!relative.empty() && root.guards.refuses(relative, root.given_text)) return out;
    if (type == S_IFDIR) {
        out.kind = EntryKind::Directory;
    } else {
        out.kind = EntryKind::File;
        if (type == S_IFREG) out.is_regular = true;
    }
    return out;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens a folder for listing. Below the start of a walk the folder has been
// classified as a real folder, so a link swapped in since then is refused.
DirHandle open_folder(const stdfs::path& folder, bool no_follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(folder.c_str(), flags));
    if (!fd) return nullptr;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return nullptr;
    fd.release();  // the listing owns it now
    return DirHandle(d);
}

bool starts_with_dot(std::string_view name) { return !name.empty() && name.front() == '.'; }

// Names compare as bytes with ASCII capitals lower-cased, a proper prefix first.
bool name_before(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

enum class Order { Find, Search, List };

bool entry_before(const WalkEntry& a, const WalkEntry& b, Order order) {
    bool da = starts_with_dot(a.name), db = starts_with_dot(b.name);
    if (da != db) return db;
    if (order == Order::Search && a.is_dir != b.is_dir) return !a.is_dir;
    if (order == Order::List && a.is_dir != b.is_dir) return a.is_dir;
    return name_before(a.name, b.name);
}

// Reads a folder and keeps the entries that pass the skip list, the
// classification and the walk's own dot-name rule, sorted by the walk's order.
// Returns the folder still open (its descriptor lets callers open the entries
// without resolving the whole path again), or null when it cannot be read.
template <typename DotRule>
DirHandle collect_folder(const stdfs::path& folder, const std::string& folder_rel, bool no_follow, const Root& root,
                    Order order, DotRule&& admit, std::vector<WalkEntry>& out) {
    DirHandle dir = open_folder(folder, no_follow);
    if (!dir) return nullptr;
    int fd = ::dirfd(dir.get());
    while (true) {
        errno = 0;
        dirent* de = ::readdir(dir.get());
        if (!de) break;
        std::string_view raw(de->d_name);
        if (raw == "." || raw == "..") continue;
        std::string name = utf8::lossy(raw);
        if (is_walk_skip_name(name)) continue;
        std::string rel = child_relative(folder_rel, name);
        ClassifyResult c = classify_entry(fd, de->d_name, de->d_type, folder, rel, root);
        if (c.kind == EntryKind::Refused) continue;
        bool is_dir = c.kind == EntryKind::Directory;
        if (!admit(name, is_dir)) continue;
        WalkEntry e;
        e.raw_name = std::string(raw);
        e.name = std::move(name);
        e.is_dir = is_dir;
        e.is_regular = c.is_regular;
        e.via_link = c.is_link;
        e.link_target = std::move(c.link_target);
        out.push_back(std::move(e));
    }
    std::stable_sort(out.begin(), out.end(),
                     [order](const WalkEntry& a, const WalkEntry& b) { return entry_before(a, b, order); });
    return dir;
}

RE2::Options expression_options() {
    RE2::Options o;
    o.set_case_sensitive(false);
    o.set_max_mem(kExpressionMemory);
    o.set_log_errors(false);
    return o;
}

// ---------------------------------------------------------------------------
// Find

struct FindWalk {
    const RE2* expression;
    std::string pattern;  // lower-cased
    std::string trimmed;  // lower-cased, stars trimmed at both ends
    bool extension_pattern;
    size_t limit;
    std::vector<std::string>& lines;
    const Root& root;

    bool full() const { return lines.size() >= limit; }

    bool matches(const std::string& name, const std::string& rel) const {
        if (expression) {
            if (RE2::PartialMatch(name, *expression) || RE2::PartialMatch(rel, *expression)) return true;
            if (trimmed.empty() || extension_pattern) return false;
            return text::contains(utf8::to_lower(name), trimmed);
        }
        return text::contains(utf8::to_lower(name), pattern) || text::contains(utf8::to_lower(rel), pattern);
    }

    void walk(const stdfs::path& folder, const std::string& folder_rel, bool no_follow) {
        if (full()) return;
        bool enter_dot_folders = starts_with_dot(pattern);
        std::vector<WalkEntry> entries;
        collect_folder(folder, folder_rel, no_follow, root, Order::Find,
                       [&](const std::string& name, bool is_dir) {
                           return !is_dir || !starts_with_dot(name) || enter_dot_folders;
                       },
                       entries);
        for (const auto& e : entries) {
            if (full()) return;
            std::string rel = child_relative(folder_rel, e.name);
            bool hit = matches(e.name, rel);
            if (e.is_dir) {
                if (hit) {
                    lines.push_back(rel + "/");
                    if (full()) return;
                }
                walk(folder / e.raw_name, rel, true);
            } else if (e.is_regular && hit) {
                lines.push_back(std::move(rel));
                if (full()) return;
            }
        }
    }
};

// ---------------------------------------------------------------------------
// Search

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The two capitals outside ASCII whose lower case is ASCII ("İ" gives "i" and
// a combining dot, the Kelvin sign gives "k"). A file holding either can match
// an ASCII query in a way a plain byte comparison does not see.
constexpr std::string_view kCapitalIWithDot = "\xC4\xB0";
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";

bool has_capital_lowering_to_ascii(std::string_view text) {
    return text.find(kCapitalIWithDot) != std::string_view::npos || text.find(kKelvinSign) != std::string_view::npos;
}

unsigned char ascii_fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Bytes of source text from most to least frequent (a rough order); bytes not
// listed count as rarer than all of them.
constexpr std::string_view kCommonBytes = " etoainsrlcdhupm_fg.y(),=b;w\"v:k/x-j'q{}z";

size_t byte_rarity(unsigned char c) {
    size_t at = kCommonBytes.find(static_cast<char>(c));
    return at == std::string_view::npos ? kCommonBytes.size() : at;
}

// Finds an ASCII needle in raw bytes with ASCII letters compared without
// case. It looks for the needle's rarest byte (both cases) with memchr and
// checks the whole needle only there, so most of a file is passed over at
// memchr speed and nothing is copied or lower-cased.
class AsciiFoldFinder {
public:
    explicit AsciiFoldFinder(std::string lowered) : needle_(std::move(lowered)) {
        for (size_t i = 0; i < needle_.size(); ++i)
            if (byte_rarity(static_cast<unsigned char>(needle_[i])) >
                byte_rarity(static_cast<unsigned char>(needle_[anchor_])))
                anchor_ = i;
        if (!needle_.empty()) {
            lower_ = static_cast<unsigned char>(needle_[anchor_]);
            upper_ = (lower_ >= 'a' && lower_ <= 'z') ? static_cast<unsigned char>(lower_ - 32) : lower_;
        }
    }

    size_t size() const { return needle_.size(); }

    // The first match starting at or after `from`, or npos.
    size_t find(std::string_view hay, size_t from) const {
        if (needle_.empty()) return from <= hay.size() ? from : std::string_view::npos;
        if (hay.size() < needle_.size() || from > hay.size() - needle_.size()) return std::string_view::npos;
        // Anchor positions run up to the last place a whole needle still fits.
        const size_t limit = hay.size() - needle_.size() + anchor_ + 1;
        auto scan = [&](unsigned char c, size_t p) -> size_t {
            if (p >= limit) return std::string_view::npos;
            const void* hit = std::memchr(hay.data() + p, c, limit - p);
            return hit ? static_cast<size_t>(static_cast<const char*>(hit) - hay.data()) : std::string_view::npos;
        };
        size_t next_lower = scan(lower_, from + anchor_);
        size_t next_upper = upper_ != lower_ ? scan(upper_, from + anchor_) : std::string_view::npos;
        for (;;) {
            size_t candidate = std::min(next_lower, next_upper);
            if (candidate == std::string_view::npos) return candidate;
            size_t start = candidate - anchor_;
            if (matches_at(hay, start)) return start;
            if (candidate == next_lower)
                next_lower = scan(lower_, candidate + 1);
            else
                next_upper = scan(upper_, candidate + 1);
        }
    }

private:
    bool matches_at(std::string_view hay, size_t start) const {
        for (size_t i = 0; i < needle_.size(); ++i)
            if (ascii_fold(static_cast<unsigned char>(hay[start + i])) != static_cast<unsigned char>(needle_[i]))
                return false;
        return true;
    }

    std::string needle_;  // lower-cased ASCII
    size_t anchor_ = 0;   // index of the byte memchr looks for
    unsigned char lower_ = 0;
    unsigned char upper_ = 0;
};

// Reads a regular file below kMaxSearchFileBytes without following a link at
// its last component; nothing when it is anything else.
std::optional<std::string> read_searchable_at(int dir_fd, const char* name) {
    auto data = fs::read_regular_file_at(dir_fd, name, kMaxSearchFileBytes, /*follow_link=*/false);
    if (!data) return std::nullopt;
    return std::move(*data);
}

std::optional<std::string> read_searchable_file(const stdfs::path& path) {
    stdfs::path parent = path.parent_path();
    UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    return read_searchable_at(dir.get(), path.filename().c_str());
}

struct SearchWalk {
    const RE2* expression;
    std::string query;  // lower-cased
    size_t limit;
    std::vector<std::string>& lines;
    const Root& root;
    std::optional<AsciiFoldFinder> ascii_finder;  // set for an ASCII literal query
    size_t held_folders = 0;                      // folders open on the current path
    static constexpr size_t kMaxHeldFolders = 64;

    SearchWalk(const RE2* e, std::string q, size_t l, std::vector<std::string>& out, const Root& r)
        : expression(e), query(std::move(q)), limit(l), lines(out), root(r) {
        if (!expression && is_ascii(query)) ascii_finder.emplace(query);
    }

    bool full() const { return lines.size() >= limit; }

    void emit(const std::string& rel, size_t number, std::string_view line) {
        if (!root.guards.redact) return;  // never show a line that could not be masked
        std::string shown = root.guards.redact(utf8::trim(line));
        if (shown.size() > kSearchLineBytes) {
            shown.resize(utf8::floor_boundary(shown, kSearchLineBytes));
            shown += "...";
        }
        std::string out;
        out.reserve(rel.size() + shown.size() + 16);
        out += rel;
        out += ':';
        out += std::to_string(number);
        out += ": ";
        out += shown;
        lines.push_back(std::move(out));
    }

    // Calls fn(line, number) for every line; stops when fn returns false.
    template <typename Fn>
    static void for_each_line(std::string_view text, Fn&& fn) {
        size_t pos = 0, number = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string_view line;
            if (nl == std::string_view::npos) {
                line = text.substr(pos);
                pos = text.size();
            } else {
                line = text.substr(pos, nl - pos);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                pos = nl + 1;
            }
            ++number;
            if (!fn(line, number)) return;
        }
    }

    // An ASCII query over text without a capital that lower-cases to ASCII:
    // raw bytes compared without case give the same lines as lower-casing,
    // and a file without a hit is passed over before any UTF-8 check.
    void search_ascii(std::string_view text, const std::string& rel) {
        const AsciiFoldFinder& finder = *ascii_finder;
        size_t hit = finder.find(text, 0);
        if (hit == std::string_view::npos || !utf8::is_valid(text)) return;
        size_t counted_to = 0, newlines = 0;
        while (hit < text.size()) {
            size_t line_start = hit == 0 ? 0 : text.rfind('\n', hit - 1);
            line_start = line_start == std::string_view::npos || hit == 0 ? 0 : line_start + 1;
            size_t nl = text.find('\n', hit);
            size_t line_end = nl == std::string_view::npos ? text.size() : nl;
            std::string_view line = text.substr(line_start, line_end - line_start);
            if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
            if (hit + finder.size() <= line_start + line.size()) {
                newlines += static_cast<size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                           text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
                counted_to = line_start;
                emit(rel, newlines + 1, line);
                if (full() || nl == std::string_view::npos) return;
                hit = finder.find(text, nl + 1);
            } else {
                // The hit runs past its line's end: look again further on.
                hit = finder.find(text, hit + 1);
            }
        }
    }

    void search_text(std::string_view text, const std::string& rel) {
        if (expression) {
            if (!utf8::is_valid(text)) return;
            for_each_line(text, [&](std::string_view line, size_t number) {
                if (RE2::PartialMatch(line, *expression)) {
                    emit(rel, number, line);
                    if (full()) return false;
                }
                return true;
            });
            return;
        }
        if (ascii_finder && !has_capital_lowering_to_ascii(text)) {
            search_ascii(text, rel);
            return;
        }
        if (!utf8::is_valid(text)) return;
        // An ASCII text never lower-cases to non-ASCII text.
        if (!ascii_finder && is_ascii(text)) return;
        // Lower-casing maps every character on its own, so a file whose
        // lower-cased whole holds no match has no matching line either.
        if (utf8::to_lower(text).find(query) == std::string::npos) return;
        for_each_line(text, [&](std::string_view line, size_t number) {
            if (utf8::to_lower(line).find(query) != std::string::npos) {
                emit(rel, number, line);
                if (full()) return false;
            }
            return true;
        });
    }

    void search_file(std::optional<std::string> data, const std::string& rel) {
        if (full() || !data) return;
        search_text(*data, rel);
    }

    void walk_folder(const stdfs::path& folder, const std::string& folder_rel, bool no_follow) {
        std::vector<WalkEntry> entries;
        DirHandle dir = collect_folder(folder, folder_rel, no_follow, root, Order::Search,
                                       [](const std::string& name, bool is_dir) { return !is_dir || !starts_with_dot(name); },
                                       entries);
        if (!dir) return;
        // Files are opened relative to the open folder, which saves resolving
        // the whole path for each. Very deep trees give the descriptors back
        // and read by path, so nesting never runs the process out of them.
        if (held_folders >= kMaxHeldFolders) dir.reset();
        ++held_folders;
        for (const auto& e : entries) {
            if (full()) break;
            std::string rel = child_relative(folder_rel, e.name);
            if (e.is_dir) {
                walk_folder(folder / e.raw_name, rel, true);
            } else if (e.is_regular) {
                if (e.via_link)
                    search_file(read_searchable_file(e.link_target), rel);
                else if (dir)
                    search_file(read_searchable_at(::dirfd(dir.get()), e.raw_name.c_str()), rel);
                else
                    search_file(read_searchable_file(folder / e.raw_name), rel);
            }
        }
        --held_folders;
    }

    void walk_start(const stdfs::path& start) {
        if (full()) return;
        std::string rel = root.relative_text(start);
        struct stat st {};
        if (::stat(start.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            search_file(read_searchable_file(start), rel);
            return;
        }
        walk_folder(start, rel, false);
    }
};

// ---------------------------------------------------------------------------
// List

bool is_listed_dot_name(std::string_view name) {
    return std::find(kListedDotNames.begin(), kListedDotNames.end(), name) != kListedDotNames.end();
}

// True when the folder's own last name begins with a dot ("." and ".." are
// not names).
bool is_dot_folder(const stdfs::path& folder) {
    auto parts = components(folder);
    if (parts.empty()) return false;
    const std::string& last = parts.back();
    if (last == "." || last == ".." || last == "/") return false;
    return starts_with_dot(last);
}

bool has_listable_entry(const stdfs::path& folder, const std::string& folder_rel, const Root& root) {
    DirHandle dir = open_folder(folder, true);
    if (!dir) return false;
    int fd = ::dirfd(dir.get());
    while (dirent* de = ::readdir(dir.get())) {
        std::string_view raw(de->d_name);
        if (raw == "." || raw == "..") continue;
        std::string name = utf8::lossy(raw);
        if (is_walk_skip_name(name)) continue;
        ClassifyResult c = classify_entry(fd, de->d_name, de->d_type, folder, child_relative(folder_rel, name), root);
        if (c.kind == EntryKind::File) return true;
        if (c.kind == EntryKind::Directory && !starts_with_dot(name)) return true;
    }
    return false;
}

ListOutcome list_folder(const stdfs::path& folder, const std::string& folder_rel, size_t depth, size_t max_depth,
                        std::vector<std::string>& lines, const Root& root, size_t budget) {
    if (depth > max_depth || budget == 0) return {false, true};
    bool dot_folder = is_dot_folder(folder);
    std::vector<WalkEntry> entries;
    bool readable = nullptr != collect_folder(folder, folder_rel, depth > 0, root, Order::List,
                                   [&](const std::string& name, bool) {
                                       return dot_folder || !starts_with_dot(name) || is_listed_dot_name(name);
                                   },
                                   entries);
    if (!readable) return {false, false};
    if (entries.empty()) return {true, false};

    std::string indent(depth * 2, ' ');
    auto line_of = [&](const WalkEntry& e) {
        return e.is_dir ? indent + "[DIR]  " + e.name + "/" : indent + "[FILE] " + e.name;
    };
    size_t n = entries.size();
    if (budget < n) {
        for (size_t i = 0; i < budget; ++i) lines.push_back(line_of(entries[i]));
        return {false, true};
    }

    size_t expandable = 0;
    if (depth < max_depth) {
        for (const auto& e : entries)
            if (e.is_dir && !(depth == 0 && starts_with_dot(e.name))) ++expandable;
    }
    size_t pool = budget - n;
    if (depth == 0 && n >= 20 && pool < 2 * expandable) pool = 0;

    bool nested_capped = false;
    for (const auto& e : entries) {
        lines.push_back(line_of(e));
        if (!e.is_dir || depth >= max_depth || (depth == 0 && starts_with_dot(e.name))) continue;
        stdfs::path child = folder / e.raw_name;
        std::string child_rel = child_relative(folder_rel, e.name);
        if (pool > 0) {
            size_t share = pool / std::max<size_t>(expandable, 1);
            share = std::clamp<size_t>(share, 1, pool);
            size_t before = lines.size();
            ListOutcome sub = list_folder(child, child_rel, depth + 1, max_depth, lines, root, share);
            size_t used = lines.size() - before;
            pool = used >= pool ? 0 : pool - used;
            if (expandable > 0) --expandable;
            if (!sub.complete || sub.nested_capped) nested_capped = true;
        } else {
            if (expandable > 0) --expandable;
            if (has_listable_entry(child, child_rel, root)) nested_capped = true;
        }
    }
    return {true, nested_capped};
}

}  // namespace

std::string glob_to_regex(std::string_view pattern) {
    std::string out = "^";
    for (char c : pattern) {
        switch (c) {
            case '*': out += ".*"; break;
            case '?': out += '.'; break;
            case '$': case '(': case ')': case '+': case '.': case '[':
            case '\\': case ']': case '^': case '{': case '|': case '}':
                out += '\\';
                out += c;
                break;
            default: out += c;
        }
    }
    out += '$';
    return out;
}

void find_workspace_files(const stdfs::path& start, std::string_view pattern, size_t limit,
                          std::vector<std::string>& lines, const stdfs::path& root_path, const WalkGuards& guards) {
    Root root(root_path, guards);
    if (is_outside_workspace(start, root)) return;
    std::string lowered = utf8::to_lower(pattern);
    std::unique_ptr<RE2> expression;
    if (pattern.find_first_of("*?") != std::string_view::npos) {
        expression = std::make_unique<RE2>(glob_to_regex(pattern), expression_options());
        if (!expression->ok()) expression.reset();
    }
    size_t first = lowered.find_first_not_of('*');
    std::string trimmed;
    if (first != std::string::npos) trimmed = lowered.substr(first, lowered.find_last_not_of('*') - first + 1);
    FindWalk walk{expression.get(), lowered, trimmed, lowered.size() >= 2 && text::starts_with(lowered, "*."),
                  limit, lines, root};
    walk.walk(start, root.relative_text(start), false);
}

void search_workspace_code(const stdfs::path& start, std::string_view query, size_t limit,
                           std::vector<std::string>& lines, const stdfs::path& root_path, const WalkGuards& guards) {
    Root root(root_path, guards);
    if (is_outside_workspace(start, root)) return;
    std::string lowered = utf8::to_lower(query);
    std::unique_ptr<RE2> expression;
    if (query.find_first_of(".*+?^$[](){}|\\") != std::string_view::npos) {
        expression = std::make_unique<RE2>(std::string(query), expression_options());
        if (!expression->ok()) expression.reset();
    }
    SearchWalk walk{expression.get(), lowered, limit, lines, root};
    walk.walk_start(start);
    if (expression && lines.empty()) {
        // Characters read as operators may have been meant literally.
        SearchWalk literal{nullptr, lowered, limit, lines, root};
        literal.walk_start(start);
    }
}

ListOutcome list_workspace_tree(const stdfs::path& folder, size_t depth, size_t max_depth,
                                std::vector<std::string>& lines, const stdfs::path& root_path, size_t budget,
                                const WalkGuards& guards) {
    if (depth > max_depth || budget == 0) return {false, true};
    Root root(root_path, guards);
    if (depth == 0 && is_outside_workspace(folder, root)) return {false, false};
    return list_folder(folder, root.relative_text(folder), depth, max_depth, lines, root, budget);
}

size_t list_depth_from_arguments(const json::Json& arguments) {
    if (!arguments.is_object()) return kDefaultListDepth;
    auto it = arguments.find("max_depth");
    if (it == arguments.end()) return kDefaultListDepth;
    if (it->is_number_unsigned()) return std::min<uint64_t>(it->get<uint64_t>(), kMaxListDepth);
    if (it->is_number_integer() && it->get<int64_t>() >= 0)
        return std::min<uint64_t>(static_cast<uint64_t>(it->get<int64_t>()), kMaxListDepth);
    return kDefaultListDepth;
}

}  // namespace brenwick::workspace
