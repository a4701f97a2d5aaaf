// Runs the model picker once with settings from the command line and prints
// what it decided, for the tmux tests.
//   model_picker_driver <backend> <url-or-host> <current-model> [key]
#include <cstdio>
#include <string>

#include "http/client.hpp"
#include "platform/signals.hpp"
#include "setup/wizard.hpp"

int main(int argc, char** argv) {
    using namespace brenwick;
    if (argc < 4) return 2;
    platform::install_process_signal_handling();
    Cli s;
    s.backend = argv[1];
    if (s.backend == "ollama") {
        s.ollama_host = argv[2];
        s.ollama_model = argv[3];
    } else {
        s.openai_url = argv[2];
        s.openai_model = argv[3];
        s.model_explicit = true;
    }
    if (argc > 4) s.openai_key = argv[4];
    auto picked = setup::run_model_picker(std::nullopt, s, http::HttpClient());
    if (!picked) {
        std::printf("ERROR=%s\n", picked.error().message().c_str());
        return 1;
    }
    std::printf("RESULT=%s\n", picked->value_or("unchanged").c_str());
    std::printf("MODEL=%s\n", (s.backend == "ollama" ? s.ollama_model : s.openai_model).c_str());
    return 0;
}
