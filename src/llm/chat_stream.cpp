// stream_chat_answer over HttpClient::stream and SseReader.
#include "llm/chat_stream.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/json_write.hpp"
#include "common/utf8.hpp"
#include "http_client/http_client.hpp"
#include "llm/sse_reader.hpp"

namespace halvex::llm {
namespace {

// Sends one chat request and relays the answer while it is still arriving. The status callback
// decides whether the body is an answer or an error text, the data callback feeds it to SseReader
// and pushes the text on as events, and keep_going lets a vanished client stop the call. These
// callbacks share the locals of stream_chat_answer by reference, so they must not outlive it. The
// result holds the text so far, with flags for a lost client and a capped answer.
std::string stream_body(const std::string& model_id, const std::vector<ChatMessage>& messages) {
  common::JsonWriter w;
  w.begin_object();
  write_chat_messages(w, messages);
  w.member_string("model", model_id);
  w.member_bool("stream", true);
  w.end_object();
  return w.take();
}

std::string piece_event(const std::string& conversation_id, const std::string& text) {
  common::JsonWriter w;
  w.begin_object();
  w.member_string("conversation_id", conversation_id);
  w.member_string("message", text);
  w.end_object();
  return "data: " + w.take() + "\n\n";
}

// The length of the longest prefix of `text` of at most `most` bytes that ends on a character
// boundary (`text` is valid UTF-8).
std::size_t whole_characters(std::string_view text, std::size_t most) {
  // Returning here also keeps text[most] in range below. For "aé" (3 bytes) and most = 2, text[2]
  // is a continuation byte, so most drops to 1 and only "a" is kept.
  if (most >= text.size()) return text.size();
  while (most > 0 && (static_cast<unsigned char>(text[most]) & 0xc0) == 0x80) --most;
  return most;
}

}  // namespace

StreamedAnswer stream_chat_answer(const ChatEndpoint& endpoint,
                                  const std::optional<std::string>& api_key,
                                  const std::vector<ChatMessage>& messages,
                                  const std::string& conversation_id,
                                  const std::function<void(std::optional<std::string>)>& on_start,
                                  const std::function<bool(std::string)>& push,
                                  const std::function<bool()>& client_alive,
                                  const std::function<bool(std::size_t)>& keep) {
  StreamedAnswer out;
  http_client::HttpRequest request;
  request.url = endpoint.url;
  request.body = stream_body(endpoint.model_id, messages);
  request.headers.emplace_back("Content-Type: application/json; charset=utf-8");
  if (api_key && !api_key->empty()) request.headers.push_back(bearer_header(*api_key));

  auto client = http_client::HttpClient::create();
  if (!client) {
    on_start(fmt::format("LLM request failed: {}", client.error().message));
    return out;
  }
  long status = 0;
  bool started = false;
  std::string error_body;
  bool error_body_too_long = false;
  // Lives across reads, because an event may begin in one read and end in a later one.
  SseReader reader;
  http_client::StreamHandlers handlers;
  handlers.on_status = [&](long s) {
    status = s;
    // Other statuses also return true, so that their body arrives for the error message built
    // after the call.
    if (s == 200) {
      started = true;
      on_start(std::nullopt);
    }
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (status != 200) {
      // Checked before the append, so error_body itself never exceeds the cap.
      if (error_body.size() + piece.size() > kMaxLlmAnswerBytes) {
        error_body_too_long = true;
        return false;
      }
      error_body.append(piece);
      return true;
    }
    SseReader::Read read = reader.feed(piece);
    std::string& text = read.text;
    // Cannot wrap below zero: text is cut to what is left before it joins the answer.
    const std::size_t left = kMaxLlmAnswerBytes - out.answer.size();
    if (text.size() > left) {
      text.resize(whole_characters(text, left));
      out.cut = true;
    } else if (reader.pending() > left - text.size() + kStreamEventSlack) {
      // An event that does not end could only add text past the cap.
      out.cut = true;
    }
    // The answer's text grows to twice its size at a time, up to the cap, into room counted
    // before it is taken.
    const std::size_t needed = out.answer.size() + text.size();
    std::size_t capacity = out.answer.capacity();
    // With a capacity of 1000, needing 1200 gives 2000 and needing 5000 gives 5000. The result is
    // never below `needed`, so the append further down does not reallocate.
    if (needed > capacity) capacity = std::min(kMaxLlmAnswerBytes, std::max(needed, 2 * capacity));
    // Must come before the allocation below. After a cut the open event is not counted, since this
    // callback then ends the call.
    if (!keep(capacity + (out.cut ? 0 : reader.pending()))) {
      out.client_gone = true;
      return false;
    }
    if (capacity > out.answer.capacity()) {
      std::string grown;
      grown.reserve(capacity);
      grown.append(out.answer);
      out.answer = std::move(grown);
    }
    if (!text.empty()) {
      // Joined before the push, so after a failed push the answer still ends with this piece.
      out.answer += text;
      if (!push(piece_event(conversation_id, text))) {
        out.client_gone = true;
        return false;
      }
    }
    // Tested after the push, so the client still gets the shortened last piece, but no end mark.
    if (out.cut) return false;
    if (read.done) (void)push("data: [DONE]\n\n");
    return true;
  };
  // Before a 200 has been reported the client is not asked, so its absence does not stop the call.
  handlers.keep_going = [&] { return !started || client_alive(); };
  const http_client::StreamOutcome outcome = client->stream(request, handlers);
  // on_status reports only a 200, so this exit and the next must call on_start themselves.
  if (!outcome.status_arrived) {
    on_start(fmt::format("LLM request failed: {}", outcome.error));
    return out;
  }
  if (status != 200) {
    // An unreadable body counts as empty.
    const bool readable =
        outcome.completed && !error_body_too_long && common::is_valid_utf8(error_body);
    on_start(fmt::format("LLM endpoint returned HTTP {}: {}", status,
                         readable ? error_body : std::string()));
    return out;
  }
  // The client is asked again because a call stopped at the cap must not count as a lost client.
  if (outcome.stopped && !client_alive()) out.client_gone = true;
  return out;
}

}  // namespace halvex::llm
