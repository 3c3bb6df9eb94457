// The language-model steps of the collection search.
#include "server/routes/llm_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "auth/conversation_owner.hpp"
#include "collection/collection.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "llm/chat_stream.hpp"
#include "llm/llm_state.hpp"
#include "llm/prompts.hpp"
#include "llm/random_id.hpp"
#include "schema/schema_def.hpp"
#include "search/answer_budget.hpp"
#include "search/response_json.hpp"
#include "search/vector_query.hpp"
#include "server/api_error.hpp"
#include "server/body_channel.hpp"
#include "server/collection_access.hpp"
#include "server/provider_pool.hpp"
#include "server/routes/answer_later.hpp"
#include "server/routes/nl_query.hpp"
#include "server/service_state.hpp"
#include "server/unread_answers.hpp"
#include "services/collections_state.hpp"
#include "services/conversation_history.hpp"
#include "services/search_road.hpp"

namespace halvex::server {
namespace {

constexpr const char* kTarget = "halvex::server::routes";

Response bad_request(std::string message) {
  return ApiError(ApiError::BadRequest, std::move(message)).into_response();
}

Response internal(std::string message) {
  return ApiError(ApiError::Internal, std::move(message)).into_response();
}

// One provider call, with a call that throws reported as a task that did not complete.
template <class F>
auto guarded(F&& f) -> std::expected<std::invoke_result_t<F>, std::string> {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

bool is_conversation_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char ch : id) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

boost::json::value history_json(const std::vector<llm::ChatMessage>& history) {
  boost::json::array out;
  out.reserve(history.size());
  for (const auto& m : history) {
    boost::json::object o;
    o[m.role] = m.content;
    out.push_back(std::move(o));
  }
  return out;
}

// Records the turn and gives the `conversation` object.
boost::json::value record_turn(CollectionsState& state, const llm::ConversationModel& model,
                               const std::string& conversation_id, const std::string& asked,
                               const std::string& answer, const std::string& searched) {
  const std::uint64_t now = llm::unix_now();
  state.llm->conversations.append_turn(conversation_id, asked, answer, llm::conversation_ttl(model),
                                       now);
  services::append_conversation_history(state, model, conversation_id, asked, answer, now);
  const auto history = state.llm->conversations.history(conversation_id, now);
  boost::json::object o;
  o["answer"] = answer;
  o["conversation_history"] = history_json(history);
  o["conversation_id"] = conversation_id;
  o["query"] = searched;
  return o;
}

std::vector<const boost::json::value*> hit_documents(const search::SearchResponse& r) {
  std::vector<const boost::json::value*> out;
  if (r.kind == search::SearchResponse::Kind::Grouped) {
    for (const auto& g : r.grouped_hits) {
      for (const auto& h : g.hits) out.push_back(&h.document());
    }
  } else {
    for (const auto& h : r.hits) out.push_back(&h.document());
  }
  return out;
}

std::vector<std::string> vector_fields(const schema::Schema& schema) {
  std::vector<std::string> out;
  for (const auto& f : schema.fields) {
    if (f.num_dim) out.push_back(f.name);
  }
  return out;
}

llm::ChatCall conversation_call(const llm::ConversationModel& model,
                                std::vector<llm::ChatMessage> messages) {
  return llm::ChatCall{.model_name = model.model_name,
                       .api_url = llm::chat_completions_url(model.vllm_url),
                       .api_key = model.api_key,
                       .temperature = std::nullopt,
                       .max_tokens = std::nullopt,
                       .messages = std::move(messages)};
}

std::optional<Response> conversation_first_half(CollectionsState& state,
                                                const auth::ResolvedKey* key,
                                                const search::SearchParams& params,
                                                search::SearchRequest& request, LlmSearch& llm) {
  if (!params.conversation_model_id) {
    return bad_request("`conversation=true` needs `conversation_model_id`.");
  }
  llm.model = state.llm->conversation_models.get(*params.conversation_model_id);
  if (!llm.model) {
    return bad_request(
        fmt::format("Conversation model `{}` not found.", *params.conversation_model_id));
  }
  // The turn is read from and written to the model's history collection.
  if (auto& history = llm.model->history_collection) {
    auto allowed = services::authorize_key_collections(state, key, std::span(&*history, 1),
                                                       "documents:search");
    if (!allowed) return ApiError(ApiError::Forbidden, allowed.error().message).into_response();
    // This request's copy of the model names the collection that was checked: the turn is
    // read from and written to it, whatever its alias says later.
    history = std::move(allowed->front());
    hold_checked_for_tests("conversation");
  }
  if (!params.conversation_id) {
    llm.new_conversation_id = auth::owned_conversation_id(llm::random_id(), key);
    return std::nullopt;
  }
  // Ids are the server's own: anything else names no conversation, and a conversation belongs
  // to the keys with the rights of the one that started it.
  if (!is_conversation_id(*params.conversation_id) ||
      !auth::conversation_belongs_to(*params.conversation_id, key)) {
    return bad_request("Conversation not found.");
  }
  const auto history = services::load_conversation_history(
      state, *llm.model, *params.conversation_id, llm::unix_now());
  if (history.empty()) return bad_request("Conversation not found.");
  llm.conversation_id = *params.conversation_id;
  const std::string prompt =
      llm::build_standalone_question_prompt(history, request.q, llm.model->max_bytes);
  auto reply = guarded([&] {
    return llm::chat_completion(conversation_call(*llm.model, {{"user", prompt}}));
  });
  if (!reply) return internal(fmt::format("Standalone question task failed: {}", reply.error()));
  if (!*reply) return bad_request(reply->error().message);
  std::string_view text = **reply;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  if (!text.empty()) request.q = std::string(text);
  return std::nullopt;
}

std::optional<Response> nl_query(CollectionsState& state, const auth::ResolvedKey* key,
                                 const search::SearchParams& params,
                                 const services::SearchTarget& target,
                                 search::SearchRequest& request, LlmSearch& llm) {
  if (!params.nl_model_id) return bad_request("`nl_query=true` needs `nl_model_id`.");
  auto model = state.llm->nl_search_models.get(*params.nl_model_id);
  if (!model) {
    return bad_request(fmt::format("NL search model `{}` not found.", *params.nl_model_id));
  }
  // A key filter the search would refuse is refused before the model is asked anything.
  if (auto key_filter =
          services::key_document_filter(state, key, target.resolved, target.collection->schema());
      !key_filter) {
    return bad_request(key_filter.error().message);
  }
  // The prompt holds only what the request's key may see: the model's answer comes back to it.
  std::string system =
      model->system_prompt ? *model->system_prompt : nl_schema_prompt_for_key(state, target, key);
  llm::ChatCall call{.model_name = model->model_name,
                     .api_url = model->api_url,
                     .api_key = model->api_key,
                     .temperature = model->temperature.value_or(0.0),
                     .max_tokens = model->max_bytes,
                     .messages = {{"system", std::move(system)}, {"user", request.q}}};
  auto reply = guarded([&] { return llm::chat_completion(call); });
  if (!reply) return internal(fmt::format("NL query task failed: {}", reply.error()));
  if (!*reply) return bad_request(reply->error().message);
  auto object = llm::parse_llm_json(**reply);
  if (!object) return bad_request(object.error().message);
  NlQueryChanges changes = apply_nl_query_params(request, *object);
  if (changes.model_filter) {
    request.added_filters.push_back(*changes.model_filter);
    llm.model_filter = std::move(changes.model_filter);
    llm.echoed_filter = std::move(changes.echoed_filter);
  }
  return std::nullopt;
}

// What a stream's task keeps of the model's answer, counted on its body's hold beside the
// chunks its reader has not taken (BodyChannel::reserve): it grows only as the reader takes or
// the ledger has room, and a reader that takes nothing for the stall limit ends it.
class KeptRoom {
 public:
  explicit KeptRoom(BodyChannel& channel) : channel_(channel) {}

