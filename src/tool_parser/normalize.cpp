/*
 * Turns a JSON object, in any of several spellings, into a call with a canonical tool name and
 * argument keys. The name is found first, then the arguments, which may be an object, a string or
 * loose members beside the name. Next come the arguments implied by the alias used, the renaming
 * of argument keys by a table per tool, and the conversion of strings to numbers and booleans.
 * This order matters: renaming treats implied values as given ones, and conversion looks for
 * canonical keys only. Web search takes its own path, which also folds extra keys into the query.
 */
#include "tool_parser/normalize.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "tool_parser/json_repair.hpp"
#include "tool_contract/tool_aliases.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {

using json::Json;

namespace {

using Keys = std::vector<std::string_view>;

constexpr std::array<std::string_view, 6> kNameKeys{"name", "tool", "tool_name", "action", "call", "function"};
constexpr std::array<std::string_view, 6> kArgumentKeys{"arguments", "input", "parameters",
                                                        "args",      "action_input", "params"};

using tools::AliasImplies;
using Implied = AliasImplies;

// The aliases are in order of priority: apply_key_aliases takes the first one present.
struct KeyAlias {
    std::string_view key;
    Keys aliases;
};
// The integer and boolean lists name canonical keys, as conversion runs after the renaming.
struct ArgRules {
    std::vector<KeyAlias> aliases;
    Keys integers;
    Keys booleans;
};

const Keys kPathAliases{"file_path", "filepath", "filename", "file", "target_file"};
const Keys kOriginalAliases{"original_code", "old_str", "old_string", "search"};
const Keys kReplacementAliases{"new_code", "new_str", "new_string", "replace"};

// Built on the first call and then shared. The views point to string literals, so they stay valid
// for the whole run. A tool with no entry keeps its arguments as they came, web search aside.
const std::unordered_map<std::string_view, ArgRules>& argument_rules() {
    static const std::unordered_map<std::string_view, ArgRules> rules = [] {
        std::unordered_map<std::string_view, ArgRules> r;
        r["view_file"] = {{{"path", kPathAliases},
                           {"start_line", {"start", "from_line", "line_start", "offset"}},
                           {"end_line", {"end", "to_line", "line_end"}},
                           {"outline", {"symbols", "ast_outline", "symbol_outline"}}},
                          {"start_line", "end_line"},
                          {"outline"}};
        r["write_file"] = {{{"path", kPathAliases}, {"content", {"code", "body", "text", "new_code"}}}, {}, {}};
        r["list_files"] = {{{"path", {"dir", "directory", "folder", "file_path", "filepath"}},
                            {"max_depth", {"depth", "level"}}},
                           {"max_depth"},
                           {}};
        // The alias name works only inside a separate arguments object; in a flat call that key
        // names the tool and is not copied into the arguments.
        r["find_files"] = {{{"pattern", {"name", "filename", "file", "query", "glob", "file_pattern"}},
                            {"path", {"dir", "directory", "folder"}}},
                           {},
                           {}};
        r["run_selkra"] = {{{"file_path", {"path", "file", "script"}}}, {"max_instr"}, {"allow_fs", "allow_net"}};
        r["git_action"] = {{{"action", {"cmd", "subcommand", "operation"}},
                            {"message", {"msg", "commit_message"}},
                            {"branch", {"branch_name"}}},
                           {},
                           {}};
        r["apply_patch"] = {{{"path", kPathAliases},
                             {"original", kOriginalAliases},
                             {"replacement", kReplacementAliases},
                             {"edits", {"hunks", "changes", "replacements"}}},
                            {},
                            {}};
        r["run_command"] = {{{"command", {"cmd", "script", "shell_command"}},
                             {"bg_action", {"background_action", "bg"}},
                             {"bg_id", {"pid", "task_id"}}},
                            {"bg_id"},
                            {}};
        r["search_code"] = {{{"pattern", {"query", "text", "content", "search", "regex"}},
                             {"path", {"dir", "directory", "folder", "file_path", "filepath"}},
                             {"subagent_query", {"subagent", "research_query", "task", "delegate_query"}}},
                            {},
                            {}};
        r["fetch_web_page"] = {{{"url", {"target", "link", "page_url", "uri", "address"}}}, {"max_length"}, {}};
        r["scan_blast_radius"] = {{{"symbol", {"name", "function", "target", "identifier"}},
                                   {"path", {"file", "file_path", "filepath", "target_file"}}},
                                  {},
                                  {}};
        r["simulate_trajectory"] = {{{"target_file", {"file_path", "filepath", "filename", "file", "path"}},
                                     {"fault_snippet", {"snippet", "code", "fault", "error_snippet"}},
                                     {"test_cmd", {"cmd", "test", "test_command"}},
                                     {"max_steps", {"steps", "iterations", "max_iterations"}},
                                     {"selkra_code", {"selkra", "sk_code", "sk"}}},
                                    {"max_steps"},
                                    {}};
        r["lookup_crystal_memory"] = {{{"query", {"q", "search", "keyword", "keywords"}}}, {"limit"}, {}};
        return r;
    }();
    return rules;
}

std::string ascii_lower(std::string_view s) { return text::ascii_lower(s); }

bool is_word_char(char32_t cp) { return cp == '_' || utf8::is_alphanumeric(cp); }

// The longest run of letters, digits and underscores of at least 3 bytes; the
// later one wins a tie. Empty when there is none.
std::string longest_word(std::string_view s) {
    // Sizes are in bytes, so a short word of multi-byte letters can pass the limit of 3.
    std::string_view best;
    size_t pos = 0, start = 0;
    auto consider = [&](size_t end) {
        std::string_view w = s.substr(start, end - start);
        if (w.size() >= 3 && w.size() >= best.size()) best = w;
    };
    while (pos < s.size()) {
        size_t here = pos;
        char32_t cp = utf8::decode(s, pos);
        if (!is_word_char(cp)) {
            consider(here);
            start = pos;
        }
    }
    consider(s.size());
    return std::string(best);
}

// A value given under the canonical key wins over an implied one.
void insert_if_absent(Json& args, const char* key, Json value) {
    if (!args.contains(key)) args[key] = std::move(value);
}

// Only the canonical key counts as given here, because renaming comes later. An implied value
// therefore also wins over an alias spelling, which apply_key_aliases erases when the canonical
// key is present.
void apply_implied(Json& args, Implied implied) {
    switch (implied) {
        case Implied::None: return;
        case Implied::BgStatus: insert_if_absent(args, "bg_action", "status"); return;
        case Implied::BgLogs: insert_if_absent(args, "bg_action", "logs"); return;
        case Implied::BgKill: insert_if_absent(args, "bg_action", "kill"); return;
        case Implied::Outline: insert_if_absent(args, "outline", true); return;
        case Implied::GitStatus: insert_if_absent(args, "action", "status"); return;
        case Implied::GitDiff: insert_if_absent(args, "action", "diff"); return;
        case Implied::GitCommit: insert_if_absent(args, "action", "commit"); return;
        case Implied::GitBranch: insert_if_absent(args, "action", "branch"); return;
        case Implied::GitPush: insert_if_absent(args, "action", "push"); return;
        case Implied::Subagent:
            if (args.contains("subagent_query")) return;
            // These keys hold the request itself, so the value is moved. It is taken out before
            // the erase, which destroys the element.
            for (const char* key : {"task", "prompt", "goal"}) {
                auto it = args.find(key);
                if (it != args.end()) {
                    Json value = std::move(*it);
                    args.erase(it);
                    args["subagent_query"] = std::move(value);
                    return;
                }
            }
            // Copied, not moved, so that the search_code rules still find a pattern, which query
            // is renamed to.
            for (const char* key : {"query", "pattern"}) {
                auto it = args.find(key);
                if (it != args.end()) {
                    args["subagent_query"] = *it;
                    return;
                }
            }
            return;
    }
}

void normalize_arguments(std::string_view canonical, Json& args) {
    if (is_web_search_name(canonical)) {
        normalize_web_search_arguments(args);
        return;
    }
    const auto& all = argument_rules();
    auto it = all.find(canonical);
    if (it == all.end()) return;
    const ArgRules& rules = it->second;
    for (const auto& alias : rules.aliases) apply_key_aliases(args, alias.aliases, alias.key);
    // This follows the renaming above, so a list given as hunks or changes is found under edits
    // too. The elements get the same renaming as the top level; those that are not objects stay as
    // they are.
    if (canonical == "apply_patch") {
        auto edits = args.find("edits");
        if (edits != args.end() && edits->is_array()) {
            for (auto& element : *edits) {
                if (!element.is_object()) continue;
                apply_key_aliases(element, kOriginalAliases, "original");
                apply_key_aliases(element, kReplacementAliases, "replacement");
            }
        }
    }
    // For view_file, {"start":"10"} has become start_line by now, so the string turns into the
    // number 10.
    coerce_integer_arguments(args, rules.integers);
    coerce_bool_arguments(args, rules.booleans);
    // A search described only in words gets a pattern from its longest word: "where is the config
    // loaded" gives loaded, which ties with config and comes later. With no word of 3 bytes the
    // whole query is used.
    if (canonical == "search_code" && !args.contains("pattern")) {
        auto q = args.find("subagent_query");
        if (q != args.end() && q->is_string()) {
            const auto& query = q->get_ref<const std::string&>();
            std::string word = longest_word(query);
            args["pattern"] = word.empty() ? query : word;
        }
    }
}

}  // namespace

