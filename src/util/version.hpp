#pragma once
namespace brenwick {
// The program's version, shown by --version and sent to services.
inline constexpr const char* kVersion = "1.3.0";
}  // namespace brenwick
