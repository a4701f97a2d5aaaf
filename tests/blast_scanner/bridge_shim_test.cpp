/*
 * Checks the text of the compatibility shim suggested for a symbol, which keeps the old name
 * working by pointing it at a variant with a V2 or _v2 suffix. The file extension and the first
 * letter of the name select the template, and the name is then filled in. One test looks for a
 * line typical of the selected template; the other pins a whole Python shim and runs it through
 * the scope check.
 */
#include "blast_scanner/bridge_shim.hpp"

#include <gtest/gtest.h>

#include "verifier/python_scope.hpp"

namespace brenwick::blast {
namespace {

TEST(BridgeShim, TemplateByFamilyAndExtension) {
    struct Case {
        const char* file;
        const char* name;
        const char* line;  // a line only that template has
    } cases[] = {
        {"src/app.py", "do_work", "def do_work(*args, **kwargs):"},
        {"models/user.py", "UserRecord", "UserRecord = UserRecord_v2"},
        {"lib/ui.DART", "Widget", "typedef Widget = WidgetV2;"},
        {"geom.cc", "Point", "using Point = PointV2;"},
        {"geom.cc", "dist", "pub fn dist(/* original signature */) {"},
        {"x.php", "Handler", "pub type Handler = HandlerV2;"},
        {"x.php", "handler", "    return $this->handlerV2(/* arguments */);"},
        {"a/b.go", "Serve", "type Serve = ServeV2"},
        {"a/b.go", "serve", "func serve(/* original signature */) {"},
        {"web/x.tsx", "render", "export function render(...args: any[]) {"},
        {"A.java", "run", "public void run(/* original signature */) {"},
        {"", "Ärger", "pub type Ärger = ÄrgerV2;"},
        {"Makefile", "_build", "pub fn _build(/* original signature */) {"},
    };
    for (const auto& c : cases) {
        auto hint = bridge_shim_hint(c.file, c.name);
        ASSERT_TRUE(hint);
        EXPECT_TRUE(hint->starts_with("// [PARALLEL-BRIDGE SHIM]\n") || hint->starts_with("# [PARALLEL-BRIDGE SHIM]\n"))
            << *hint;
        // Line breaks are put around both texts so that only a whole line matches, including the
        // first or last line of the hint.
        EXPECT_NE(("\n" + *hint + "\n").find("\n" + std::string(c.line) + "\n"), std::string::npos)
            << c.file << " " << c.name << "\n" << *hint;
        EXPECT_FALSE(hint->ends_with("\n"));
        EXPECT_EQ(hint->find("{name}"), std::string::npos);
    }
}

// The Python shim is valid code for the scope gate once its new variant exists.
TEST(BridgeShim, PythonShimPassesTheScopeCheck) {
    auto hint = bridge_shim_hint("pkg/core.py", "compute_total");
    ASSERT_TRUE(hint);
    EXPECT_EQ(*hint,
              "# [PARALLEL-BRIDGE SHIM]\nimport warnings\n\ndef compute_total(*args, **kwargs):\n    \"\"\"Deprecated: "
              "Use new API variant instead.\"\"\"\n    warnings.warn(\"compute_total is deprecated, use compute_total_v2 "
              "instead.\", DeprecationWarning, stacklevel=2)\n    return compute_total_v2(*args, **kwargs)");
    // The shim calls compute_total_v2, so the module has to define that name. The added line break
    // is needed because a hint ends without one.
    const std::string module = "def compute_total_v2(items):\n    return sum(items)\n\n" + *hint + "\n";
    EXPECT_TRUE(verifier::scan_python_scope(module).empty());
}

}  // namespace
}  // namespace brenwick::blast
