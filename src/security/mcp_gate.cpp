/*
 * Judges whether a call to an MCP tool could change something, then lets it through, refuses it or
 * puts it to the operator. The judgement starts from the words of the tool's name and description;
 * for a name with the word "sql" or "query" it goes on to the SQL texts in the arguments. Those
 * are cut into tokens by a small lexer, so keywords inside strings, quoted names and comments
 * carry no weight. Unreadable SQL, absent SQL and an unfamiliar name all end as mutating. The gate
 * does no judging of its own: it takes the verdict as a parameter, so classification has to come
 * first.
 */
#include "security/mcp_gate.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "quillstrip/redact.hpp"
#include "security/approval.hpp"
#include "tool_contract/markers.hpp"
#include "security/regex_support.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace {

// Exact, case-sensitive match of a whole word. Callers fold the case to suit the table first:
// lower for names, descriptions and keys, upper for SQL.
template <size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view w) {
    return std::find(table.begin(), table.end(), w) != table.end();
}

// Compared with whole words of the tool name, so "set" matches "set_value" but not "dataset".
constexpr std::array<std::string_view, 35> kMutatingVerbs = {
    "create", "update", "delete", "insert", "drop",    "alter",  "write",  "modify", "remove",
    "post",   "put",    "send",   "apply",  "push",    "patch",  "set",    "add",    "clear",
    "kill",   "destroy", "truncate", "mutate", "upsert", "merge", "grant", "revoke", "commit",
    "deploy", "publish", "trigger", "edit",  "append",  "rename", "wipe",   "purge"};

// Inflected forms are listed separately because description words are compared as they stand, with
// no stemming.
constexpr std::array<std::string_view, 43> kDescriptionVerbs = {
    "create",   "creates",   "update",  "updates",  "delete",  "deletes",  "insert",   "inserts",  "modify",
    "modifies", "remove",    "removes", "drop",     "drops",   "alter",    "alters",   "truncate", "truncates",
    "post",     "posts",     "send",    "sends",    "write",   "writes",   "mutate",   "mutates",  "execute",
    "executes", "destroy",   "destroys", "upsert",  "merge",   "merges",   "grant",    "grants",   "revoke",
    "revokes",  "deploy",    "deploys", "publish",  "publishes", "overwrite", "overwrites"};

// Verbs let through in the description of a SQL tool, where "Executes a query" says nothing about
// writing. The SQL text decides there; for other tools these verbs still count.
constexpr std::array<std::string_view, 10> kNotSqlDescriptionVerbs = {
    "post", "posts", "send", "sends", "execute", "executes", "deploy", "deploys", "publish", "publishes"};

// Consulted last, and only for the first and last word of a name, once no other test has found the
// call mutating.
constexpr std::array<std::string_view, 21> kReadOnlyWords = {
    "get",   "list",  "read",    "search", "find",  "view",    "fetch",  "inspect", "describe", "count", "check",
    "show",  "select", "explain", "lookup", "stat", "ping",    "version", "health", "whoami",  "status"};

constexpr std::array<std::string_view, 9> kSqlKeys = {"q",      "sql",     "cmd",     "stmt",     "query",
                                                      "script", "command", "raw_sql", "statement"};

