// The bundled core must load every bundled grammar, parse real code cleanly,
// flag broken code, and run queries over the result.
#include <brenwick_grammars.h>
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Lets unique_ptr own the C handle, as the three deleters after it do for theirs, so it is
// released even when a failed ASSERT returns early from a test.
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
struct QueryDeleter {
  void operator()(TSQuery* q) const { ts_query_delete(q); }
};
struct CursorDeleter {
  void operator()(TSQueryCursor* c) const { ts_query_cursor_delete(c); }
};
using Tree = std::unique_ptr<TSTree, TreeDeleter>;

// One row per grammar, read by every Grammar test. Its views and pointers refer to string
// literals, so a copied row stays valid for the whole run.
struct LanguageCase {
  const char* name;
  const TSLanguage* (*language)();
  std::string_view source;
  const char* function_kind;   // node kind that must appear in `source`
  const char* name_query;      // captures @name of the functions defined in `source`
  const char* expected_name;   // one of the captured names
  std::string_view broken;     // must parse with an error
};

// A query may capture more than the expected name: the rust row yields both fmt, from inside the
// impl block, and add_one. The python query is tied to the module node, so the method __init__
// does not match and greet does.
const LanguageCase kCases[] = {
    {"rust", tree_sitter_rust,
     "use std::fmt;\n"
     "struct Point { x: i32, y: i32 }\n"
     "impl fmt::Display for Point {\n"
     "    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {\n"
     "        write!(f, \"({}, {})\", self.x, self.y)\n"
     "    }\n"
     "}\n"
     "/* nested /* block */ comment */\n"
     "fn add_one(v: &[u8]) -> Vec<u8> { v.iter().map(|b| b + 1).collect() }\n"
     "let r = r#\"raw \"string\"\"#;\n",
     "function_item", "(function_item name: (identifier) @name)", "add_one",
     "fn broken(x: i32 { let = ; }"},
    {"python", tree_sitter_python,
     "import os\n"
     "class Greeter:\n"
     "    def __init__(self, name: str) -> None:\n"
     "        self.name = name\n"
     "\n"
     "def greet(who):\n"
     "    if who:\n"
     "        return f\"hello {who}!\"\n"
     "    else:\n"
     "        return \"\"\"nobody\n"
     "here\"\"\"\n",
     "function_definition", "(module (function_definition name: (identifier) @name))", "greet",
     "def f(:\n    return )\n"},
    {"go", tree_sitter_go,
     "package main\n"
     "\n"
     "import \"fmt\"\n"
     "\n"
     "type Shape interface { Area() float64 }\n"
     "\n"
     "func Sum[T int | float64](xs []T) (s T) {\n"
     "\tfor _, x := range xs {\n"
     "\t\ts += x\n"
     "\t}\n"
     "\treturn\n"
     "}\n"
     "\n"
     "func (p *Point) String() string { return fmt.Sprintf(`%d`, p.x) }\n",
     "function_declaration", "(function_declaration name: (identifier) @name)", "Sum",
     "package main\nfunc f( {\n"},
    {"javascript", tree_sitter_javascript,
     "import x from './x.js';\n"
     "export async function loadAll(urls) {\n"
     "  const out = [];\n"
     "  for (const u of urls) out.push(await fetch(`${u}?q=${x}`));\n"
     "  return out.filter((r) => r.ok) // trailing comment\n"
     "}\n"
     "const re = /a\\/b/g;\n"
     "class A extends B { #priv = 1; static m() {} }\n",
     "function_declaration", "(function_declaration name: (identifier) @name)", "loadAll",
     "function f( { return ]; }"},
    {"typescript", tree_sitter_typescript,
     "interface User { id: number; name?: string }\n"
     "type Id<T> = T extends { id: infer I } ? I : never;\n"
     "export function findUser(users: User[], id: number): User | undefined {\n"
     "  return users.find((u) => u.id === id);\n"
     "}\n"
     "enum Color { Red, Green }\n"
     "const n = <number>value;\n",
     "interface_declaration", "(function_declaration name: (identifier) @name)", "findUser",
     "function f(a: number { return a; "},
    {"tsx", tree_sitter_tsx,
     "import React from 'react';\n"
     "type Props = { label: string };\n"
     "export function Button({ label }: Props) {\n"
     "  return <button onClick={() => alert(label)}>{label}</button>;\n"
     "}\n"
     "const id = <T,>(x: T) => x;\n",
     "jsx_element", "(function_declaration name: (identifier) @name)", "Button",
     "const a = <div><span></div>;"},
};

