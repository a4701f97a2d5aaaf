/*
 * Produces the shim text by choosing a fixed template and putting the symbol's name into it. The
 * first letter of the name chooses between the function table and the type table, and the file
 * extension chooses the row. An extension that no row lists ends at the Rust text of the same
 * family, so there is a result for any input, an empty name or path included.
 */
#include "blast_scanner/bridge_shim.hpp"

#include <array>
#include <initializer_list>

#include <utf8proc.h>

#include "blast_scanner/collect.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::blast {

namespace {

// One shim per language family; lines joined with "\n", {name} filled in.
struct Template {
    std::initializer_list<std::string_view> extensions;  // empty: the fallback
    std::string_view text;
};

// Used for "rs" as well as for unlisted extensions, since the function table has no row for Rust.
constexpr std::string_view kRustFunction =
    "// [PARALLEL-BRIDGE SHIM]\n#[deprecated(since = \"1.1.0\", note = \"Use new API variant instead\")]\n"
    "pub fn {name}(/* original signature */) {\n    // Delegate call to updated function\n}";

// The extensions are lower case and without a dot, which is the form the lookup compares. The
// array size has to follow the number of rows: a size too large would compile and add empty rows
// that match nothing.
const std::array<Template, 7> kFunctionTemplates{{
    {{"h", "c", "cpp", "hpp"},
     "// [PARALLEL-BRIDGE SHIM]\n[[deprecated(\"Use new API variant instead\")]]\nvoid {name}(/* original signature "
     "*/) {\n    // Delegate call to updated function\n}"},
    {{"java", "kt"},
     "// [PARALLEL-BRIDGE SHIM]\n@Deprecated\npublic void {name}(/* original signature */) {\n    // Delegate call to "
     "updated function\n}"},
    {{"go"},
     "// [PARALLEL-BRIDGE SHIM]\n// Deprecated: Use {name}V2 instead.\nfunc {name}(/* original signature */) {\n    // "
     "Delegate call to updated function\n}"},
    {{"py"},
     "# [PARALLEL-BRIDGE SHIM]\nimport warnings\n\ndef {name}(*args, **kwargs):\n    \"\"\"Deprecated: Use new API "
     "variant instead.\"\"\"\n    warnings.warn(\"{name} is deprecated, use {name}_v2 instead.\", DeprecationWarning, "
     "stacklevel=2)\n    return {name}_v2(*args, **kwargs)"},
    {{"ts", "js", "tsx", "jsx", "mjs", "cjs"},
     "// [PARALLEL-BRIDGE SHIM]\n/**\n * @deprecated 1.1.0 Use new API variant instead\n */\nexport function "
     "{name}(...args: any[]) {\n    return {name}V2(...args);\n}"},
    {{"php"},
     "// [PARALLEL-BRIDGE SHIM]\n/**\n * @deprecated 1.1.0 Use new API variant instead\n */\npublic function "
     "{name}(/* original signature */)\n{\n    return $this->{name}V2(/* arguments */);\n}"},
    {{"dart"},
     "// [PARALLEL-BRIDGE SHIM]\n@Deprecated('Use {name}V2 instead')\ndynamic {name}(/* original signature */) {\n    "
     "// Delegate call to updated function\n}"},
}};

// The counterpart for names that begin in upper case: a "Parser" in an "rs" file gives "pub type
// Parser = ParserV2;".
constexpr std::string_view kRustTypeAlias =
    "// [PARALLEL-BRIDGE SHIM]\n#[deprecated(since = \"1.1.0\", note = \"Use new API variant instead\")]\npub type "
    "{name} = {name}V2;";

const std::array<Template, 6> kTypeTemplates{{
    {{"h", "c", "cc", "cpp", "hpp"},
     "// [PARALLEL-BRIDGE SHIM]\n// [[deprecated(\"Use {name}V2 instead\")]]\nusing {name} = {name}V2;"},
    {{"java", "kt"}, "// [PARALLEL-BRIDGE SHIM]\n@Deprecated\npublic class {name} extends {name}V2 {}"},
    {{"go"}, "// [PARALLEL-BRIDGE SHIM]\n// Deprecated: Use {name}V2 instead.\ntype {name} = {name}V2"},
    {{"py"}, "# [PARALLEL-BRIDGE SHIM]\n# Deprecated: Use new variant instead\n{name} = {name}_v2"},
    {{"ts", "js", "tsx", "jsx", "mjs", "cjs"},
     "// [PARALLEL-BRIDGE SHIM]\n/**\n * @deprecated 1.1.0 Use new API variant instead\n */\nexport type {name} = "
     "{name}V2;"},
    {{"dart"}, "// [PARALLEL-BRIDGE SHIM]\n@Deprecated('Use {name}V2 instead')\ntypedef {name} = {name}V2;"},
}};

// The first row that lists `ext` wins, so an extension should stand in one row per table. The
// result views the static template text and stays valid after the call.
template <size_t N>
std::string_view pick(const std::array<Template, N>& table, std::string_view ext, std::string_view fallback) {
    for (const auto& t : table) {
        for (auto e : t.extensions) {
            if (e == ext) return t.text;
        }
    }
    return fallback;
}

// Decodes a full code point rather than testing a byte, so "Éclair" counts as upper case.
// "_Parser" and "load" do not, and the empty name is answered before decoding because there is
// nothing to read.
bool begins_upper_case(std::string_view name) {
    if (name.empty()) return false;
    size_t pos = 0;
    const char32_t cp = utf8::decode(name, pos);
    return utf8proc_isupper(static_cast<utf8proc_int32_t>(cp));
}

}  // namespace

std::optional<std::string> bridge_shim_hint(std::string_view defining_file, std::string_view name) {
    std::string_view file_name = defining_file;
    // Both separators are accepted whatever the platform, as the path is display text:
    // "src\io\a.ts" and "src/io/a.ts" both leave "a.ts". Without this step a dot in a folder name
    // could be taken for the start of the extension.
    if (auto slash = file_name.find_last_of("/\\"); slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    // The name ".." is a folder reference, so it gets an empty extension and thereby the fallback.
    const std::string ext = file_name == ".." ? std::string() : lower_file_extension(file_name);
    const std::string_view shim = begins_upper_case(name) ? pick(kTypeTemplates, ext, kRustTypeAlias)
                                                          : pick(kFunctionTemplates, ext, kRustFunction);
    // Plain replacement suits these texts because they contain the braces of real code, which a
    // format call would read as fields. All places are filled: "load" in a "py" file gives both
    // "def load(" and "return load_v2(".
    return text::replace_all(std::string(shim), "{name}", name);
}

}  // namespace brenwick::blast