// One of these as a bare word anywhere in a statement disqualifies it. INTO is here because SELECT
// ... INTO can write. An unquoted column called comment also trips the test, while "comment" in
// double quotes passes, since the lexer keeps no text for quoted names.
constexpr std::array<std::string_view, 51> kMutatingSql = {
    "INSERT",  "UPDATE",   "DELETE",    "DROP",    "ALTER",      "TRUNCATE", "CREATE",  "REPLACE", "GRANT",
    "REVOKE",  "UPSERT",   "MERGE",     "CALL",    "EXEC",       "EXECUTE",  "DO",      "COPY",    "ATTACH",
    "DETACH",  "VACUUM",   "REINDEX",   "LOAD",    "IMPORT",     "EXPORT",   "LOCK",    "UNLOCK",  "SET",
    "RESET",   "BEGIN",    "COMMIT",    "ROLLBACK", "SAVEPOINT", "RELEASE",  "PREPARE", "DEALLOCATE", "LISTEN",
    "NOTIFY",  "UNLISTEN", "COMMENT",   "RENAME",  "REASSIGN",   "CLUSTER",  "ANALYZE", "REFRESH", "PUT",
    "REMOVE",  "KILL",     "FLUSH",     "PURGE",   "HANDLER",    "INTO"};

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Splits only at characters that are not ASCII letters or digits: "List-Tables_v2" gives "list",
// "tables", "v2". A change of case is no boundary, so "createUser" stays one word, "createuser".
std::vector<std::string> name_words(std::string_view name) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : name) {
        if (is_ascii_alnum(c)) {
            cur += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
        } else if (!cur.empty()) {
            words.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is emptied before the next word
            // is built in it.
            cur.clear();
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

// Trims from both ends and leaves the middle alone: "(creates)," becomes "creates", "read-only" is
// unchanged, and a piece without letters becomes empty.
std::string_view strip_non_letters(std::string_view w) {
    while (!w.empty()) {
        size_t pos = 0;
        if (rx::is_letter(utf8::decode(w, pos))) break;
        w.remove_prefix(pos);
    }
    while (!w.empty()) {
        // Steps back over UTF-8 continuation bytes to the start of the last character, so that a
        // multi-byte letter is decoded and removed whole.
        size_t start = w.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(w[start]) & 0xC0) == 0x80) --start;
        size_t pos = start;
        if (rx::is_letter(utf8::decode(w, pos))) break;
        w.remove_suffix(w.size() - start);
    }
    return w;
}

// Without a description the list is empty and the description tests find nothing. Empty words may
// occur in it; they match no table entry.
std::vector<std::string> description_words(std::optional<std::string_view> description) {
    std::vector<std::string> out;
    if (!description) return out;
    for (const auto& piece : text::split_whitespace(text::ascii_lower(*description))) {
        out.emplace_back(strip_non_letters(piece));
    }
    return out;
}

// --- SQL lexer -------------------------------------------------------------

enum class Tok { Word, StringLiteral, QuotedIdentifier, Semicolon, LeftParen, Equals, Other };

struct SqlToken {
    Tok kind;
    std::string word;  // Word only, ASCII upper-cased
};

bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_part(char c) { return is_ascii_alnum(c) || c == '_' || c == '$'; }