// ts_node_string hands over a malloc'd buffer, so the text is copied into a std::string before the
// buffer goes back through free.
std::string sexp(TSNode node) {
  char* raw = ts_node_string(node);
  std::string out(raw);
  std::free(raw);
  return out;
}

// Depth-first search that tests the node itself before its children and stops at the first hit. It
// walks all children, not just the named ones, and needs an exact match of the kind.
bool contains_kind(TSNode node, const char* kind) {
  if (std::strcmp(ts_node_type(node), kind) == 0) return true;
  for (uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
    if (contains_kind(ts_node_child(node, i), kind)) return true;
  }
  return false;
}

// The parser is deleted on return, while the tree lives on independently and belongs to the
// caller. Callers must check for null, because a parser without an accepted language produces no
// tree.
Tree parse(const LanguageCase& c, std::string_view source) {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
  EXPECT_TRUE(ts_parser_set_language(parser.get(), c.language()));
  // No old tree is passed, so this is a full parse. The length is in bytes, and the text needs no
  // terminating zero.
  return Tree(ts_parser_parse_string(parser.get(), nullptr, source.data(),
                                     static_cast<uint32_t>(source.size())));
}

// The root must come from a parse of c.source, because the node offsets are used to slice that
// text. Passing a tree built from c.broken would cut out the wrong bytes.
std::vector<std::string> capture_texts(const LanguageCase& c, TSNode root) {
  uint32_t error_offset = 0;
  TSQueryError error = TSQueryErrorNone;
  std::unique_ptr<TSQuery, QueryDeleter> query(
      ts_query_new(c.language(), c.name_query, static_cast<uint32_t>(std::strlen(c.name_query)),
                   &error_offset, &error));
  EXPECT_EQ(error, TSQueryErrorNone) << "at offset " << error_offset;
  // A query that fails to compile is null. The failure is already recorded above, so an empty list
  // is enough to end the work here.
  if (!query) return {};
  // Declared after the query and therefore destroyed before it, so the cursor never outlives the
  // query it runs.
  std::unique_ptr<TSQueryCursor, CursorDeleter> cursor(ts_query_cursor_new());
  ts_query_cursor_exec(cursor.get(), query.get(), root);
  std::vector<std::string> out;
  TSQueryMatch match;
  while (ts_query_cursor_next_match(cursor.get(), &match)) {
    // No capture name is checked, because the queries in kCases have @name as their single
    // capture.
    for (uint16_t i = 0; i < match.capture_count; ++i) {
      TSNode n = match.captures[i].node;
      // substr takes a start and a length, hence the subtraction. The text is copied into a string
      // of its own.
      out.emplace_back(c.source.substr(ts_node_start_byte(n),
                                       ts_node_end_byte(n) - ts_node_start_byte(n)));
    }
  }
  return out;
}

class Grammar : public testing::TestWithParam<LanguageCase> {};

// Both ends of the range are allowed. ts_parser_set_language refuses a language outside it, so a
// failure here also explains failures in the parsing tests.
TEST_P(Grammar, AbiIsSupportedByCore) {
  const uint32_t abi = ts_language_abi_version(GetParam().language());
  EXPECT_GE(abi, static_cast<uint32_t>(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION));
  EXPECT_LE(abi, static_cast<uint32_t>(TREE_SITTER_LANGUAGE_VERSION));
}