  // Room for `bytes` in all; false once the body has gone or stalled.
  bool grow_to(std::uint64_t bytes) {
    constexpr std::uint64_t kStep = 256 * 1024;
    while (counted_ < bytes) {
      auto room = std::make_shared<Room>();
      const std::uint64_t least = bytes - counted_;
      const BodyChannel::Reservation r =
          channel_.reserve(least, std::max(least, kStep), [room] { room->give(); });
      if (r.outcome == BodyChannel::Offer::taken) {
        counted_ += r.bytes;
      } else if (r.outcome == BodyChannel::Offer::refused || !room->wait(body_stall_limit())) {
        return false;
      }
    }
    return true;
  }

 private:
  struct Room {
    std::mutex mutex;
    std::condition_variable given_cv;
    bool given = false;
    void give() {
      std::lock_guard lock(mutex);
      given = true;
      given_cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex);
      return given_cv.wait_for(lock, limit, [&] { return given; });
    }
  };

  BodyChannel& channel_;
  std::uint64_t counted_ = 0;
};

// The streamed answer: the task runs on the provider pool; this waits for its start.
Response stream_answer(CollectionsState& state, search::SearchResponse response,
                       std::vector<llm::ChatMessage> messages, const llm::ConversationModel& model,
                       std::string conversation_id, std::string asked, std::string searched,
                       search::AnswerBudget& budget, std::unique_ptr<UnreadAnswerHold> hold) {
  auto endpoint =
      llm::resolve_chat_endpoint(model.model_name, llm::chat_completions_url(model.vllm_url));
  if (!endpoint) return bad_request(endpoint.error().message);
  auto answer_json = search::search_response_to_json(response, &budget);
  if (!answer_json) {
    if (answer_json.error().kind == ErrorKind::BadRequest) {
      return bad_request(answer_json.error().message);
    }
    return internal(answer_json.error().message);
  }

  auto channel = std::make_shared<BodyChannel>(32, std::move(hold));
  auto reader = channel->reader();
  auto started = std::make_shared<std::promise<std::optional<std::string>>>();
  auto start_signal = started->get_future();
  // A thread of its own: the caller waits for the start on a provider-pool thread, and a pool
  // full of such callers must never keep their streams from starting.
  auto task = [&state, channel, started, endpoint = std::move(*endpoint),
               messages = std::move(messages), model, conversation_id, asked = std::move(asked),
               searched = std::move(searched), answer_json = std::move(*answer_json)]() mutable {
    bool signalled = false;
    bool refused = false;
    const auto on_start = [&](std::optional<std::string> error) {
      if (signalled) return;
      signalled = true;
      refused = error.has_value();
      started->set_value(std::move(error));
    };
    KeptRoom kept(*channel);
    llm::StreamedAnswer streamed = llm::stream_chat_answer(
        endpoint, model.api_key, messages, conversation_id, on_start,
        [&](std::string chunk) { return channel->push(std::move(chunk)); },
        [&] { return !channel->consumer_gone(); },
        [&](std::size_t bytes) { return kept.grow_to(bytes); });
    if (!signalled) {
      started->set_value(std::string("LLM request failed: stream ended before its start"));
      channel->close();
      return;
    }
    // A body whose reader stalled ends broken (the channel goes without close()).
    if (streamed.client_gone) return;
    if (streamed.cut) {
      log::warn(kTarget, "Streamed model answer cut at its limit",
                {{"conversation_id", conversation_id},
                 {"kept_bytes", static_cast<std::uint64_t>(streamed.answer.size())}});
    }
    // A turn is recorded only when the provider answered: a refused start answers an error.
    if (!refused && !channel->consumer_gone()) {
      boost::json::value conversation =
          record_turn(state, model, conversation_id, asked, streamed.answer, searched);
      streamed.answer = std::string();
      answer_json.as_object()["conversation"] = std::move(conversation);
      std::string event = "data: " + common::write_json(answer_json) + "\n\n";
      answer_json = nullptr;
      // The answer kept is in the event now: the event's pieces take room as they are queued
      // (the search answer in it was counted as it was built).
      channel->made(0);
      if (!channel->push(std::move(event))) return;
    }
    channel->close();
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    return internal("Conversation stream task failed");
  }
  std::optional<std::string> error;
  try {
    error = start_signal.get();
  } catch (const std::exception&) {
    return internal("Conversation stream task failed");
  }
  if (error) return bad_request(std::move(*error));
  Response r(200);
  r.headers.set("content-type", "text/event-stream");
  r.headers.set("cache-control", "no-cache");
  r.stream = std::move(reader);
  return r;
}

}  // namespace

