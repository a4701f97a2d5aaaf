// Process entry: runs the session main body and turns its result into the
// exit status.
#include <cstdio>
#include <string>

#include "main/exit.hpp"
#include "main/session.hpp"

int main(int argc, char** argv) {
    brenwick::install_cleanup_hooks();
    auto result = brenwick::run_main_session(argc, argv);
    if (!result) {
        std::string line = "Error: " + result.error().report() + "\n";
        std::fflush(stdout);
        std::fwrite(line.data(), 1, line.size(), stderr);
        brenwick::exit_after_cleanup(brenwick::kExitFailure);
    }
    brenwick::exit_after_cleanup(*result);
}
