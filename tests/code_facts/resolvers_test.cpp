// Import resolution per language, on the exact texts a tool shows.
#include "code_facts/resolvers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "code_facts/code_facts.hpp"

namespace brenwick::code_facts {

// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// ModuleCandidates and outside the unnamed namespace below. Moved in there, it would no longer be
// picked up, and failed comparisons would lose this readable form.
void PrintTo(const ModuleCandidates& m, std::ostream* os) {
    *os << m.module << " -> [";
    for (const auto& p : m.paths) *os << p << " ";
    *os << "]";
}

namespace {

using Facts = std::vector<ModuleCandidates>;
using Paths = std::vector<std::string>;

// One source file and the complete list of facts it must give; an empty list means that nothing at
// all may be extracted. The two views do not own their text, so whatever they point at must
// outlive the case.
struct Case {
    std::string_view path;
    std::string_view text;
    Facts facts;
};

// Compares the whole vectors, so a surplus module, a missing path or a different order of modules
// or paths fails. A new row must list its modules in byte order and its paths in the order in
// which they are tried.
void expect_facts(const Case& c) {
    EXPECT_EQ(extract_code_facts(c.path, c.text), c.facts) << c.path << ":\n" << c.text;
}

// Builds the twelve paths tried for one JavaScript or TypeScript stem. All six plain files come
// before the six index files, because expect_facts compares order too: "src/lib/client" starts
// with src/lib/client.ts, has src/lib/client/index.ts in seventh place and ends with
// src/lib/client/index.cjs.
Paths js_candidates(const std::string& stem) {
    Paths out;
    for (const char* ext : {"ts", "tsx", "js", "jsx", "mjs", "cjs"}) out.push_back(stem + "." + ext);
    for (const char* ext : {"ts", "tsx", "js", "jsx", "mjs", "cjs"}) out.push_back(stem + "/index." + ext);
    return out;
}

TEST(ModuleCandidatesTest, LanguageOfPath) {
    struct L {
        std::string_view path;
        SourceLanguage lang;
    };
    // Only the text after the last dot of the file name decides, in either case. So "SRC/Main.RS"
    // is Rust and "a/.sh" is Shell although nothing precedes its dot, while the dot in "v.d/x"
    // belongs to a directory and does not count. "x." has an empty extension and gives None.
    for (const L& c : {L{"notes.md", SourceLanguage::None}, L{"Makefile", SourceLanguage::None},
                       L{"config.toml", SourceLanguage::Toml}, L{"schema.sql", SourceLanguage::Sql},
                       L{"SRC/Main.RS", SourceLanguage::Rust}, L{"a/.sh", SourceLanguage::Shell},
                       L{".bashrc", SourceLanguage::None}, L{"x.hxx", SourceLanguage::CFamily},
                       L{"x.cxx", SourceLanguage::None}, L{"x.", SourceLanguage::None},
                       L{"b.kts", SourceLanguage::Jvm}, L{"v.d/x", SourceLanguage::None}})
        EXPECT_EQ(source_language_of_path(c.path), c.lang) << c.path;
}

TEST(ModuleCandidatesTest, InsertionRule) {
    ModuleCandidateMap map;
    // Each of these keys comes with a usable path, so an empty map afterwards shows that the key
    // itself was refused. They are too general a name, a tool's name, or not a plain identifier,
    // such as "my-lib" and "foo.service".
    for (const char* bad : {"index", "main", "__init__", "mod", "lib", "build", "my-lib", "foo.service", "grep",
                            "glob", "", "_"})
        insert_module_candidates(map, bad, {"x.rs"});
    EXPECT_TRUE(map.empty());
    // Paths are normalised before they are compared: "./b.rs" becomes "b.rs" and is stored once.
    // The second call for the same key adds to the first, so "c.rs" is skipped as present and only
    // "d.rs" is appended, with the order of first insertion kept.
    insert_module_candidates(map, "beta", {"./b.rs", "b.rs", "c.rs"});
    insert_module_candidates(map, "beta", {"c.rs", "d.rs"});
    insert_module_candidates(map, "alpha", {"/", "  "});  // accepted key, no path survives
    EXPECT_EQ(map, (ModuleCandidateMap{{"alpha", {}}, {"beta", {"b.rs", "c.rs", "d.rs"}}}));
}

TEST(CodeFactsTest, DriverEdges) {
    // Empty text, text without imports and a language without imports must all give an empty list.
    // The SQL and TOML rows matter because those paths do have a language of their own, yet even a
    // line that looks like an include or import gives nothing there.
    const Case cases[] = {
        {"src/a.py", "", {}},
        {"src/a.py", "# only a comment\n\n[Tip: x]\n", {}},
        {"notes.md", "import x\n", {}},
        {"schema.sql", "#include \"x.h\"\n", {}},
        {"config.toml", "import = 'x'\n", {}},
        // Gutters and quoting are removed before the resolvers look.
        {"app/run.sh", "[Quoted Output]    1 \xE2\x94\x82 source ./lib/x.sh\r\n", {{"x", {"app/lib/x.sh"}}}},
        // Keys come sorted by bytes and lower-cased; duplicates merge.
        {"m.py", "import beta2\nimport Beta\nimport alpha\nimport beta\n",
         {{"alpha", {"alpha.py", "alpha/__init__.py"}},
          {"beta", {"Beta.py", "Beta/__init__.py", "beta.py", "beta/__init__.py"}},
          {"beta2", {"beta2.py", "beta2/__init__.py"}}}},
    };
    for (const auto& c : cases) expect_facts(c);
}

TEST(CodeFactsTest, RustModuleRoots) {
    // The same declarations are read under several paths, so only the path can change the result.
    // "mod inline { }" carries its body with it and therefore never names another file, while
    // visibility and attributes in front of a declaration do not hide it.
    const std::string decls = "pub mod parser;\npub(crate) mod net;\n#[cfg(test)] mod tests;\nmod inline { }\n";
    // Children of a module root are looked for beside it, as name.rs and then name/mod.rs;
    // src/util.rs is no root, so the same text gives nothing. For "r#Cfg" the raw prefix goes, the
    // key becomes "cfg", and the paths keep the capital: Cfg.rs.
    const Case cases[] = {
        {"src/lib.rs", decls,
         {{"net", {"src/net.rs", "src/net/mod.rs"}},
          {"parser", {"src/parser.rs", "src/parser/mod.rs"}},
          {"tests", {"src/tests.rs", "src/tests/mod.rs"}}}},
        {"src/util.rs", decls, {}},
        {"SRC/Main.RS", decls, {}},  // Rust, but not a module root by its exact name
        {"main.rs", "mod r#Cfg;\n/* mod hidden;\n*/\n", {{"cfg", {"Cfg.rs", "Cfg/mod.rs"}}}},
    };
    for (const auto& c : cases) expect_facts(c);
    // The root test compares the file name with its exact case, unlike the language lookup, which
    // takes "RS" for Rust as well.
    EXPECT_TRUE(is_rust_module_root("a/mod.rs"));
    EXPECT_FALSE(is_rust_module_root("a/Mod.rs"));
}

TEST(CodeFactsTest, LineOrientedResolvers) {
    // A quoted include tries the path as written and then the stem with .h, .hpp, .c, .cpp and
    // .cc. "util/Log.H" thus gives six paths, but "util.h" only five, since its .h form repeats
    // the written one. "../../x.h" from src/a.c climbs above the root and is dropped. In the shell
    // row "lib" and "my-lib" are keys that the insertion rule refuses. Paths are joined to the
    // importing file's directory, so "/../lib/db.php" from app becomes lib/db.php.
    const Case cases[] = {
        {"src/main.c", "#include \"util/Log.H\"\n#include <stdio.h>\n",
         {{"log",
           {"src/util/Log.H", "src/util/Log.h", "src/util/Log.hpp", "src/util/Log.c", "src/util/Log.cpp",
            "src/util/Log.cc"}}}},
        {"main.c", "# include \"config\"\n",
         {{"config", {"config", "config.h", "config.hpp", "config.c", "config.cpp", "config.cc"}}}},
        {"src/a.c", "#include \"../../x.h\"\n#include \"util.h\"\n",
         {{"util", {"src/util.h", "src/util.hpp", "src/util.c", "src/util.cpp", "src/util.cc"}}}},
        {"scripts/run.sh",
         "source ./lib/common.sh\nsource lib.sh\nsource $HOME/x.sh\n. ./env\n. \"../shared/my-lib.bash\"\n",
         {{"common", {"scripts/lib/common.sh"}}}},
        {"app/index.php", "<?php\nrequire_once __DIR__ . '/../lib/db.php';\ninclude('x.txt');\n",
         {{"db", {"lib/db.php"}}}},
        {"lib/app.rb", "require 'json'\nrequire_relative 'support/format'\nrequire(\"./util\")\n",
         {{"format", {"lib/support/format.rb"}}, {"util", {"lib/util.rb"}}}},
        {"main.sk", "mod utils;\nimport 'net/socket';\nuse core;\n",
         {{"core", {"core.sk", "core/mod.sk"}},
          {"socket", {"net/socket.sk", "net/socket/mod.sk"}},
          {"utils", {"utils.sk", "utils/mod.sk"}}}},
        {"tools.sk", "mod utils;\n", {}},
    };
    for (const auto& c : cases) expect_facts(c);
}

TEST(CodeFactsTest, JavaScriptAndTypeScript) {
    // Both the bound name and the file's stem become keys: "* as api from '../lib/client.js'"
    // gives api and client with the same paths. Names in braces give no key, only the stem does. A
    // written script extension is taken off and all extensions are tried, whereas './data.json.js'
    // loses just ".js", and its stem "data.json" is no valid key, which leaves only "x". A path
    // ending in /index counts as its directory, so both utils imports merge. After an unclosed
    // quote the import on the next line is no longer found.
    const Case cases[] = {
        {"src/app/main.ts", "import Button from './components/Button';\n",
         {{"button", js_candidates("src/app/components/Button")}}},
        {"src/app/main.ts", "import * as api from '../lib/client.js';\n",
         {{"api", js_candidates("src/lib/client")}, {"client", js_candidates("src/lib/client")}}},
        {"src/app/main.ts", "import { a, b } from './named';\nimport Def, { c } from './mixed';\n",
         {{"mixed", js_candidates("src/app/mixed")}, {"named", js_candidates("src/app/named")}}},
        {"src/app/main.ts",
         "import './styles.css';\nimport logo from './logo.svg';\nimport data from './data.json';\n"
         "import theme from './theme.dark.css';\n",
         {}},
        {"src/app/main.ts", "import x from './data.json.js';\n", {{"x", js_candidates("src/app/data.json")}}},
        {"src/app/main.ts", "import { u } from './utils/index';\nimport { v } from './utils';\n",
         {{"utils", js_candidates("src/app/utils")}}},
        {"src/app/main.ts",
         "import React from 'react';\nimport { q } from '@scope/pkg';\nimport { w } from '@app/alias';\n"
         "import z from '/abs/x';\nimport u from 'https://cdn.example/x.js';\nconst t = `./tmpl`;\n"
         "import far from '../../../x';\n",
         {}},
        {"src/app/main.ts", "import {\n  a,\n  b,\n} from './multi';\n", {{"multi", js_candidates("src/app/multi")}}},
        {"src/app/main.js", "const config = require('./config');\nconst { a } = require('./destructured');\n",
         {{"config", js_candidates("src/app/config")}, {"destructured", js_candidates("src/app/destructured")}}},
        {"src/app/main.js", "log('./x');\nconst datafrom = 1; datafrom './y';\n$from './z';\n", {}},
        {"src/app/main.js", "const lazy = await import('./lazy');\nexport { k } from './reexported';\n",
         {{"lazy", js_candidates("src/app/lazy")}, {"reexported", js_candidates("src/app/reexported")}}},
        {"src/app/main.js", "import a from './before';\nconst s = 'unclosed;\nimport b from './after';\n",
         {{"a", js_candidates("src/app/before")}, {"before", js_candidates("src/app/before")}}},
        {"src/app/main.ts", "import type Props from './types.d.ts';\n",
         {{"props", js_candidates("src/app/types")}, {"types", js_candidates("src/app/types")}}},
    };
    // Rows with an empty list guard against false matches: packages, absolute paths, URLs,
    // template strings, assets, and quoted text that no import, export or require introduces.
    // "datafrom" and "$from" must not pass for the word "from".
    for (const auto& c : cases) expect_facts(c);
}

TEST(CodeFactsTest, JavaScriptStatementHelpers) {
    // Trailing blanks are ignored and the start of the text counts as a word boundary. A letter or
    // "$" directly before the word makes it part of a longer identifier, so it does not match.
    EXPECT_TRUE(ends_with_word("import x from  ", "from"));
    EXPECT_TRUE(ends_with_word("from", "from"));
    EXPECT_FALSE(ends_with_word("datafrom", "from"));
    EXPECT_FALSE(ends_with_word("$from", "from"));

    // The prefix runs from the start of the statement up to the given position. A line that begins
    // with "}" belongs to an earlier line with "{", so the search goes on past the line breaks to
    // "import {" and leaves "x = 1;" out.
    const std::string_view multi = "x = 1;\nimport {\n  a,\n} from ";
    EXPECT_EQ(js_statement_prefix(multi, multi.size()), "import {\n  a,\n} from ");
    // The position 15 is the end of the text: two bytes for "a;" and thirteen for the rest. The
    // blank after the semicolon stays in the result, so callers must allow for leading space.
    EXPECT_EQ(js_statement_prefix("a; b = require(", 15), " b = require(");
    EXPECT_EQ(js_statement_prefix("a;\n} from ", 10), "\n} from ");       // no "{" before: back to the ";"
    EXPECT_EQ(js_statement_prefix("import x\n  from ", 16), "import x\n  from ");
    EXPECT_EQ(js_statement_prefix("f({\n});\nimport y\n", 16), "import y");

    // A reader carried across positions gives what a fresh call gives, asked
    // forwards, backwards, and after moving to another text.
    const std::string texts[] = {"x = 1;\nimport {\n  a,\n} from './a';\n\"s\"\n}\n'q'",
                                 "a;\n} from 'b'; f({\n});\nimport y\n  from 'y'", "\xc3\xa9 from '\xc3\xa9';"};
    // Declared outside the loop so that it still holds what it learned from one text when the next
    // one starts. A reader that failed to notice the change would answer from the old text and
    // fail here.
    StatementReader reader;
    for (const std::string& text : texts) {
        std::vector<std::size_t> positions;
        // The end of the text is a valid position and is tested first, before text[pos] is read.
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped: in the third text
        // position 1 lies inside the first character, so 0 is followed by 2.
        for (std::size_t pos = 0; pos <= text.size(); ++pos)
            if (pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) positions.push_back(pos);
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t pos : positions)
                EXPECT_EQ(js_statement_prefix(text, pos, &reader), js_statement_prefix(text, pos)) << text << " @" << pos;
            // Turns the order round for the second pass, so the same reader is then asked from the
            // end back to the start.
            std::reverse(positions.begin(), positions.end());
        }
    }

