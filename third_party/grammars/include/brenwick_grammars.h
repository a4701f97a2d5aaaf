/* The languages compiled into brenwick_treesitter. Each function returns a
 * static, never-freed language usable with ts_parser_set_language. */
#ifndef BRENWICK_GRAMMARS_H
#define BRENWICK_GRAMMARS_H

#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif

const TSLanguage *tree_sitter_rust(void);
const TSLanguage *tree_sitter_python(void);
const TSLanguage *tree_sitter_go(void);
const TSLanguage *tree_sitter_javascript(void);
const TSLanguage *tree_sitter_typescript(void);
const TSLanguage *tree_sitter_tsx(void);

#ifdef __cplusplus
}
#endif

#endif