// The canonical name matches only through a table entry of its own, and normalize_arguments relies
// on that entry.
bool is_web_search_name(std::string_view lower_name) {
    const tools::ToolAlias* alias = tools::find_tool_alias(lower_name);
    return alias != nullptr && alias->canonical == "web_search";
}

// The canonical key wins, even with a null value, and the aliases are then erased. Otherwise the
// first alias in list order is renamed and the others stay: with the path aliases,
// {"file":"a","filename":"b"} becomes {"file":"a","path":"b"}, as filename comes before file.
void apply_key_aliases(Json& args, const std::vector<std::string_view>& aliases, std::string_view canonical) {
    if (!args.is_object()) return;
    if (args.contains(canonical)) {
        for (auto a : aliases)
            if (a != canonical) args.erase(std::string(a));
        return;
    }
    for (auto a : aliases) {
        auto it = args.find(a);
        if (it == args.end()) continue;
        Json value = std::move(*it);
        args.erase(it);
        args[std::string(canonical)] = std::move(value);
        return;
    }
}

// Values that are already numbers and strings that do not parse stay as they are; " 42" becomes
// 42.
void coerce_integer_arguments(Json& args, const std::vector<std::string_view>& keys) {
    if (!args.is_object()) return;
    for (auto key : keys) {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) continue;
        std::string_view s = utf8::trim(it->get_ref<const std::string&>());
        if (s.empty() || s == "+" || s == "-") continue;
        // The view s points into the string being replaced, so the number is read before the
        // assignment.
        if (auto n = text::parse_u64(s)) *it = static_cast<uint64_t>(*n);
    }
}

