// A conversation model's history collection: one document per message, written after each
// turn and read back when a conversation is not held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_client.hpp"
#include "llm/models.hpp"

namespace halvex::services {

struct CollectionsState;

// Writes the turn's "user" and "assistant" documents into the model's history collection (one
// write), or logs why not. Written on the model's behalf: no key is checked here.
void append_conversation_history(CollectionsState& state, const llm::ConversationModel& model,
                                 std::string_view conversation_id, std::string_view question,
                                 std::string_view answer, std::uint64_t now);

// The conversation's messages, oldest first: from the conversation store, else from every
// segment and the overlay of the history collection (deleted and superseded documents left
// out), sorted by timestamp and put back into the store. Empty when nothing is found.
std::vector<llm::ChatMessage> load_conversation_history(CollectionsState& state,
                                                        const llm::ConversationModel& model,
                                                        std::string_view conversation_id,
                                                        std::uint64_t now);

}  // namespace halvex::services
