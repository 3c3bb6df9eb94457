// LlmState: the two model registries and the conversation store, shared by the model
// endpoints and the search endpoint.
#pragma once

#include "llm/conversation_store.hpp"
#include "llm/model_registry.hpp"

namespace halvex::llm {

struct LlmState {
  ConversationModelRegistry conversation_models;
  NlSearchModelRegistry nl_search_models;
  ConversationStore conversations;
};

}  // namespace halvex::llm