void coerce_bool_arguments(Json& args, const std::vector<std::string_view>& keys) {
    if (!args.is_object()) return;
    for (auto key : keys) {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) continue;
        std::string s = ascii_lower(utf8::trim(it->get_ref<const std::string&>()));
        if (s == "1" || s == "yes" || s == "true") {
            *it = true;
        } else if (s == "0" || s == "no" || s == "false") {
            *it = false;
        }
    }
}

// The steps depend on their order: the query is settled first, then the site is added to it, and
// only then are the keys that fed both erased.
void normalize_web_search_arguments(Json& args) {
    if (!args.is_object()) return;
    apply_key_aliases(args,
                      {"q", "search", "search_query", "keyword", "keywords", "term", "terms", "query_text", "text",
                       "topic", "subject", "question"},
                      "query");
    auto query = args.find("query");
    bool query_usable = query != args.end() && query->is_string() &&
                        !utf8::trim(query->get_ref<const std::string&>()).empty();
    // A missing, blank or non-string query is built from up to 3 usable entries of queries; ["a",
    // " ", "b"] gives "a b", as blanks do not count.
    if (!query_usable) {
        auto queries = args.find("queries");
        if (queries != args.end() && queries->is_array()) {
            std::vector<std::string> picked;
            for (const auto& q : *queries) {
                if (picked.size() == 3) break;
                if (!q.is_string()) continue;
                std::string_view t = utf8::trim(q.get_ref<const std::string&>());
                if (!t.empty()) picked.emplace_back(t);
            }
            if (!picked.empty()) args["query"] = text::join(picked, " ");
        }
    }
    auto site = args.find("site");
    // The domain is read only when there is no site key at all; a site that is not a string does
    // not bring it in.
    if (site == args.end()) site = args.find("domain");
    if (site != args.end() && site->is_string()) {
        std::string_view s = utf8::trim(site->get_ref<const std::string&>());
        bool has_space = false;
        for (size_t pos = 0; pos < s.size() && !has_space;) has_space = utf8::is_whitespace(utf8::decode(s, pos));
        auto q = args.find("query");
        // Query tokio with site docs becomes "tokio site:docs". A site with white space inside is
        // not folded, and a query that already has site: in upper or lower case is left alone.
        if (!s.empty() && !has_space && q != args.end() && q->is_string() &&
            ascii_lower(q->get_ref<const std::string&>()).find("site:") == std::string::npos) {
            std::string folded(utf8::trim(q->get_ref<const std::string&>()));
            folded += " site:";
            folded += s;
            *q = std::move(folded);
        }
    }
    // The keys queries, site, domain and topic are read by the steps above, so the erasing must
    // stay after them.
    static constexpr std::string_view kDropped[] = {
        "max_results", "num_results", "limit",     "count",       "top_k",           "k",
        "results",     "language",    "lang",      "region",      "country",         "locale",
        "recency",     "days",        "freshness", "time_range",  "timerange",       "safe_search",
        "safesearch",  "search_depth", "site",     "domain",      "type",            "topic",
        "include_domains", "exclude_domains", "queries", "offset", "page"};
    static_assert(std::size(kDropped) == 29);
    for (auto key : kDropped) args.erase(std::string(key));
    coerce_bool_arguments(args, {"cached_only", "from_memory"});
}

