// The parse entry: parse, fill the record, and on help/version/usage errors
// print and end the process.
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

Cli parse_command_line(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);

    ParseOutcome outcome = parse_args(args);
    if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);

    const CliExit& exit = std::get<CliExit>(outcome);
    // A closed pipe must not turn the exit code into a signal death; the
    // process ends right after, so the changed disposition does not linger.
    std::signal(SIGPIPE, SIG_IGN);
    FILE* stream = exit.stream == CliExit::Stream::Stdout ? stdout : stderr;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    std::exit(exit.exit_code);
}

std::optional<bool> argument_from_command_line(const std::vector<std::string>& argv, const std::string& id) {
    auto matches = parse_matches(build_cli_command(), argv);
    if (!matches) return std::nullopt;
    return matches->value_source(id) == ValueSource::CommandLine;
}

}  // namespace brenwick
