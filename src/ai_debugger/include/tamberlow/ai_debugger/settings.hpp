#pragma once

namespace tamberlow::ai_debugger {

// The AI provider settings record, one per installation. The application state holds it from
// start-up on; its provider members and its stored row come with the AI debugger.
struct AiSettings {
  friend bool operator==(const AiSettings&, const AiSettings&) = default;
};

}  // namespace tamberlow::ai_debugger
