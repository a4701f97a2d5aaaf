// Help screens, usage lines and error reports rendered from a CommandDef.
// Layout: two columns, the left one padded to its widest entry plus two
// blanks; no trailing blanks; no wrapping.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_def.hpp"
#include "util/text.hpp"

namespace brenwick {
namespace {

using Row = std::pair<std::string, std::string>;

// Needs two passes, since no row can be padded before the widest left entry is known. Widths are
// counted in bytes, so left entries should stay ASCII to line up.
std::string format_rows(const std::vector<Row>& rows) {
    size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    std::string out;
    for (const auto& [left, right] : rows) {
        out += "  ";
        out += left;
        if (!right.empty()) {
            // width is the maximum over these same rows, so the unsigned subtraction cannot wrap.
            // With left entries of 4 and 10 bytes, the shorter one gets 10 - 4 + 2 = 8 blanks.
            out.append(width - left.size() + 2, ' ');
            out += right;
        }
        out += '\n';
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// The leading blank is part of the result, so callers append it directly and a flag adds nothing.
std::string value_suffix(const ArgDef& a) {
    switch (a.kind) {
        case ArgKind::Option: return " <" + a.value_name + ">";
        case ArgKind::OptionalValue: return " [<" + a.value_name + ">]";
        default: return "";
    }
}

// "[env: NAME=value] [default: x] [possible values: a, b]"
std::string spec_values(const ArgDef& a) {
    std::vector<std::string> parts;
    // This asks whether a variable is named, not whether it is set; an unset one goes to the
    // masking as an empty string.
    if (a.env_name) {
        // A secret's value never appears, only the variable's name; a URL
        // shows without the credentials it may carry.
        if (a.secret) {
            parts.push_back("[env: " + *a.env_name + "]");
        } else {
            parts.push_back("[env: " + *a.env_name + "=" + text::mask_url_userinfo(a.env_value.value_or("")) + "]");
        }
    }
    if (a.default_value) parts.push_back("[default: " + *a.default_value + "]");
    if (!a.possible_values.empty()) parts.push_back("[possible values: " + join(a.possible_values, ", ") + "]");
    return join(parts, " ");
}

std::string describe(const ArgDef& a) {
    std::string specs = spec_values(a);
    if (a.help.empty()) return specs;
    if (specs.empty()) return a.help;
    return a.help + " " + specs;
}

// The four blanks are as wide as "-m, ", so long names start in the same column with or without a
// short one.
std::string option_left(const ArgDef& a) {
    std::string left = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
    return left + "--" + a.long_name + value_suffix(a);
}

}  // namespace

std::string arg_display(const ArgDef& a) {
    switch (a.kind) {
        case ArgKind::Positional: return a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
        case ArgKind::TrailingList: return a.required ? "<" + a.value_name + ">..." : "[" + a.value_name + "]...";
        default:
            if (a.long_name.empty()) return std::string("-") + a.short_name + value_suffix(a);
            return "--" + a.long_name + value_suffix(a);
    }
}

std::string render_usage(const CommandDef& def, const std::string& display_name) {
    std::string out = display_name;
    // Required options do not count, because they are spelled out next. Import, whose one option
    // is required, therefore gets no [OPTIONS], although its help screen still lists --help.
    bool optional_options = std::any_of(def.args.begin(), def.args.end(),
                                        [](const ArgDef& a) { return !a.is_positional() && !a.required; });
    if (optional_options) out += " [OPTIONS]";
    for (const auto& a : def.args) {
        if (!a.is_positional() && a.required) out += " " + arg_display(a);
    }
    // Separate passes fix the order as required options, positionals, trailing list, however
    // def.args is ordered.
    for (const auto& a : def.args) {
        if (a.kind == ArgKind::Positional) out += " " + arg_display(a);
    }
    // Spelled out here because the usage line must show the `--` separator, which arg_display
    // leaves out.
    for (const auto& a : def.args) {
        if (a.kind == ArgKind::TrailingList) out += " [-- <" + a.value_name + ">...]";
    }
    if (!def.subcommands.empty()) out += def.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return out;
}

std::string render_help(const CommandDef& def, const std::string& display_name) {
    std::string out;
    if (!def.about.empty()) out += def.about + "\n\n";
    out += "Usage: " + render_usage(def, display_name) + "\n";

    if (!def.subcommands.empty()) {
        std::vector<Row> rows;
        for (const auto& sub : def.subcommands) {
            std::string about = sub.about;
            if (!sub.visible_aliases.empty()) about += " [aliases: " + join(sub.visible_aliases, ", ") + "]";
            rows.emplace_back(sub.name, about);
        }
        // This command is not in def.subcommands, so its row is added by hand, and only when there
        // are others to list.
        rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
        out += "\nCommands:\n" + format_rows(rows);
    }

    std::vector<Row> positionals;
    for (const auto& a : def.args) {
        if (a.is_positional()) positionals.emplace_back(arg_display(a), describe(a));
    }
    if (!positionals.empty()) out += "\nArguments:\n" + format_rows(positionals);

    std::vector<Row> options;
    for (const auto& a : def.args) {
        if (!a.is_positional()) options.emplace_back(option_left(a), describe(a));
    }
    // Added for every command, so the options section is never empty.
    options.emplace_back("-h, --help", "Print help");
    if (!def.version.empty()) options.emplace_back("-V, --version", "Print version");
    out += "\nOptions:\n" + format_rows(options);
    return out;
}

// The message comes without prefix or newline, and the usage line without "Usage: ". With no tips,
// as when parse_args reports a failed conversion, one blank line separates the two.
std::string render_error(const std::string& message, const std::vector<std::string>& tips,
                         const std::string& usage_line) {
    std::string out = "error: " + message + "\n";
    if (!tips.empty()) {
        out += "\n";
        for (const auto& tip : tips) out += "  tip: " + tip + "\n";
    }
    out += "\nUsage: " + usage_line + "\n";
    out += "\nFor more information, try '--help'.\n";
    return out;
}

}  // namespace brenwick
