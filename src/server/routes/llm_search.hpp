// The language-model steps of the collection search: the conversation's first half and the
// natural-language query before the search, the conversational answer (whole or streamed)
// after it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/models.hpp"
#include "search/search_params.hpp"
#include "search/search_request.hpp"
#include "search/search_response.hpp"
#include "server/http_types.hpp"
#include "server/service_state.hpp"

namespace halvex::schema {
struct Schema;
}

namespace halvex::auth {
struct ResolvedKey;
}
namespace halvex::services {
struct SearchTarget;
}

namespace halvex::search {
class AnswerBudget;
}

namespace halvex::server {

class UnreadAnswerHold;

// What the steps carry from before the search to the answer.
struct LlmSearch {
  bool conversation = false;
  bool stream = false;
  std::optional<llm::ConversationModel> model;
  std::string asked_question;  // the request's q before any rewrite
  std::optional<std::string> conversation_id;
  // The id a new conversation gets: bound to the rights of the request's key.
  std::string new_conversation_id;
  // The natural-language model's filter: joined to the request's filter as a parsed tree
  // (one of the request's added filters); the echo shows `echoed_filter` in its place.
  std::optional<std::string> model_filter;
  std::optional<std::string> echoed_filter;
  // The streamed answer's share of the unread answers: its queue's bytes count on it.
  std::unique_ptr<UnreadAnswerHold> stream_hold;
};

// True when a search may call out to a provider (conversation, natural-language query, or a
// vector query whose own vector is empty, to embed the query text): it then runs on the provider
// pool, off the I/O workers.
bool search_calls_provider(const search::SearchParams& params);
// The same for a search's query string, decoded only when it names one of those parameters.
bool search_query_calls_provider(std::string_view query);

// Before the search: the conversation's model, history and standalone rewrite, then the
// natural-language query, whose schema prompt is read from `target` as `key` sees it.
// nullopt: go on with `request` as changed. The model's history collection is one the search
// touches: `key` must allow it (403 otherwise).
std::optional<Response> run_llm_request_steps(CollectionsState& state, const auth::ResolvedKey* key,
                                              const search::SearchParams& params,
                                              const services::SearchTarget& target,
                                              search::SearchRequest& request, LlmSearch& llm);

// After the search and the projection: the model's answer from the projected hits. Not
// streamed: sets `response.conversation` (or answers the error). Streamed: the event stream,
// whose answer counts against `budget`.
std::optional<Response> answer_conversation(CollectionsState& state, const schema::Schema& schema,
                                            search::SearchResponse& response,
                                            const search::SearchRequest& request, LlmSearch& llm,
                                            search::AnswerBudget& budget);

}  // namespace halvex::server
