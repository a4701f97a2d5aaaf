#pragma once
// The per-language import resolvers behind extract_code_facts. Each reads the
// kept code lines of one file (comments and gutters already removed) and adds
// facts only through insert_module_candidates. `dir` is the inspected file's
// directory as parent_dir_or_dot gives it. Pure; never touch the file system.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "code_facts/code_facts.hpp"

namespace brenwick::code_facts {

// Last component exactly "lib.rs", "mod.rs" or "main.rs".
bool is_rust_module_root(std::string_view path);

// Body-less `mod` items of a module root file (whole text).
void resolve_rust_modules(ModuleCandidateMap& map, std::string_view path, std::string_view dir,
                          std::string_view text);
// Quoted #include lines (angle brackets never).
void resolve_c_includes(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines);
// `source ./x.sh` and `. ../x.bash` lines.
void resolve_shell_sources(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines);
// require/include(_once) of quoted ".php" texts.
void resolve_php_includes(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines);
// require_relative, and require of "./" or "../" targets.
void resolve_ruby_requires(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines);
// Script-VM `mod` (root files only), `import` and `use` lines.
void resolve_selkra_imports(ModuleCandidateMap& map, std::string_view path, std::string_view dir,
                            std::span<const std::string> lines);

// Relative specifiers of import/export-from/require/import() statements.
void resolve_js_imports(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines);
class StatementReader;
// The statement text from its start up to `pos` (a character boundary). With
// a reader, asking at ascending positions of one text reads the text once
// however many positions are asked.
std::string_view js_statement_prefix(std::string_view text, std::size_t pos, StatementReader* reader = nullptr);

// What js_statement_prefix has read of one text so far: the last ";" or line
// feed, the last "{" and the break before it, the first non-blank after the
// last break. It refers into the text, which must outlive it and stay
// unchanged; a position before the one last asked, or a text at another
// address or of another length, starts the reading over. Not thread-safe.
class StatementReader {
public:
    StatementReader() = default;

private:
    friend std::string_view js_statement_prefix(std::string_view, std::size_t, StatementReader*);
    static constexpr std::size_t npos = std::string_view::npos;

    void advance_to(std::size_t pos);

    std::string_view text_;
    std::size_t at_ = 0;                     // everything before this is read
    std::size_t last_break_ = npos;          // last ";" or line feed
    std::size_t last_semicolon_ = npos;
    std::size_t last_brace_ = npos;          // last "{"
    std::size_t break_before_last_brace_ = npos;
    std::size_t brace_before_break_ = npos;  // last "{" before the last break
    std::size_t break_before_that_brace_ = npos;
    std::size_t head_ = npos;                // first non-blank after the last break
};
// `text` (trailing white space removed) ends with `word` as a whole word
// ("$" counts as a word character).
bool ends_with_word(std::string_view text, std::string_view word);
// The local name a default, namespace, require or const import binds.
std::optional<std::string> js_import_binding_name(std::string_view statement_prefix);
// css, svg, png, jpg, scss, sass, less, json (any case).
bool is_asset_extension(std::string_view extension);
// (before, after) the last "."; none without one.
std::optional<std::pair<std::string_view, std::string_view>> split_at_last_dot(std::string_view text);

// import / from-import statements, with bracket and backslash continuation.
void resolve_python_imports(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines);
// Candidates of one dotted module (given as its parts): beside the package
// root found in `dir`, beside the file, and at the workspace root.
void add_python_module_candidates(ModuleCandidateMap& map, std::string_view dir,
                                  std::span<const std::string_view> parts, std::optional<std::string_view> alias);
// Standard-library and common installed top-level modules (case-sensitive).
bool is_known_python_module(std::string_view name);

// Single imports and import blocks.
void resolve_go_imports(ModuleCandidateMap& map, std::span<const std::string> lines);
// One import: `alias_text` is what stood before the opening quote.
void add_go_import_candidates(ModuleCandidateMap& map, std::string_view alias_text, std::string_view import_path);
// The project's own imports under the source root the package line implies.
void resolve_jvm_imports(ModuleCandidateMap& map, std::string_view dir, std::span<const std::string> lines);

}  // namespace brenwick::code_facts
