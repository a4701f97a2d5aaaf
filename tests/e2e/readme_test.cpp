// The README's command examples are accepted by the built binary as written.
// Each example runs with `--help` added at its end: the parser then reads
// every word before it (an option in the wrong place fails as it would in a
// real run) and prints help instead of starting the work, so no example
// reaches the network or changes a file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_brenwick.hpp"

namespace brenwick::testing {
namespace {

// One example: the words after `brenwick`, and NAME=value words before it.
struct Example {
    std::string line;
    std::vector<std::string> args;
    std::vector<platform::EnvOverride> env;
};

// Splits a line into words as a shell would for these simple examples:
// blanks separate, quotes group (their content is taken literally), and a
// `#` that starts a word begins a comment.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote) quote = 0;
            else word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) out.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '#' && !in_word) {
            break;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) out.push_back(word);
    return out;
}

// Every line of a fenced block in the README that runs brenwick (after an
// optional pipe and NAME=value words).
std::vector<Example> readme_examples() {
    std::ifstream in(BRENWICK_README);
    std::vector<Example> out;
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("```")) {
            fenced = !fenced;
            continue;
        }
        if (!fenced) continue;
        std::string command = line;
        if (auto pipe = command.rfind(" | "); pipe != std::string::npos) command = command.substr(pipe + 3);
        const std::vector<std::string> words = words_of(command);
        Example ex{line, {}, {}};
        std::size_t i = 0;
        for (; i < words.size() && words[i].find('=') != std::string::npos && words[i] != "brenwick"; ++i) {
            const auto eq = words[i].find('=');
            ex.env.push_back({words[i].substr(0, eq), words[i].substr(eq + 1)});
        }
        if (i == words.size() || words[i] != "brenwick") continue;
        ex.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
        out.push_back(std::move(ex));
    }
    return out;
}

TEST(Readme, EveryCommandExampleIsAcceptedAsWritten) {
    const std::vector<Example> examples = readme_examples();
    ASSERT_GE(examples.size(), 8u) << "the README's examples were not found in " << BRENWICK_README;
    Sandbox box;
    for (const Example& ex : examples) {
        SCOPED_TRACE(ex.line);
        std::vector<std::string> args = ex.args;
        // `help <subcommand>` is help already.
        if (args.empty() || args.front() != "help") args.push_back("--help");
        const auto r = run_brenwick(box, args, ex.env, std::string());
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
        EXPECT_EQ(r.stderr_text.find("error:"), std::string::npos) << r.stderr_text;
    }
}

}  // namespace
}  // namespace brenwick::testing