    struct B {
        std::string_view prefix;
        std::optional<std::string> name;
    };
    // A name is returned only where the statement binds the module as a whole to one plain
    // identifier. Brace lists, a default next to a brace list, and array patterns give none, and
    // neither does "x-y", which is no identifier. The word "type" is skipped, so "import type T"
    // yields T.
    for (const B& c : {B{"import Foo from ", "Foo"}, B{"import type T from ", "T"}, B{"import * as ns from ", "ns"},
                       B{"import { a } from ", std::nullopt}, B{"import D, { a } from ", std::nullopt},
                       B{"import fs = require(", "fs"}, B{"const cfg = require(", "cfg"},
                       B{"let [a] = require(", std::nullopt}, B{"var x-y = require(", std::nullopt},
                       B{"export { a } from ", std::nullopt}})
        EXPECT_EQ(js_import_binding_name(c.prefix), c.name) << c.prefix;

    EXPECT_TRUE(is_asset_extension("SVG"));
    EXPECT_FALSE(is_asset_extension("ts"));
    // Only the last dot splits, and it belongs to neither half. Text without a dot gives nullopt
    // rather than an empty extension, so callers can tell the two apart.
    EXPECT_EQ(split_at_last_dot("a.b.c"), (std::pair<std::string_view, std::string_view>{"a.b", "c"}));
    EXPECT_EQ(split_at_last_dot("abc"), std::nullopt);
}

