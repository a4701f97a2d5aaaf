/*
 * Turns one shell command line into a set of plain records that several decisions can share.
 * Constructing a reading parses the line, builds its normalized forms and walks the script. During
 * the walk a recorder copies each visited command's fields, assignments, redirects and context
 * into a ReadCommand. A second visitor can ride along on the same walk, so a decision and the
 * recording need only one pass. The remaining functions answer questions from the stored records.
 */
#include "security/command_reading.hpp"

#include <utility>

#include "security/command_class.hpp"
#include "shell/shell_expand.hpp"
#include "util/text.hpp"

namespace brenwick::security {

std::string_view ReadCommand::name() const {
    return name_known() ? command_base_name(fields[0].value) : std::string_view();
}

// The size is the joined length: one space per gap plus each word's text, so `rm -rf x` gives 2 +
// 2 + 3 + 1 = 8. written() reserves by it.
void ReadCommand::set_words(std::span<const ShellWord> read) {
    words = read;
    written_size_ = words.empty() ? 0 : words.size() - 1;
    for (const auto& w : words) written_size_ += w.text().size();
}

std::string ReadCommand::written() const {
    std::string out;
    out.reserve(written_size());
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w.text();
    }
    return out;
}

namespace {

// An empty fd means the operator's default, standard input; `3<<EOF` feeds another descriptor and
// does not count.
bool feeds_standard_input(const ShellRedirect& r) {
    return (r.fd.empty() || r.fd == "0") && (r.op == "<<" || r.op == "<<-" || r.op == "<<<");
}

// Copies what the decisions need of each visited command; never decides.
class Recorder final : public CommandVisitor {
public:
    Recorder(std::vector<ReadCommand>& out, std::vector<ReadAssignment>& assignments, CommandVisitor* alongside)
        : out_(out), assignments_(assignments), alongside_(alongside) {}

    void assigned(const ShellCommand& c) override {
        for (const auto& a : c.assignments) assignments_.push_back(ReadAssignment{std::string(a.value), a.expands});
    }

    bool visit(const WalkedCommand& c) override {
        // Once the other visitor returns true it is dropped and not called again, while recording
        // goes on, because this method itself returns false.
        if (alongside_ != nullptr && alongside_->visit(c)) alongside_ = nullptr;  // it has decided
        ReadCommand& r = out_.emplace_back();  // built where it is kept
        r.fields.reserve(c.fields.size());
        for (const auto& f : c.fields) {
            const bool expanded = f.word < c.words.size() && c.words[f.word].expands;
            const bool substitution = f.word < c.words.size() && !c.words[f.word].substitution_lists.empty();
            // A field that is a glob pattern, or came from one, is recorded as not known even when
            // the walk marked it known.
            r.fields.push_back(ReadField{f.value, f.known && !f.pattern && !f.from_pattern, expanded, substitution});
        }
        for (const auto& a : c.command.assignments) {
            // The bit number is the assignment's index, so the bit is set before the append: in
            // `A=1 B=$x` the second sets bit 1, mask 2. Assignments past the mask's width are kept
            // without a bit.
            if (a.expands && r.assignments.size() < ReadCommand::kAssignmentMaskBits)
                r.expanding_assignments |= 1u << r.assignments.size();
            r.assignments.emplace_back(a.value);
        }
        r.wrappers.assign(c.wrappers.begin(), c.wrappers.end());
        bool other_input = c.input_piped;
        for (const auto& rd : c.command.redirects) {
            r.redirects.push_back(ReadRedirect{rd.op, rd.fd, std::string(rd.target.value)});
            if (feeds_standard_input(rd)) {
                r.reads_here_text = true;
                // A here-string carries its text in the target, a here-document in its body. Text
                // that expands counts as other input, so `<<< "$x"` is not input written in the
                // line.
                const ShellWord& text = rd.op == "<<<" ? rd.target : rd.body;
                other_input = other_input || text.expands;
            } else if ((rd.fd.empty() || rd.fd == "0") && rd.op.starts_with('<')) {
                other_input = true;
            }
        }
        r.input_written_in_line = r.reads_here_text && !other_input;
        r.set_words(c.words);
        // name_known() looks at the fields, so they must be filled by now; the handed-over
        // variables below in turn depend on program.
        if (r.name_known()) r.program = c.program;
        r.depth = static_cast<uint32_t>(c.depth);
        r.in_substitution = c.in_substitution;
        r.input_piped = c.input_piped;
        if (c.piped_text != nullptr) r.piped_text = *c.piped_text;
        r.decides_status = c.decides_status;
        r.after_failure = c.after_failure;
        r.renamed = c.renamed;
        r.places = c.places;
        if (c.expander != nullptr && !r.program.empty()) {
            ShellExpander::Handed handed = c.expander->handed_over(
                [](std::string_view name) { return name == "PATH" || is_option_variable_name(name); });
            r.handed = std::move(handed.variables);
            r.handed_unknown = handed.unknown;
        }
        return false;
    }

private:
    std::vector<ReadCommand>& out_;
    std::vector<ReadAssignment>& assignments_;
    CommandVisitor* alongside_;
};

}  // namespace

// Members initialise in declaration order, so line_ has to be declared before script_ and forms_,
// which are built from it.
CommandReading::CommandReading(std::string_view line, const ShellEnvironment& environment,
                               CommandVisitor* alongside)
    : line_(line), environment_(environment), script_(parse_shell(line_)), forms_(normalize_command_forms(line_)) {
    // About as many records as the walk will make, made in place once
    // instead of moved at each doubling.
    commands_.reserve(script_.simple_commands);
    Recorder recorder(commands_, shell_assignments_, alongside);
    unread_ = walk_shell_script(script_, line_, environment_, recorder, &nested_) == WalkOutcome::Unread;
}

// The text must match a stored key exactly, otherwise the result is null. The script stays owned
// by nested_.
const ShellScript* CommandReading::nested_script(std::string_view text) const {
    const auto it = nested_.find(std::string(text));
    return it == nested_.end() ? nullptr : it->second.get();
}

// `cmd /C dir x` yields "dir x". A switch with nothing after it yields an empty string, distinct
// from nullopt, which means another program or no such switch.
std::optional<std::string> foreign_shell_line(const ReadCommand& c, std::string_view program) {
    const bool is_cmd = program == "cmd";
    if (!is_cmd && program != "pwsh" && program != "powershell") return std::nullopt;
    for (size_t k = 1; k < c.fields.size(); ++k) {
        const std::string w = text::ascii_lower(c.fields[k].value);
        if (is_cmd ? (w == "/c" || w == "/k") : (w == "-command" || w == "-c")) {
            std::string rest;
            for (size_t r = k + 1; r < c.fields.size(); ++r) {
                if (!rest.empty()) rest += ' ';
                rest += c.fields[r].value;
            }
            return rest;
        }
    }
    return std::nullopt;
}

}  // namespace brenwick::security
