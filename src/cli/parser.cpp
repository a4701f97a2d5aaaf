// The generic parser: walks the words left to right against one command level
// at a time, records values, and stops at the first help/version request or
// usage error. Environment fallbacks and defaults are applied when a level's
// words are used up, and pass the same checks as command-line values.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_def.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {

// ---- definition builders ------------------------------------------------------

namespace {

// Takes a copy, so the caller keeps its id: "dry_run" gives "dry-run" and the id itself stays as
// it was.
std::string long_from_id(std::string id) {
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

// Derives the names from the id: "max_iterations" as an option gets the long name "max-iterations"
// and the value name "MAX_ITERATIONS". Positional and trailing arguments get no long name. The id
// is moved last because the lines before still read it.
ArgDef make_arg(std::string id, ArgKind kind) {
    ArgDef a;
    a.kind = kind;
    a.value_name = text::ascii_upper(id);
    if (kind != ArgKind::Positional && kind != ArgKind::TrailingList) a.long_name = long_from_id(id);
    a.id = std::move(id);
    return a;
}

}  // namespace

ArgDef ArgDef::flag(std::string id) { return make_arg(std::move(id), ArgKind::Flag); }
ArgDef ArgDef::option(std::string id) { return make_arg(std::move(id), ArgKind::Option); }
// An option that may stand without a value; long_option then records an empty string, so "given
// bare" differs from "not given".
ArgDef ArgDef::optional_value(std::string id) { return make_arg(std::move(id), ArgKind::OptionalValue); }
ArgDef ArgDef::positional(std::string id) { return make_arg(std::move(id), ArgKind::Positional); }
// Collects the words after "--"; words before it never go to this argument.
ArgDef ArgDef::trailing(std::string id) { return make_arg(std::move(id), ArgKind::TrailingList); }

// The builders work on a temporary and return a reference to that same object. A chain must end by
// moving into an ArgDef or a by-value parameter; keeping the reference past the full expression
// would leave it dangling.
ArgDef&& ArgDef::with_short(char c) && {
    short_name = c;
    return std::move(*this);
}
// Replaces the name derived from the id. It is stored without the leading dashes, as find_long
// compares it with the text after "--".
ArgDef&& ArgDef::with_long(std::string name) && {
    long_name = std::move(name);
    return std::move(*this);
}
// Accepted by find_long but left out of the suggestions in unknown_argument, which offer the main
// long name.
ArgDef&& ArgDef::with_hidden_alias(std::string name) && {
    hidden_aliases.push_back(std::move(name));
    return std::move(*this);
}
ArgDef&& ArgDef::with_value_name(std::string name) && {
    value_name = std::move(name);
    return std::move(*this);
}
ArgDef&& ArgDef::with_help(std::string text) && {
    help = std::move(text);
    return std::move(*this);
}
// Kept as text and sent through record_value in finish, so a default that breaks the argument's
// own type or value list shows up as a usage error at run time.
ArgDef&& ArgDef::with_default(std::string text) && {
    default_value = std::move(text);
    return std::move(*this);
}
// The variable is read now, while the definition is built, not when parsing ends; a later change
// to the environment has no effect. The lookup comes first because the name is moved away
// afterwards.
ArgDef&& ArgDef::with_env(std::string name) && {
    env_value = env::get(name.c_str());
    env_name = std::move(name);
    return std::move(*this);
}
// Matching is exact and case-sensitive, and covers environment and default values too.
ArgDef&& ArgDef::with_possible_values(std::vector<std::string> words) && {
    possible_values = std::move(words);
    return std::move(*this);
}
// Makes record_value parse the text, and ties the argument to take_u64 or take_all: reading it as
// text or path aborts.
ArgDef&& ArgDef::as_u64() && {
    value_type = ValueType::U64;
    return std::move(*this);
}
// Exempts the value from the UTF-8 check, since file names on Unix may hold other bytes. Such an
// argument is read with take_path.
ArgDef&& ArgDef::as_path() && {
    value_type = ValueType::Path;
    return std::move(*this);
}
// Keeps the value out of error messages and tips. It doesn't change how the value is stored or
// read.
ArgDef&& ArgDef::as_secret() && {
    secret = true;
    return std::move(*this);
}
// Checked in finish after the fallbacks, so an environment value or a default also satisfies it.
ArgDef&& ArgDef::as_required() && {
    required = true;
    return std::move(*this);
}

// Order matters for positionals: the parser gives each free word to the first one that is still
// empty.
CommandDef&& CommandDef::with_arg(ArgDef arg) && {
    args.push_back(std::move(arg));
    return std::move(*this);
}
CommandDef&& CommandDef::with_subcommand(CommandDef sub) && {
    subcommands.push_back(std::move(sub));
    return std::move(*this);
}
// The pointer refers into the subcommands vector, so it holds while the definition isn't changed.
// Within the list the first hit wins, by name or visible alias.
const CommandDef* CommandDef::find_subcommand(std::string_view word) const {
    for (const auto& sub : subcommands) {
        if (sub.name == word) return &sub;
        for (const auto& alias : sub.visible_aliases) {
            if (alias == word) return &sub;
        }
    }
    return nullptr;
}

// ---- parse result ----------------------------------------------------------------

ArgMatches::ArgMatches() = default;
// sub_ owns the next level through a unique_ptr, so destroying a result frees the levels nested
// below it.
ArgMatches::~ArgMatches() = default;
// Moving hands the nested level over. The unique_ptr member rules out a defaulted copy, which is
// why results travel by std::move.
ArgMatches::ArgMatches(ArgMatches&&) noexcept = default;

namespace {

// Flag and list are tested before the value type, because for those the kind says more than the
// type does.
const char* kind_name(ArgKind k, ValueType t) {
    if (k == ArgKind::Flag) return "flag";
    if (k == ArgKind::TrailingList) return "list";
    switch (t) {
        case ValueType::U64: return "number";
        case ValueType::Path: return "path";
        default: return "text";
    }
}

// Reading an argument as another kind than its definition is a defect of the
// program, never an input error.
[[noreturn]] void kind_mismatch(const std::string& id, const ArgMatches::Recorded& r, const char* wanted) {
    std::fprintf(stderr, "internal error: argument '%s' is recorded as %s but was read as %s\n", id.c_str(),
                 kind_name(r.kind, r.type), wanted);
    std::abort();
}

}  // namespace

// Gives a pointer to the stored record, or null, so that record_value can append to a trailing
// list in place.
ArgMatches::Recorded* ArgMatches::find(const std::string& id) {
    auto it = recorded_.find(id);
    return it == recorded_.end() ? nullptr : &it->second;
}

// Shares its pattern with the other take_ methods: an unknown id gives nullopt, a wrong kind
// aborts, and a hit is erased so that a second call gives nullopt. An id the definition doesn't
// have is therefore not caught here.
std::optional<std::string> ArgMatches::take_text(const std::string& id) {
    auto it = recorded_.find(id);
    if (it == recorded_.end()) return std::nullopt;
    const Recorded& r = it->second;
    if (r.kind == ArgKind::Flag || r.kind == ArgKind::TrailingList || r.type != ValueType::Text) {
        kind_mismatch(id, r, "text");
    }
    std::optional<std::string> v;
    // The string is moved out, so the record must not be used again; it is erased next.
    if (!r.values.empty()) v = std::move(it->second.values.front());
    recorded_.erase(it);
    return v;
}

// The text was parsed when it was recorded, so no conversion error can arise at this point.
std::optional<std::uint64_t> ArgMatches::take_u64(const std::string& id) {
    auto it = recorded_.find(id);
    if (it == recorded_.end()) return std::nullopt;
    const Recorded& r = it->second;
    if (r.kind == ArgKind::Flag || r.type != ValueType::U64) kind_mismatch(id, r, "number");
    // Copied before the erase, because r refers into the entry that is about to go.
    auto v = r.number;
    recorded_.erase(it);
    return v;
}

std::optional<std::filesystem::path> ArgMatches::take_path(const std::string& id) {
    auto it = recorded_.find(id);
    if (it == recorded_.end()) return std::nullopt;
    const Recorded& r = it->second;
    if (r.kind == ArgKind::Flag || r.type != ValueType::Path) kind_mismatch(id, r, "path");
    std::optional<std::filesystem::path> v;
    if (!r.values.empty()) v = std::filesystem::path(r.values.front());
    recorded_.erase(it);
    return v;
}

// A recorded false and an absent record differ: false comes from finish, nullopt means there is no
// record with this id.
std::optional<bool> ArgMatches::take_flag(const std::string& id) {
    auto it = recorded_.find(id);
    if (it == recorded_.end()) return std::nullopt;
    if (it->second.kind != ArgKind::Flag) kind_mismatch(id, it->second, "flag");
    bool v = it->second.flag;
    recorded_.erase(it);
    return v;
}

// Accepts any kind except a flag, so a single-value option comes back as a vector of one element.
std::optional<std::vector<std::string>> ArgMatches::take_all(const std::string& id) {
    auto it = recorded_.find(id);
    if (it == recorded_.end()) return std::nullopt;
    if (it->second.kind == ArgKind::Flag) kind_mismatch(id, it->second, "list");
    std::vector<std::string> v = std::move(it->second.values);
    recorded_.erase(it);
    return v;
}

// Presence is decided by sub_, not by the name being empty. The name is copied, so asking doesn't
// consume it.
std::optional<std::string> ArgMatches::subcommand_name() const {
    if (!sub_) return std::nullopt;
    return sub_name_;
}

// Moves the nested result out of its heap object. The pointer itself is still set after that, so
// it is reset explicitly; otherwise a second call would return an emptied result.
std::optional<std::pair<std::string, ArgMatches>> ArgMatches::take_subcommand() {
    if (!sub_) return std::nullopt;
    std::pair<std::string, ArgMatches> out(std::move(sub_name_), std::move(*sub_));
    sub_.reset();
    sub_name_.clear();
    return out;
}

// Works while the record is still there, so ask before any take_ call for the same id.
std::optional<ValueSource> ArgMatches::value_source(const std::string& id) const {
    auto it = recorded_.find(id);
    if (it == recorded_.end()) return std::nullopt;
    return it->second.source;
}

// Replaces an earlier subcommand if there was one. The nested result moves to the heap, since a
// class can't contain itself by value.
void ArgMatches::set_subcommand(std::string name, ArgMatches sub) {
    sub_name_ = std::move(name);
    sub_ = std::make_unique<ArgMatches>(std::move(sub));
}

// ---- the parser ------------------------------------------------------------------

namespace {

// Names neither the argument nor its bytes, as they couldn't be printed as valid text.
constexpr const char* kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// A word that starts a new argument rather than serving as a value.
bool is_new_arg(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// Jaro similarity, for "a similar ... exists" tips.
double jaro(std::string_view a, std::string_view b) {
    // Handled apart because the formula below would divide by zero.
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Equal characters count as matching when their positions differ by at most this window:
    // length 5 gives 5 / 2 - 1 = 1. The guard on the next line keeps short words from wrapping the
    // unsigned value.
    size_t window = std::max(a.size(), b.size()) / 2;
    window = window > 0 ? window - 1 : 0;
    std::vector<bool> a_hit(a.size()), b_hit(b.size());
    size_t matches = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Clamped at 0 by comparing first, since i - window would wrap when i is smaller. The
        // upper end is exclusive.
        size_t lo = i > window ? i - window : 0;
        size_t hi = std::min(b.size(), i + window + 1);
        for (size_t j = lo; j < hi; ++j) {
            // Each character of b is used once, so a repeated letter in a can't match the same
            // place twice.
            if (!b_hit[j] && a[i] == b[j]) {
                a_hit[i] = b_hit[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) return 0.0;
    size_t transpositions = 0;
    // Walks the matched characters of both words in order and counts the places where they differ.
    // Both sides have the same number of hits, so the inner search for the next hit in b can't run
    // past the end.
    for (size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!a_hit[i]) continue;
        while (!b_hit[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    double m = static_cast<double>(matches);
    // Two places out of order make one transposition. For "limit" and "limti" there are 5 matches
    // and 2 differing places: (1 + 1 + (5 - 1) / 5) / 3 is about 0.93.
    return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

// Gives nullopt unless some candidate scores above 0.7. The comparison is strict, so on a tie the
// earlier candidate is kept.
std::optional<std::string> most_similar(std::string_view word, const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    double best_score = 0.7;
    for (const auto& c : candidates) {
        double score = jaro(word, c);
        if (score > best_score) {
            best_score = score;
            best = c;
        }
    }
    return best;
}

// The reason a number was refused, in the usual wording of integer parsing.
std::string number_error_cause(std::string_view v) {
    // Meant for text that text::parse_u64 has already refused; it explains the refusal and doesn't
    // judge whether the text is valid.
    if (v.empty()) return "cannot parse integer from empty string";
    std::string_view digits = v;
    if (digits.front() == '+') digits.remove_prefix(1);
    // A lone "+" leaves no digits and counts as an invalid digit, as does "-5". Digits throughout,
    // such as 18446744073709551616 (2 to the 64th), can only have failed by size.
    bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    return all_digits ? "number too large to fit in target type" : "invalid digit found in string";
}

// Parses the words of one command level. A subcommand gets its own LevelParser on the same word
// list and position, so the inner one continues exactly where the outer stopped, and writes to its
// own ArgMatches.
class LevelParser {
public:
    // Definition, words, position and matches are held by reference and must outlive the parser.
    // parent is null for the top level and otherwise used for tips about misplaced options.
    LevelParser(const CommandDef& def, std::string display, const std::vector<std::string>& words, size_t& pos,
                ArgMatches& matches, const LevelParser* parent = nullptr)
        : def_(def), display_(std::move(display)), words_(words), pos_(pos), m_(matches), parent_(parent) {}

    // Returns nullopt when the level was parsed in full, or the exit to perform. On a stop the
    // matches may be partly filled, and the callers drop them.
    std::optional<CliExit> run() {
        // Taken before the loop moves the position. For a subcommand it tells whether anything
        // followed the subcommand word.
        const bool any_word = pos_ < words_.size();
        while (pos_ < words_.size() && !done_) {
            const std::string& w = words_[pos_++];
            std::optional<CliExit> stop;
            // Tested first, so after "--" each word is a value, including a second "--" or one
            // that looks like an option.
            if (trailing_) {
                stop = positional(w);
            } else if (w == "--") {
                trailing_ = true;
            } else if (w.starts_with("--")) {
                stop = long_option(w);
            } else if (is_new_arg(w)) {
                stop = short_cluster(w);
            } else {
                stop = free_word(w);
            }
            if (stop) return stop;
        }
        // Comes before finish, so a bare call shows the help instead of a complaint about required
        // arguments. It goes to standard error with status 2, unlike help that was asked for.
        if (def_.help_when_empty && !any_word) return CliExit{render_help(def_, display_), CliExit::Stream::Stderr, 2};
        return finish();
    }

private:
    // Usage errors end with the usage text of this level, on standard error with status 2.
    CliExit error(const std::string& message, std::vector<std::string> tips = {}) const {
        return CliExit{render_error(message, tips, render_usage(def_, display_)), CliExit::Stream::Stderr, 2};
    }
    CliExit help_exit() const { return CliExit{render_help(def_, display_), CliExit::Stream::Stdout, 0}; }
    CliExit version_exit() const {
        return CliExit{def_.name + " " + def_.version + "\n", CliExit::Stream::Stdout, 0};
    }

    // Positionals are skipped because they have no long name; an empty one could otherwise equal
    // an empty search word.
    const ArgDef* find_long(std::string_view name) const {
        for (const auto& a : def_.args) {
            if (a.is_positional()) continue;
            if (a.long_name == name) return &a;
            for (const auto& alias : a.hidden_aliases) {
                if (alias == name) return &a;
            }
        }
        return nullptr;
    }
    const ArgDef* find_short(char c) const {
        for (const auto& a : def_.args) {
            if (!a.is_positional() && a.short_name == c) return &a;
        }
        return nullptr;
    }
    // Decides in positional and unknown_argument whether a stray word could have been meant as a
    // value at this level.
    bool has_positional() const {
        return std::any_of(def_.args.begin(), def_.args.end(), [](const ArgDef& a) { return a.is_positional(); });
    }
    const ArgDef* trailing_arg() const {
        for (const auto& a : def_.args) {
            if (a.kind == ArgKind::TrailingList) return &a;
        }
        return nullptr;
    }
    // Whether the word names an option of this level (used to decide whether a
    // word after a value-taking option was meant as its value).
    bool names_known_option(const std::string& w) const {
        // The length leaves out the dashes and an attached value: in "--limit=5" the "=" is at 7,
        // so 7 - 2 = 5 characters give "limit".
        if (w.starts_with("--")) {
            std::string name = w.substr(2, w.find('=') == std::string::npos ? std::string::npos : w.find('=') - 2);
            return name == "help" || (name == "version" && !def_.version.empty()) || find_long(name) != nullptr;
        }
        // Needs a word of at least two characters. Its caller has just seen is_new_arg accept the
        // word, which guarantees that.
        char c = w[1];
        return c == 'h' || (c == 'V' && !def_.version.empty()) || find_short(c) != nullptr;
    }

    // While words are being read, the matches hold command-line values alone, since fallbacks come
    // in finish. An environment value therefore never counts as a first use. A repeated flag is
    // refused too.
    std::optional<CliExit> duplicate_check(const ArgDef& a) const {
        if (m_.contains(a.id)) return error("the argument '" + arg_display(a) + "' cannot be used multiple times");
        return std::nullopt;
    }

    // Picks at most one tip, in order: the option belongs to the enclosing command, a similar long
    // name exists, or the word could be passed after "--". long_name is empty for short options,
    // which then skip the similarity search.
    std::optional<CliExit> unknown_argument(const std::string& shown, std::string_view long_name,
                                            char short_name = 0) const {
        std::vector<std::string> tips;
        // An option of an enclosing command given after the subcommand word:
        // say where it belongs rather than how to pass it as a value.
        if (parent_ && (long_name.empty() ? parent_->find_short(short_name) != nullptr
                                          : parent_->find_long(long_name) != nullptr)) {
            tips.push_back("'" + shown + "' is an option of '" + parent_->display_ + "': give it before '" +
                           def_.name + "'");
        }
        // "help" and "version" are handled outside the definition's argument list, so they are
        // added by hand.
        if (tips.empty() && !long_name.empty()) {
            std::vector<std::string> longs{"help"};
            if (!def_.version.empty()) longs.push_back("version");
            for (const auto& a : def_.args) {
                if (!a.is_positional()) longs.push_back(a.long_name);
            }
            if (auto similar = most_similar(long_name, longs)) {
                tips.push_back("a similar argument exists: '--" + *similar + "'");
            }
        }
        if (tips.empty() && has_positional()) {
            tips.push_back("to pass '" + shown + "' as a value, use '-- " + shown + "'");
        }
        return error("unexpected argument '" + shown + "' found", std::move(tips));
    }

    // Checks one value (from the command line, the environment or a default)
    // and records it.
    std::optional<CliExit> record_value(const ArgDef& a, const std::string& v, ValueSource source) {
        // Checked before anything else, so the messages further down can quote the text.
        if (a.value_type != ValueType::Path && !utf8::is_valid(v)) return error(kInvalidUtf8);
        // The first word of a trailing list creates the record below; later words are appended to
        // it here.
        ArgMatches::Recorded* existing = m_.find(a.id);
        if (a.kind == ArgKind::TrailingList && existing) {
            existing->values.push_back(v);
            return std::nullopt;
        }
        // A secret is never echoed, not even in an error about it.
        std::string shown_value = a.secret ? std::string() : "'" + v + "' ";
        // An empty list means no restriction. A refused value isn't recorded, because the record
        // is made after this check.
        if (!a.possible_values.empty() &&
            std::find(a.possible_values.begin(), a.possible_values.end(), v) == a.possible_values.end()) {
            std::string list;
            for (size_t i = 0; i < a.possible_values.size(); ++i) list += (i ? ", " : "") + a.possible_values[i];
            std::vector<std::string> tips;
            // A suggestion close to the secret would give part of it away, so the tip is left out
            // as well.
            if (!a.secret) {
                if (auto similar = most_similar(v, a.possible_values)) {
                    tips.push_back("a similar value exists: '" + *similar + "'");
                }
            }
            return error("invalid value " + shown_value + "for '" + arg_display(a) + "'\n  [possible values: " + list +
                             "]",
                         std::move(tips));
        }
        ArgMatches::Recorded r;
        r.kind = a.kind;
        r.type = a.value_type;
        r.source = source;
        // The number is stored next to the text: take_u64 returns the parsed form, while values
        // keeps what was written.
        if (a.value_type == ValueType::U64) {
            auto n = text::parse_u64(v);
            if (!n) {
                return error("invalid value " + shown_value + "for '" + arg_display(a) + "': " + number_error_cause(v));
            }
            r.number = *n;
        }
        r.values.push_back(v);
        m_.record(a.id, std::move(r));
        return std::nullopt;
    }

    // Returns an optional to fit the switch in long_option, but it can't fail, so short_cluster
    // ignores the result.
    std::optional<CliExit> record_flag(const ArgDef& a) {
        ArgMatches::Recorded r;
        r.kind = ArgKind::Flag;
        r.flag = true;
        m_.record(a.id, std::move(r));
        return std::nullopt;
    }

    // An option that needs its value: attached, or the next word unless that
    // word starts a new argument.
    std::optional<CliExit> take_value(const ArgDef& a, const std::optional<std::string>& attached) {
        if (attached) return record_value(a, *attached, ValueSource::CommandLine);
        // A lone "-" isn't a new argument and is accepted as a value. "-5" is refused here and has
        // to be attached, as in "--limit=-5".
        if (pos_ < words_.size() && !is_new_arg(words_[pos_])) {
            return record_value(a, words_[pos_++], ValueSource::CommandLine);
        }
        std::vector<std::string> tips;
        // The tip is given when the next word isn't "--" or a known option, as it was then
        // probably meant as the value. Options without a long name get none, because the tip shows
        // the "--name=value" form.
        if (pos_ < words_.size() && words_[pos_] != "--" && !names_known_option(words_[pos_]) &&
            !a.long_name.empty()) {
            // Shows a placeholder instead of the word, which may be the secret itself.
            if (a.secret) {
                tips.push_back("to pass a value that begins with '-', use '--" + a.long_name + "=<" + a.value_name +
                               ">'");
            } else {
                std::string next = utf8::lossy(words_[pos_]);
                tips.push_back("to pass '" + next + "' as a value, use '--" + a.long_name + "=" + next + "'");
            }
        }
        return error("a value is required for '" + arg_display(a) + "' but none was supplied", std::move(tips));
    }

    std::optional<CliExit> long_option(const std::string& w) {
        std::string body = w.substr(2);
        // Splits at the first "=", so "--name=a=b" has the value "a=b". Without "=", eq is npos
        // and substr takes the whole body. "--name=" gives an attached empty string, which isn't
        // the same as no value.
        size_t eq = body.find('=');
        std::string name = body.substr(0, eq);
        std::optional<std::string> attached;
        if (eq != std::string::npos) attached = body.substr(eq + 1);

        auto unexpected_value = [&](const std::string& shown) {
            return error("unexpected value '" + utf8::lossy(*attached) + "' for '" + shown +
                         "' found; no more were expected");
        };
        // Handled before the definition's arguments, so an argument with the long name "help"
        // would never be reached.
        if (name == "help") return attached ? unexpected_value("--help") : help_exit();
        if (name == "version" && !def_.version.empty()) {
            return attached ? unexpected_value("--version") : version_exit();
        }
        const ArgDef* a = find_long(name);
        if (!a) return unknown_argument("--" + utf8::lossy(name), name);
        // Precedes the kind switch, so a repeated option is reported before its value is looked
        // at.
        if (auto dup = duplicate_check(*a)) return dup;
        switch (a->kind) {
            case ArgKind::Flag:
                if (attached) return unexpected_value(arg_display(*a));
                return record_flag(*a);
            case ArgKind::OptionalValue:
                if (attached) return record_value(*a, *attached, ValueSource::CommandLine);
                // A following word is the value unless it looks like an option
                // or names a subcommand.
                if (pos_ < words_.size() && !words_[pos_].starts_with("-") && !names_subcommand(words_[pos_])) {
                    return record_value(*a, words_[pos_++], ValueSource::CommandLine);
                }
                // A bare option is recorded with empty text, and its source is still the command
                // line.
                return record_value(*a, "", ValueSource::CommandLine);
            default: return take_value(*a, attached);
        }
    }

    // Reads "-abc" one letter at a time. Flags let the loop go on; the first option that takes a
    // value uses up the rest of the word or the next word and ends it.
    std::optional<CliExit> short_cluster(const std::string& w) {
        for (size_t i = 1; i < w.size(); ++i) {
            char c = w[i];
            // A byte from 0x80 up belongs to a multi-byte character. The whole character is cut
            // out for the message, because a single byte of it wouldn't be printable.
            if (static_cast<unsigned char>(c) >= 0x80) {
                size_t at = i;
                utf8::decode(w, at);
                return unknown_argument("-" + utf8::lossy(std::string_view(w).substr(i, at - i)), {});
            }
            if (c == 'h') return help_exit();
            if (c == 'V' && !def_.version.empty()) return version_exit();
            const ArgDef* a = find_short(c);
            if (!a) return unknown_argument(std::string("-") + c, {}, c);
            if (auto dup = duplicate_check(*a)) return dup;
            if (a->kind == ArgKind::Flag) {
                record_flag(*a);
                continue;
            }
            // The value may follow directly or after one "=": both "-n5" and "-n=5" give "5". In
            // the second case rest is "=5" and its first character is dropped.
            std::string rest = w.substr(i + 1);
            if (!rest.empty()) {
                if (rest.front() == '=') rest.erase(0, 1);
                return record_value(*a, rest, ValueSource::CommandLine);
            }
            return take_value(*a, std::nullopt);
        }
        return std::nullopt;
    }

    // Keeps an option with an optional value from swallowing the subcommand word that follows it.
    // "help" counts because free_word accepts it at any level with subcommands.
    bool names_subcommand(const std::string& w) const {
        return !def_.subcommands.empty() && (w == "help" || def_.find_subcommand(w) != nullptr);
    }

    // Tries a subcommand first, then the built-in "help", then a positional. A defined subcommand
    // therefore wins over a positional value with the same text; "--" is the way to pass such a
    // value.
    std::optional<CliExit> free_word(const std::string& w) {
        if (!def_.subcommands.empty()) {
            if (const CommandDef* sub = def_.find_subcommand(w)) {
                ArgMatches sub_matches;
                // The inner parser shares words_ and pos_, so it reads the rest of the line, and
                // its fallbacks and required checks run before those of this level.
                LevelParser inner(*sub, display_ + " " + sub->name, words_, pos_, sub_matches, this);
                if (auto stop = inner.run()) return stop;
                // Stored under the canonical name even if an alias was typed, so later comparisons
                // needn't know the aliases.
                m_.set_subcommand(sub->name, std::move(sub_matches));
                // Ends this level's loop. The inner run has used up the words, and run then goes
                // on to finish for this level.
                done_ = true;
                return std::nullopt;
            }
            if (w == "help") return help_subcommand();
        }
        return positional(w);
    }

    std::optional<CliExit> positional(const std::string& w) {
        const ArgDef* list = trailing_arg();
        // After "--" the list takes each word, even if a positional is still empty.
        if (trailing_ && list) return record_value(*list, w, ValueSource::CommandLine);
        // Fills the positionals in definition order, one word each. An environment value or
        // default doesn't block a word, since those are added later.
        for (const auto& a : def_.args) {
            if (a.kind == ArgKind::Positional && !m_.contains(a.id)) {
                return record_value(a, w, ValueSource::CommandLine);
            }
        }
        std::string shown = utf8::lossy(w);
        // With subcommands and no positionals, a stray word is most likely a mistyped subcommand,
        // so the error says so. After "--" it was marked as a value and gets the general message.
        if (!trailing_ && !has_positional() && !def_.subcommands.empty()) {
            std::vector<std::string> tips;
            if (auto similar = most_similar(shown, subcommand_words(def_))) {
                tips.push_back("a similar subcommand exists: '" + *similar + "'");
            }
            return error("unrecognized subcommand '" + shown + "'", std::move(tips));
        }
        return error("unexpected argument '" + shown + "' found");
    }

    // Includes the visible aliases and the built-in "help", so that tips and lists offer every
    // word free_word accepts.
    static std::vector<std::string> subcommand_words(const CommandDef& def) {
        std::vector<std::string> words;
        for (const auto& sub : def.subcommands) {
            words.push_back(sub.name);
            for (const auto& alias : sub.visible_aliases) words.push_back(alias);
        }
        words.push_back("help");
        return words;
    }

    // "help [COMMAND]...": the help of this command or of the named
    // subcommand path, on standard output.
    std::optional<CliExit> help_subcommand() {
        const CommandDef* target = &def_;
        std::string name = display_;
        bool help_of_help = false;
        // Takes the remaining words as a path: "help knowledge export" descends twice and shows
        // the help of the last command. Options aren't recognized here and fail as unknown
        // subcommands.
        while (pos_ < words_.size()) {
            const std::string& w = words_[pos_++];
            const CommandDef* sub = help_of_help ? nullptr : target->find_subcommand(w);
            // "help help" describes the help command itself. Any word after that is an error,
            // because sub is then forced to null.
            if (!sub && !help_of_help && !target->subcommands.empty() && w == "help") {
                help_of_help = true;
                name += " help";
                continue;
            }
            if (!sub) {
                std::string shown = utf8::lossy(w);
                std::vector<std::string> tips;
                if (!help_of_help) {
                    if (auto similar = most_similar(shown, subcommand_words(*target))) {
                        tips.push_back("a similar subcommand exists: '" + *similar + "'");
                    }
                }
                return error("unrecognized subcommand '" + shown + "'", std::move(tips));
            }
            target = sub;
            // Adds the canonical name, so the help shows the full command path even if an alias
            // was typed.
            name += " " + sub->name;
        }
        if (help_of_help) {
            return CliExit{"Print this message or the help of the given subcommand(s)\n\nUsage: " + name +
                               " [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n",
                           CliExit::Stream::Stdout, 0};
        }
        return CliExit{render_help(*target, name), CliExit::Stream::Stdout, 0};
    }

    // Fills what the words did not give: environment fallbacks, then defaults,
    // false for flags; then checks what is required.
    std::optional<CliExit> finish() {
        for (const auto& a : def_.args) {
            // A value from the words wins over both fallbacks; the environment comes next and the
            // default last.
            if (m_.contains(a.id)) continue;
            // Flags are settled here and never look at env_value or default_value. The record
            // keeps its initial flag value, which record_flag sets to true for a given flag.
            if (a.kind == ArgKind::Flag) {
                ArgMatches::Recorded r;
                r.kind = ArgKind::Flag;
                r.source = ValueSource::Default;
                m_.record(a.id, std::move(r));
            } else if (a.env_value) {
                // A bad environment value stops parsing like a bad typed one. It isn't tried again
                // with the default.
                if (auto stop = record_value(a, *a.env_value, ValueSource::Environment)) return stop;
            } else if (a.default_value) {
                if (auto stop = record_value(a, *a.default_value, ValueSource::Default)) return stop;
            }
        }
        // Gathers each absent argument first, so one message names them together and the user
        // needn't fix them one run at a time.
        std::vector<std::string> missing;
        for (const auto& a : def_.args) {
            if (a.required && !m_.contains(a.id)) missing.push_back("  " + arg_display(a));
        }
        if (!missing.empty()) {
            std::string message = "the following required arguments were not provided:";
            for (const auto& line : missing) message += "\n" + line;
            return error(message);
        }
        // Checked last: absent required arguments of this level are reported before an absent
        // subcommand.
        if (def_.subcommand_required && !m_.subcommand_name()) {
            std::string list;
            for (const auto& word : subcommand_words(def_)) list += (list.empty() ? "" : ", ") + word;
            return error("'" + display_ + "' requires a subcommand but one was not provided\n  [subcommands: " + list +
                         "]");
        }
        return std::nullopt;
    }

    const CommandDef& def_;
    std::string display_;
    const std::vector<std::string>& words_;
    // Shared with the enclosing and nested parsers; moving it forward in one moves it for the
    // others.
    size_t& pos_;
    ArgMatches& m_;
    const LevelParser* parent_;
    // Set by "--" and never cleared, so it holds for the rest of this level. A nested level starts
    // with its own false.
    bool trailing_ = false;
    bool done_ = false;
};

}  // namespace

// The last path component: "/usr/bin/tool" gives "tool", as the last "/" is at 8 and the text from
// 9 on is kept. An empty list, a path ending in "/" or invalid UTF-8 gives the fixed name, so help
// and errors have something printable.
std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty()) return "brenwick";
    const std::string& path = argv.front();
    std::string last = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (last.empty() || !utf8::is_valid(last)) return "brenwick";
    return last;
}

std::expected<ArgMatches, CliExit> parse_matches(const CommandDef& def, const std::vector<std::string>& argv) {
    // Skips the program name. An empty argv starts at 0, which equals its size, so the loop sees
    // no words.
    size_t pos = argv.empty() ? 0 : 1;
    ArgMatches matches;
    LevelParser parser(def, program_name(argv), argv, pos, matches);
    // On a stop the partly filled matches are dropped, and the caller gets the text, stream and
    // status to exit with. Printing and exiting are left to it.
    if (auto stop = parser.run()) return std::unexpected(std::move(*stop));
    return matches;
}

}  // namespace brenwick