// The tokens of a SQL text; nothing when it cannot be read (an unclosed
// string, quoted name or block comment, or a backslash-escaped quote).
std::optional<std::vector<SqlToken>> lex_sql(std::string_view s) {
    std::vector<SqlToken> out;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        char c = s[i];
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
            ++i;
        } else if (c == '"' || c == '`') {
            size_t j = i + 1;
            while (true) {
                if (j >= n) return std::nullopt;
                if (s[j] == c) {
                    // A doubled quote stands for one quote inside the name, so "a""b" is a single
                    // token.
                    if (j + 1 < n && s[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            out.push_back({Tok::QuotedIdentifier, {}});
            i = j + 1;
        } else if (c == '\'') {
            size_t j = i + 1;
            while (true) {
                if (j >= n) return std::nullopt;
                if (s[j] == '\'') {
                    // Whether a backslash escapes a quote depends on the SQL dialect, so after an
                    // odd run of them the end of the string is uncertain and the text is given up.
                    // 'a\' has one and fails; 'a\\' has two and closes normally.
                    size_t backslashes = 0;
                    for (size_t k = j; k > i + 1 && s[k - 1] == '\\'; --k) ++backslashes;
                    if (backslashes % 2 == 1) return std::nullopt;
                    if (j + 1 < n && s[j + 1] == '\'') {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            out.push_back({Tok::StringLiteral, {}});
            i = j + 1;
        } else if (c == '$') {
            // Looks for a dollar-quoted string, whose tag includes both dollar signs: $fn$ DROP
            // $fn$ is one literal. In $1 no second dollar follows, so only the "$" is consumed and
            // lexing resumes at the "1".
            size_t j = i + 1;
            while (j < n && (is_ascii_alnum(s[j]) || s[j] == '_')) ++j;
            if (j < n && s[j] == '$') {
                std::string_view tag = s.substr(i, j - i + 1);
                size_t close = s.find(tag, j + 1);
                if (close == std::string_view::npos) return std::nullopt;
                out.push_back({Tok::StringLiteral, {}});
                i = close + tag.size();
            } else {
                out.push_back({Tok::Other, {}});
                ++i;
            }
        } else if (c == '(') {
            out.push_back({Tok::LeftParen, {}});
            ++i;
        } else if (c == ';') {
            out.push_back({Tok::Semicolon, {}});
            ++i;
        } else if (c == '=') {
            out.push_back({Tok::Equals, {}});
            ++i;
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            size_t nl = s.find('\n', i);
            // Stops on the newline, which the whitespace branch then skips. A line comment may end
            // with the text, unlike a block comment.
            i = nl == std::string_view::npos ? n : nl;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            size_t depth = 1;
            size_t j = i + 2;
            while (depth > 0) {
                if (j + 1 >= n) return std::nullopt;
                if (s[j] == '/' && s[j + 1] == '*') {
                    ++depth;
                    j += 2;
                } else if (s[j] == '*' && s[j + 1] == '/') {
                    --depth;
                    j += 2;
                } else {
                    ++j;
                }
            }
            i = j;
        } else if (is_word_start(c)) {
            size_t j = i;
            while (j < n && is_word_part(s[j])) ++j;
            out.push_back({Tok::Word, text::ascii_upper(s.substr(i, j - i))});
            i = j;
        } else {
            // Digits, commas, other operators and non-ASCII bytes become one token per byte. They
            // still count as content, so a statement made of them is not empty.
            out.push_back({Tok::Other, {}});
            ++i;
        }
    }
    return out;
}

bool has_word(const std::vector<SqlToken>& toks, size_t from, std::initializer_list<std::string_view> words) {
    for (size_t k = from; k < toks.size(); ++k) {
        if (toks[k].kind != Tok::Word) continue;
        for (auto w : words) {
            if (toks[k].word == w) return true;
        }
    }
    return false;
}

}  // namespace

bool is_single_read_only_statement(std::string_view sql) {
    auto tokens = lex_sql(sql);
    if (!tokens) return false;
    // Starts with one empty statement so that back() is valid before any semicolon has been seen.
    std::vector<std::vector<SqlToken>> statements(1);
    for (auto& t : *tokens) {
        if (t.kind == Tok::Semicolon) {
            statements.emplace_back();
        } else {
            statements.back().push_back(std::move(t));
        }
    }
    // A closing semicolon leaves an empty statement behind: "SELECT 1;" splits into two and is
    // reduced to one. A text of only semicolons or comments is left with none and fails the count.
    std::erase_if(statements, [](const auto& s) { return s.empty(); });
    if (statements.size() != 1) return false;
    const auto& st = statements.front();
    // Covers the whole statement, not just its first word, so WITH x AS (DELETE ...) SELECT ... is
    // refused although it contains a SELECT. The checks on the leading word below rely on this
    // having run.
    for (const auto& t : st) {
        if (t.kind == Tok::Word && in(kMutatingSql, t.word)) return false;
    }
    // Passes over opening parentheses to find the leading keyword, as in (SELECT 1) UNION (SELECT
    // 2).
    size_t lead = 0;
    while (lead < st.size() && st[lead].kind == Tok::LeftParen) ++lead;
    if (lead >= st.size() || st[lead].kind != Tok::Word) return false;
    const std::string& w = st[lead].word;
    if (w == "SELECT" || w == "VALUES" || w == "SHOW" || w == "DESC" || w == "DESCRIBE") return true;
    if (w == "WITH") return has_word(st, 0, {"SELECT"});
    if (w == "PRAGMA") {
        return std::none_of(st.begin(), st.end(), [](const SqlToken& t) { return t.kind == Tok::Equals; });
    }
    if (w == "EXPLAIN") {
        // Searches from the second token for the statement being explained. EXPLAIN ANALYZE never
        // gets this far, because ANALYZE is in kMutatingSql.
        return st.size() >= 2 && has_word(st, 1, {"SELECT", "VALUES", "WITH", "SHOW", "DESC", "DESCRIBE"});
    }
    return false;
}

// Recurses through arrays and objects. Object keys are not collected, and numbers, booleans and
// nulls add nothing.
void collect_string_values(const json::Json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_array() || value.is_object()) {
        for (const auto& v : value) collect_string_values(v, out);
    }
}

void collect_sql_texts(const json::Json& value, std::vector<std::string>& out) {
    if (value.is_array()) {
        for (const auto& v : value) collect_sql_texts(v, out);
    } else if (value.is_object()) {
        for (const auto& [key, v] : value.items()) {
            // Below a matching key every nested string is taken as SQL, so {"query": {"text":
            // "SELECT 1"}} yields "SELECT 1". Under other keys the search only goes deeper, and a
            // plain string there is ignored.
            if (in(kSqlKeys, text::ascii_lower(key))) {
                if (v.is_string()) out.push_back(v.get<std::string>());
                else collect_string_values(v, out);
            } else {
                collect_sql_texts(v, out);
            }
        }
    }
}

// The order of the tests matters: signs of writing come before the read-only words, so
// "get_and_delete" is mutating despite its first word.
bool is_mutating_mcp_call(std::string_view tool_name, std::optional<std::string_view> description,
                          const json::Json& arguments) {
    const auto words = name_words(tool_name);
    const auto desc = description_words(description);
    auto any_name = [&](auto pred) { return std::any_of(words.begin(), words.end(), pred); };
    auto any_desc = [&](auto pred) { return std::any_of(desc.begin(), desc.end(), pred); };

    if (any_name([](const std::string& w) { return in(kMutatingVerbs, w); })) return true;
    if (any_name([](const std::string& w) { return w == "sql" || w == "query"; })) {
        if (any_desc([](const std::string& w) { return in(kDescriptionVerbs, w) && !in(kNotSqlDescriptionVerbs, w); }))
            return true;
        std::vector<std::string> texts;
        collect_sql_texts(arguments, texts);
        // With no recognised key, every string has to pass as a statement. {"text": "SELECT 1",
        // "db": "main"} is therefore mutating, because "main" is not one.
        if (texts.empty()) collect_string_values(arguments, texts);
        // Needed because all_of is true for an empty list, which would make a call without any SQL
        // read-only.
        if (texts.empty()) return true;
        return !std::all_of(texts.begin(), texts.end(),
                            [](const std::string& t) { return is_single_read_only_statement(t); });
    }
    // Comes before the read-only words, so "run_check" is mutating even though it ends in "check".
    if (any_name([](const std::string& w) { return w == "run" || w == "exec" || w == "execute"; })) return true;
    if (any_desc([](const std::string& w) { return in(kDescriptionVerbs, w); })) return true;
    // A name without ASCII letters or digits gives no words; front() and back() would then be
    // undefined, and the call falls through to mutating.
    if (!words.empty() && (in(kReadOnlyWords, words.front()) || in(kReadOnlyWords, words.back()))) return false;
    return true;
}

std::optional<std::string> gate_mutating_mcp_tool(std::string_view tool_name, bool is_mutating,
                                                  const json::Json& arguments, const McpGateSettings& settings) {
    if (!is_mutating) return std::nullopt;
    // Tested before Auto mode, so a dry run also stops mutating calls in a session that would not
    // ask.
    if (settings.dry_run)
        return fmt::format("{}Mutating MCP tool '{}' execution skipped in dry-run mode.", markers::kDryRunLead, tool_name);
    if (settings.autonomy_auto) return std::nullopt;
    // Masking is applied to the serialised arguments before they reach the prompt, so the operator
    // is shown the redacted text.
    const std::string subject = quillstrip::redact_text(json::dump(arguments)).text;
    if (confirm_execution_if_tty(tool_name, "Mutating MCP Tool", subject, settings.interactive_approval))
        return std::nullopt;
    return fmt::format("{}Mutating MCP tool '{}' blocked (operator approval required).", markers::kApprovalGateLead, tool_name);
}

}  // namespace brenwick::security
