/*
 * Answers from one function-local static table, built on the first call and reused by later ones.
 */
#include "shell/shell_names.hpp"

#include "shell/word_set.hpp"

namespace brenwick::security {

bool is_shell_program(std::string_view base) {
    static const WordSet shells = {"sh", "bash", "rbash", "dash", "zsh", "ash", "ksh", "mksh"};
    return shells.contains(base);
}

}  // namespace brenwick::security
