// The two conversation prompts: the standalone-question rewrite and the answer prompt, each
// bounded in bytes by the model's max_bytes (whole lines and documents are dropped, never cut).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_client.hpp"
#include "llm/models.hpp"

namespace halvex::llm {

// "\n" + 12 spaces + the instruction + "\n" + 8 spaces, the history lines that fit (oldest
// dropped first), the question and "\n\n<Standalone question>\n".
std::string build_standalone_question_prompt(const std::vector<ChatMessage>& history,
                                             std::string_view question, std::uint64_t max_bytes);

// An optional "system" message with the model's system_prompt, then the "user" message:
// "<Data>\n[docs]\n\n<Question>\n{question}\n\n<Answer>" with the documents (members named
// like `vector_fields` removed from objects) taken in order while they fit.
std::vector<ChatMessage> build_rag_prompt(const std::vector<std::string>& vector_fields,
                                          const std::vector<const boost::json::value*>& documents,
                                          const ConversationModel& model,
                                          std::string_view question);

}  // namespace halvex::llm
