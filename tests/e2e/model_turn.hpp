#pragma once
// One one-shot turn against the loopback model, and the card text as a
// reader sees it, for the end-to-end tests that look at what a tool call
// handed the model.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_model/fake_model.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {

// A card's text with its wrapped lines joined again (line break, bar and
// indent become one space).
inline std::string unwrapped(std::string_view card) {
    std::string out;
    for (std::size_t i = 0; i < card.size(); ++i) {
        if (card[i] != '\n') {
            out.push_back(card[i]);
            continue;
        }
        out.push_back(' ');
        if (card.substr(i + 1).starts_with("\xE2\x96\x8E")) i += 3;  // the card's bar
        while (i + 1 < card.size() && card[i + 1] == ' ') ++i;
    }
    return out;
}

// The command-line options that point a run at `model`, then `rest`.
inline std::vector<std::string> model_args(const FakeModelServer& model, std::vector<std::string> rest) {
    std::vector<std::string> a = {"--backend", "openai", "--openai-url", model.base_url() + "/v1",
                                  "--openai-key", "sk-test", "-m", "gpt-test"};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
}

// One one-shot turn (with `options` before the prompt) in which the model
// makes one tool call and then answers; the tool's result, as the model was
// sent it.
inline std::string tool_result_seen_by_model(const Sandbox& box, const std::string& tool, const nlohmann::json& args,
                                             std::vector<std::string> options = {}) {
    FakeModelServer model;
    model.script("/v1/chat/completions", {openai_reply(tool_call_text(tool, args)), openai_reply("Done.")});
    options.push_back("do it");
    auto run = run_brenwick(box, model_args(model, options));
    const auto requests = model.requests_to("/v1/chat/completions");
    EXPECT_GE(requests.size(), 2u) << run.stdout_text << run.stderr_text;
    return requests.size() >= 2 ? requests[1].body : std::string();
}

}  // namespace brenwick::testing
