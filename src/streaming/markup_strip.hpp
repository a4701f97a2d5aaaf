#pragma once
// Cleans a complete model reply before it is kept or shown as a whole:
// reasoning blocks, DSML function-call blocks and stray DSML tags, lines that
// echo the program's injected markers, and chat-template tokens go; tool
// calls written as tags or JSON stay for the tool-call parser; fenced code is
// never changed.
#include <string>
#include <string_view>

namespace brenwick::streaming {

std::string strip_model_markup(std::string_view text);

}  // namespace brenwick::streaming
