#include "grounding/scoped_evidence.hpp"

#include <gtest/gtest.h>

#include "grounding/recording.hpp"

namespace brenwick::grounding {
namespace {

using json::Json;

// The narrowed view must give the verdicts of the whole tracker for every
// name: index entries, entry files, Go package directories, Rust module
// files and names that match nothing.
TEST(SymbolEvidence, NarrowedVerdictsEqualVerdictsOverTheWholeTracker) {
    ToolCallTracker t;
    for (const char* p : {"src/parser.rs", "src/parser/mod.rs", "src/lexer.rs", "pkg/store/db.go", "pkg/store/tx.go",
                          "app/__init__.py", "app/util.py", "lib/index.ts", "lib/Api.ts", "web/src/api/index.ts",
                          "docs/parser.md", "tests/test_parser.py", "src/parser_test.rs"}) {
        t.known_paths.insert(p);
    }
    t.inspected_files.insert("src/lexer.rs");
    t.search_hit_files.insert("pkg/store/db.go");
    t.listed_dirs.insert("src");
    record_code_facts(t, "app/main.py", "from app import util as shared\nimport helpers.io\n", true);
    record_code_facts(t, "web/src/main.ts", "import { Api } from './api';\nimport x from '../lib/Api';\n", true);
    record_code_facts(t, "cmd/main.go", "package main\nimport \"example.com/m/pkg/store\"\n", true);
    t.module_candidates["shared"].push_back("app/util.py");

    const SymbolEvidence scoped(t);
    // The names below do reach verdicts, so the comparison is not between empty lists.
    for (const char* name : {"parser", "store", "shared", "util", "lexer"}) {
        EXPECT_FALSE(code_facts::check_symbol_claims(name, t, std::vector<std::string>{}).empty()) << name;
    }
    const std::vector<std::string> no_paths;
    const std::vector<std::string> src_paths{"src"};
    for (const char* name : {"parser", "Parser", "lexer", "store", "db", "pkg", "app", "util", "shared", "api", "Api",
                             "io", "helpers", "index", "main", "nothing", "  parser  ", "test_parser", ""}) {
        EXPECT_EQ(scoped.check(name, no_paths), code_facts::check_symbol_claims(name, t, no_paths)) << name;
        EXPECT_EQ(scoped.check(name, src_paths), code_facts::check_symbol_claims(name, t, src_paths)) << name;
    }
}

}  // namespace
}  // namespace brenwick::grounding