TEST_P(Grammar, ParsesRepresentativeCodeWithoutErrors) {
  const LanguageCase& c = GetParam();
  Tree tree = parse(c, c.source);
  // Fatal, because the root of a null tree cannot be read.
  ASSERT_NE(tree, nullptr);
  TSNode root = ts_tree_root_node(tree.get());
  // The flag covers the whole subtree, so checking the root is enough. The tree is printed only
  // when the check fails.
  EXPECT_FALSE(ts_node_has_error(root)) << sexp(root);
  EXPECT_TRUE(contains_kind(root, c.function_kind)) << c.function_kind;
  // Each source ends in a newline, so the root has to reach past the last token to the very end of
  // the text.
  EXPECT_EQ(ts_node_end_byte(root), c.source.size());
}

TEST_P(Grammar, QueryCapturesFunctionName) {
  const LanguageCase& c = GetParam();
  Tree tree = parse(c, c.source);
  ASSERT_NE(tree, nullptr);
  const std::vector<std::string> names = capture_texts(c, ts_tree_root_node(tree.get()));
  // Searches the list instead of comparing it whole, since other functions may be captured too.
  // The comparison is by content, as the elements are std::string.
  EXPECT_NE(std::find(names.begin(), names.end(), c.expected_name), names.end())
      << "captured " << names.size() << " names";
}

// A syntax error does not make the parse return null: the parser recovers and marks the tree, so a
// tree is required first and the error flag after it.
TEST_P(Grammar, BrokenCodeHasError) {
  const LanguageCase& c = GetParam();
  Tree tree = parse(c, c.broken);
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(ts_node_has_error(ts_tree_root_node(tree.get())));
}

INSTANTIATE_TEST_SUITE_P(AllLanguages, Grammar, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LanguageCase>& info) {
                           // Becomes the last part of the test name, so each name in kCases must
                           // be unique and made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

// Editing and reparsing reuses the old tree; the core must keep byte offsets right.
TEST(TreeSitterCore, IncrementalReparseTracksEdit) {
  // The same parser serves both parses and keeps its language between them.
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  ASSERT_TRUE(ts_parser_set_language(parser.get(), tree_sitter_python()));
  std::string src = "def a():\n    return 1\n";
  Tree old_tree(ts_parser_parse_string(parser.get(), nullptr, src.data(),
                                       static_cast<uint32_t>(src.size())));
  ASSERT_NE(old_tree, nullptr);

  const std::string inserted = "def b():\n    pass\n";
  // Must be taken before the append: it is the old length, 22 bytes, and so the offset where the
  // new text starts.
  const uint32_t at = static_cast<uint32_t>(src.size());
  src += inserted;
  // Describes a pure insertion: start and old end coincide at byte 22, and the new end is 22 + 18
  // = 40. Rows count from zero, so the two old lines put the start at row 2 and the two added
  // lines put the end at row 4.
  TSInputEdit edit{};
  edit.start_byte = at;
  edit.old_end_byte = at;
  edit.new_end_byte = at + static_cast<uint32_t>(inserted.size());
  edit.start_point = {2, 0};
  edit.old_end_point = {2, 0};
  edit.new_end_point = {4, 0};
  // Has to happen before the reparse, so that the old tree's positions agree with the new text
  // when its nodes are reused.
  ts_tree_edit(old_tree.get(), &edit);

  Tree tree(ts_parser_parse_string(parser.get(), old_tree.get(), src.data(),
                                   static_cast<uint32_t>(src.size())));
  ASSERT_NE(tree, nullptr);
  TSNode root = ts_tree_root_node(tree.get());
  EXPECT_FALSE(ts_node_has_error(root));
  // Fatal, so that the child at index 1 is known to exist before it is read.
  ASSERT_EQ(ts_node_named_child_count(root), 2u);
  TSNode second = ts_node_named_child(root, 1);
  EXPECT_STREQ(ts_node_type(second), "function_definition");
  EXPECT_EQ(ts_node_start_byte(second), at);
  EXPECT_EQ(ts_node_start_point(second).row, 2u);
}

}  // namespace