TEST(CodeFactsTest, Python) {
    // The import is tried from the directory that holds the enclosing "app" package, then beside
    // the importing file, then from the root. Here the first and the last are the same directory,
    // so four paths remain; under src/ they differ and the second row expects six.
    const Paths models{"app/models.py", "app/models/__init__.py", "app/api/app/models.py",
                       "app/api/app/models/__init__.py"};
    const Paths text_mod{"utils/text.py", "utils/text/__init__.py"};
    // An alias becomes a further key with the real module's paths: "b as c" gives c the paths of
    // b.py. Relative imports climb one directory for each dot after the first, and climbing above
    // the root gives nothing, as "from ..up" in mod.py shows. For "..core.db" the package and the
    // module each get a key. Parentheses, backslashes and semicolons are resolved before the names
    // are read.
    const Case cases[] = {
        {"app/api/views.py", "import app.models\n", {{"models", models}}},
        {"src/app/api/views.py", "import app.models\n",
         {{"models",
           {"src/app/models.py", "src/app/models/__init__.py", "src/app/api/app/models.py",
            "src/app/api/app/models/__init__.py", "app/models.py", "app/models/__init__.py"}}}},
        {"x.py", "import os.path\nimport numpy as np\nimport json\nimport my-pkg.x\n", {}},
        {"x.py", "import utils.text as tx\n", {{"text", text_mod}, {"tx", text_mod}}},
        {"pkg/mod.py", "from .shared import thing\n",
         {{"shared", {"pkg/shared.py", "pkg/shared/__init__.py", "shared.py", "shared/__init__.py"}}}},
        {"pkg/sub/mod.py", "from ..core.db import x\n",
         {{"core", {"pkg/core.py", "pkg/core/__init__.py", "core.py", "core/__init__.py"}},
          {"db", {"pkg/core/db.py", "pkg/core/db/__init__.py", "core/db.py", "core/db/__init__.py"}}}},
        {"mod.py", "from ..up import x\n", {}},
        {"mod.py", "from .near import x\n", {{"near", {"near.py", "near/__init__.py"}}}},
        {"pkg/m.py", "from . import (\n    a,\n    b as c,\n)\nfrom . import *\n",
         {{"a", {"pkg/a.py", "pkg/a/__init__.py", "a.py", "a/__init__.py"}},
          {"b", {"pkg/b.py", "pkg/b/__init__.py", "b.py", "b/__init__.py"}},
          {"c", {"pkg/b.py", "pkg/b/__init__.py", "b.py", "b/__init__.py"}}}},
        {"m.py", "import one, \\\n    two\nimport three; import four\n",
         {{"four", {"four.py", "four/__init__.py"}},
          {"one", {"one.py", "one/__init__.py"}},
          {"three", {"three.py", "three/__init__.py"}},
          {"two", {"two.py", "two/__init__.py"}}}},
        // An unbalanced "(" inside a string keeps the statement open.
        {"m.py", "import first; x = \"(\"\nimport second\n", {{"first", {"first.py", "first/__init__.py"}}}},
        // The enclosing package named again is also tried beside the file.
        {"shop/views.py", "from shop.models import Order\n",
         {{"models",
           {"shop/models.py", "shop/models/__init__.py", "shop/shop/models.py", "shop/shop/models/__init__.py",
            "models.py", "models/__init__.py"}}}},
    };
    for (const auto& c : cases) expect_facts(c);
    EXPECT_TRUE(is_known_python_module("langchain_community"));
    EXPECT_FALSE(is_known_python_module("PIL"));
    // A name is not known merely because it begins like a familiar package, so a project's own
    // yaml_utils is not mistaken for one.
    EXPECT_FALSE(is_known_python_module("yaml_utils"));
}

