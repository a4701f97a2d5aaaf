// The parse entry: parse and fill the record, or say what to print and with
// which exit code. Printing and ending the process belong to the program's
// entry alone.
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace brenwick {

ParseOutcome parse_args(const CommandDef& def, const std::vector<std::string>& argv) {
    auto matches = parse_matches(def, argv);
    if (!matches) return std::move(matches.error());
    auto cli = cli_from_matches(std::move(*matches));
    if (!cli) {
        // Reported like any usage error, with the top-level usage line.
        return CliExit{render_error(cli.error().message, {}, render_usage(def, program_name(argv))),
                       CliExit::Stream::Stderr, 2};
    }
    return std::move(*cli);
}

ParseOutcome parse_args(const std::vector<std::string>& argv) { return parse_args(build_cli_command(), argv); }

ParseOutcome parse_command_line(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return parse_args(args);
}

}  // namespace brenwick
