// stream_chat_answer: one streamed chat completion, its start reported once and its text
// pieces handed on as server-sent events.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "llm/chat_client.hpp"

namespace halvex::llm {

struct StreamedAnswer {
  std::string answer;        // every piece sent, joined: at most kMaxLlmAnswerBytes
  bool client_gone = false;  // a push or `keep` failed: nothing more was read or sent
  bool cut = false;          // the model's answer went past kMaxLlmAnswerBytes: its call ended
};

// What a streamed call keeps of an event that has not ended, past what is left of the answer's
// bytes: an event longer than that ends the call as an answer past the cap does.
inline constexpr std::size_t kStreamEventSlack = 64 * 1024;

// POSTs {"messages","model","stream":true} to the endpoint and reports the start once through
// `on_start`: nullopt for a 200 answer, else "LLM request failed: {}" or "LLM endpoint
// returned HTTP {}: {}" (body read up to 10 MiB). After a start it reads the body: each read
// that completes blocks with answer text pushes one
// "data: {\"conversation_id\":...,\"message\":...}\n\n" chunk, and a provider "[DONE]"
// pushes "data: [DONE]\n\n". A failed push ends the call at once (the provider call is
// aborted too). The answer text kept (and sent) stops at kMaxLlmAnswerBytes, cut on a character
// boundary: the call then ends there without "[DONE]" (`cut`). Before what the call keeps (the
// text so far and an event not ended yet) grows, `keep` is asked for room for all of it; false
// ends the call as a failed push does. Runs on the calling thread.
StreamedAnswer stream_chat_answer(const ChatEndpoint& endpoint,
                                  const std::optional<std::string>& api_key,
                                  const std::vector<ChatMessage>& messages,
                                  const std::string& conversation_id,
                                  const std::function<void(std::optional<std::string>)>& on_start,
                                  const std::function<bool(std::string)>& push,
                                  const std::function<bool()>& client_alive,
                                  const std::function<bool(std::size_t)>& keep);

}  // namespace halvex::llm