TEST(CodeFactsTest, GoJavaKotlin) {
    // In Go the host, owner and repository are cut off, so github.com/acme/shop/pkg/store leaves
    // pkg/store, while github.com/other/lib leaves nothing. An alias adds a key, but "_" and "."
    // do not. In Java and Kotlin the package is taken off the end of the file's directory to find
    // the source root: src/main/java/com/acme/billing minus com/acme/billing leaves src/main/java.
    // If the directory does not end that way, as in src/other, no import can be placed. Both .java
    // and .kt are tried whichever language imports.
    const Case cases[] = {
        {"cmd/server/main.go",
         "package main\n\nimport (\n\t\"fmt\"\n\t\"os/exec\"\n\t\"github.com/acme/shop/internal/auth\"\n"
         "\tst \"github.com/acme/shop/pkg/store\"\n)\n",
         {{"auth", {"internal/auth/auth.go", "internal/auth.go"}},
          {"st", {"pkg/store/store.go", "pkg/store.go"}},
          {"store", {"pkg/store/store.go", "pkg/store.go"}}}},
        {"main.go", "import \"github.com/other/lib\"\nimport \"shop/handlers\"\n",
         {{"handlers", {"shop/handlers/handlers.go", "shop/handlers.go"}}}},
        {"main.go", "import (\n_ \"shop/db\"\n. \"shop/dsl\"\n)\n",
         {{"db", {"shop/db/db.go", "shop/db.go"}}, {"dsl", {"shop/dsl/dsl.go", "shop/dsl.go"}}}},
        {"main.go", "import \"x.io/m/internal/Auth\"\nimport(\"shop/never\")\n",
         {{"auth", {"internal/Auth/Auth.go", "internal/Auth.go"}},
          {"never", {"shop/never/never.go", "shop/never.go"}}}},  // "import(" opens no block
        {"main.go", "import \"golang.org/x/sync/errgroup\"\nimport \"k8s.io/api/pkg/x\"\n", {}},
        {"src/main/java/com/acme/billing/Invoice.java",
         "package com.acme.billing;\n\nimport com.acme.core.Money;\nimport java.util.List;\nimport org.other.Lib;\n"
         "import com.acme.core.*;\nimport static com.acme.core.Money.of;\n",
         {{"money", {"src/main/java/com/acme/core/Money.java", "src/main/java/com/acme/core/Money.kt"}}}},
        {"src/other/Invoice.java", "package com.acme.billing;\nimport com.acme.core.Money;\n", {}},
        {"src/main/kotlin/com/acme/app/App.kt", "package com.acme.app\nimport com.acme.core.Money as Cash\n",
         {{"cash", {"src/main/kotlin/com/acme/core/Money.java", "src/main/kotlin/com/acme/core/Money.kt"}},
          {"money", {"src/main/kotlin/com/acme/core/Money.java", "src/main/kotlin/com/acme/core/Money.kt"}}}},
        {"src/xcom/acme/A.java", "package com.acme;\nimport com.acme.B;\n",
         {{"b", {"src/x/com/acme/B.java", "src/x/com/acme/B.kt"}}}},
        {"com/acme/A.java", "package com.acme;\nimport com.acme.util.C;\n",
         {{"c", {"com/acme/util/C.java", "com/acme/util/C.kt"}}}},
    };
    for (const auto& c : cases) expect_facts(c);
}

}  // namespace
}  // namespace brenwick::code_facts