bool search_calls_provider(const search::SearchParams& params) {
  if (params.conversation.value_or(false) || params.nl_query.value_or(false)) return true;
  // A vector query calls a model only to embed the query text into its own empty vector.
  return params.vector_query && search::vector_query_wants_embedding(*params.vector_query);
}

bool search_query_calls_provider(std::string_view query) {
  // Most searches name none of the three parameters, which a scan of the names settles without
  // decoding anything; a name with an escape is decoded to be sure.
  bool may = false;
  for (std::string_view rest = query; !rest.empty() && !may;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const std::string_view name = piece.substr(0, piece.find('='));
    may = name == "conversation" || name == "nl_query" || name == "vector_query" ||
          name.find_first_of("%+") != std::string_view::npos;
  }
  if (!may) return false;
  auto params = search::search_params_from_query(query);
  return params && search_calls_provider(*params);
}

std::optional<Response> run_llm_request_steps(CollectionsState& state, const auth::ResolvedKey* key,
                                              const search::SearchParams& params,
                                              const services::SearchTarget& target,
                                              search::SearchRequest& request, LlmSearch& llm) {
  llm.conversation = params.conversation.value_or(false);
  llm.stream = llm.conversation && params.conversation_stream.value_or(false);
  llm.asked_question = request.q;
  const bool nl = params.nl_query.value_or(false);
  if ((llm.conversation || nl) && !state.llm) return internal("language models are not set up");
  if (llm.conversation) {
    if (auto refused = conversation_first_half(state, key, params, request, llm)) return refused;
  }
  if (nl) {
    if (auto refused = nl_query(state, key, params, target, request, llm)) return refused;
  }
  return std::nullopt;
}

std::optional<Response> answer_conversation(CollectionsState& state, const schema::Schema& schema,
                                            search::SearchResponse& response,
                                            const search::SearchRequest& request, LlmSearch& llm,
                                            search::AnswerBudget& budget) {
  if (!llm.conversation || !llm.model) return std::nullopt;
  std::string conversation_id =
      llm.conversation_id ? *llm.conversation_id : std::move(llm.new_conversation_id);
  auto messages =
      llm::build_rag_prompt(vector_fields(schema), hit_documents(response), *llm.model, request.q);
  if (llm.stream) {
    return stream_answer(state, std::move(response), std::move(messages), *llm.model,
                         std::move(conversation_id), llm.asked_question, request.q, budget,
                         std::move(llm.stream_hold));
  }
  auto reply = guarded(
      [&] { return llm::chat_completion(conversation_call(*llm.model, std::move(messages))); });
  if (!reply) return internal(fmt::format("Conversation task failed: {}", reply.error()));
  if (!*reply) return bad_request(reply->error().message);
  response.conversation =
      record_turn(state, *llm.model, conversation_id, llm.asked_question, **reply, request.q);
  return std::nullopt;
}

}  // namespace halvex::server
