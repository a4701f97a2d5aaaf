#pragma once
// A conflict-marker edit block whose SEARCH part is empty reads as "create
// this file". The parser turns it into a write_file call marked create-only;
// before running such a call the dispatcher asks here whether the target
// already holds content. Overwriting a whole existing file with what was
// meant as a fragment would lose data, so that call is refused instead.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenwick {

// `existing_size` is the target's current size in bytes, or nullopt when the
// file does not exist. Returns the tool error text to give the model when the
// call must be refused (the file exists and is not empty), else nullopt.
std::optional<std::string> create_only_refusal(std::string_view path, std::optional<uint64_t> existing_size);

}  // namespace brenwick
