#pragma once
// Built-in service endpoints. These are settings: every module that needs one
// of them reads it from here, so changing a default is a one-line edit.
namespace brenwick {

// Base URL of the hosted gateway (login, knowledge sync, chat, usage).
inline constexpr const char* kDefaultGatewayUrl = "https://gateway.brenwick.dev";
// The local Ollama endpoint.
inline constexpr const char* kDefaultOllamaHost = "http://localhost:11434";
// Base URL of the public OpenAI-compatible API.
inline constexpr const char* kDefaultOpenAiUrl = "https://api.openai.com/v1";

}  // namespace brenwick
