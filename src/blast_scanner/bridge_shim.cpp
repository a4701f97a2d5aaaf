#include "blast_scanner/bridge_shim.hpp"

namespace brenwick::blast {

std::optional<std::string> bridge_shim_hint(std::string_view, std::string_view) { return std::nullopt; }

}  // namespace brenwick::blast