std::optional<ParsedToolCall> tool_call_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const Json* obj = &value;
    // With a function object, the name and the arguments are both read from inside it and the
    // members around it are ignored. A function that is a string serves as a name key below.
    if (auto fn = value.find("function"); fn != value.end() && fn->is_object()) obj = &*fn;

    const Json* name_value = nullptr;
    // The first key present decides: {"name":5,"tool":"view_file"} yields no call, because the
    // number is not passed over for tool.
    for (auto key : kNameKeys) {
        if (auto it = obj->find(key); it != obj->end()) {
            name_value = &*it;
            break;
        }
    }
    if (name_value == nullptr || !name_value->is_string()) return std::nullopt;
    std::string name(utf8::trim(name_value->get_ref<const std::string&>()));
    if (name.empty()) return std::nullopt;
    std::string lower_name = ascii_lower(name);

    Json args;
    bool have_args = false;
    // Only the first key present is looked at, hence the break at the end. If its value is neither
    // a string nor an object, the flat collection below runs and copies that member like any
    // other.
    for (auto key : kArgumentKeys) {
        auto it = obj->find(key);
        if (it == obj->end()) continue;
        if (it->is_string()) {
            std::string_view s = utf8::trim(it->get_ref<const std::string&>());
            // Arguments encoded as JSON in a string. If repair fails as well, the call is kept
            // with empty arguments.
            if (s.starts_with('{') && s.ends_with('}')) {
                if (auto parsed = json::parse(s)) {
                    args = std::move(*parsed);
                } else {
                    auto repaired = parse_repaired_json(s);
                    args = repaired ? std::move(*repaired) : Json::object();
                }
            } else {
                // Plain text becomes one argument under the tool's default key, or under the Path
                // key for a tool the alias table does not know.
                args = Json::object();
                const tools::ToolAlias* alias = tools::find_tool_alias(lower_name);
                const auto key = alias ? alias->default_key : tools::DefaultArgKey::Path;
                args[std::string(tools::default_arg_key_name(key))] = std::string(s);
            }
            have_args = true;
        } else if (it->is_object()) {
            args = *it;
            have_args = true;
        }
        break;
    }
    if (!have_args) {
        // The action key is left out only when it named the tool:
        // {"action":"view_file","path":"x"} gives {"path":"x"}, while
        // {"name":"git_action","action":"commit"} keeps action as an argument.
        bool action_named = !(obj->contains("name") || obj->contains("tool") || obj->contains("tool_name") ||
                              obj->contains("call") || obj->contains("function"));
        args = Json::object();
        for (const auto& [key, v] : obj->items()) {
            if (key == "id" || key == "name" || key == "tool" || key == "call" || key == "type" || key == "index" ||
                key == "function" || key == "tool_name" || (key == "action" && action_named))
                continue;
            args[key] = v;
        }
    }

    const tools::ToolAlias* alias = tools::find_tool_alias(lower_name);
    // An unknown name is not an error here: it passes through in lower case.
    std::string canonical = alias == nullptr ? lower_name : std::string(alias->canonical);
    if (!args.is_object()) return ParsedToolCall{std::move(canonical), std::move(args)};
    // This must precede normalize_arguments, because a subagent_query set here is what a missing
    // search_code pattern is derived from.
    if (alias != nullptr) apply_implied(args, alias->implies);
    normalize_arguments(canonical, args);
    return ParsedToolCall{std::move(canonical), std::move(args)};
}

}  // namespace brenwick
