#pragma once
// Built-in service endpoints. These are settings: every module that needs one
// of them reads it from here, so changing a default is a one-line edit.
namespace brenwick {

// Base URL of the hosted gateway (login, knowledge sync, chat, usage).
inline constexpr const char* kDefaultGatewayUrl = "https://gateway.brenwick.dev";
// The hosted service's web site (activation and terms pages); its gateway
// paths stand in for the gateway's when that is down.
inline constexpr const char* kWebBaseUrl = "https://brenwick.dev";
// A second gateway on another host, tried after the two above.
inline constexpr const char* kSecondaryGatewayUrl = "https://gateway-eu.brenwick.dev";
// The local Ollama endpoint.
inline constexpr const char* kDefaultOllamaHost = "http://localhost:11434";
// Base URL of the public OpenAI-compatible API.
inline constexpr const char* kDefaultOpenAiUrl = "https://api.openai.com/v1";

}  // namespace brenwick
