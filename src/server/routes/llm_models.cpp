// The model endpoints: records read from the body, keys masked in every answer, changes
// published only once the model file holds them, and the history collection of a new
// conversation model.
#include "server/routes/llm_models.hpp"

#include <fmt/format.h>

#include <string>

#include "collection/alias_registry.hpp"
#include "collection/collection_registry.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/record_reader.hpp"
#include "llm/llm_state.hpp"
#include "llm/model_files.hpp"
#include "llm/random_id.hpp"
#include "schema/schema_reader.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/collection_access.hpp"
#include "server/extract.hpp"
#include "server/routes/collection_lifecycle.hpp"
#include "server/write_dispatch.hpp"
#include "services/collection_lifecycle.hpp"
#include "services/collections_file.hpp"
#include "services/leftover_files.hpp"

namespace halvex::server {
namespace {

constexpr const char* kTarget = "halvex::server::routes";
// Joined with the model id when the request names no history collection: id "abc" gives
// "ts_conversation_history_abc".
constexpr std::string_view kHistoryPrefix = "ts_conversation_history_";

Response error(ApiError::Kind kind, std::string message) {
  return ApiError(kind, std::move(message)).into_response();
}

std::string id_json(std::string_view id) {
  common::JsonWriter w;
  w.begin_object();
  w.member_string("id", id);
  w.end_object();
  return w.take();
}

// A key sent back in its masked form keeps the stored key.
void keep_masked_key(std::optional<std::string>& sent, const std::optional<std::string>& stored) {
  // Lets a client read a model, edit it and send it back without knowing the real key. The sent
  // text is compared with the mask of the stored key; any other text is taken as a new key, and an
  // absent key stays absent. With no stored key there is nothing to compare, so the sent text
  // stands.
  if (sent && stored && *sent == llm::mask_api_key(*stored)) sent = stored;
}

// Shared by both model families: `read` fills a default-constructed model from the cursor. A wrong
// content type or a body that does not parse comes back as a finished response, and a half-filled
// model is never returned.
template <class Model, class Read>
std::expected<Model, Response> read_body(const Request& request, Read read) {
  if (auto refusal = check_json_content_type(request)) return std::unexpected(*refusal);
  Model model;
  auto st = common::read_json_text(request.body, common::kRequestText,
                                   [&](common::JsonCursor& c) { return read(c, model); });
  if (!st) return std::unexpected(json_body_refusal(st.error()));
  return model;
}

// ---- NL search models

Response nl_model_json(const llm::NlSearchModel& m) {
  common::JsonWriter w;
  llm::write_nl_search_model(w, m, llm::KeyForm::Masked);
  return Response::json(w.take());
}

Response nl_not_found(std::string_view id) {
  return error(ApiError::NotFound, fmt::format("NL search model `{}` not found.", id));
}

// Given to the store as the save step, with the whole next list rather than the one changed model.
// Without a data directory it reports success, so models then live in memory only.
Status persist_nl(CollectionsState& s, const std::vector<llm::NlSearchModel>& next) {
  if (!s.data_dir) return {};
  return llm::save_nl_search_models(*s.data_dir, next);
}

// A missing limit and a limit of 0 are refused alike; 1 is the smallest accepted.
std::optional<Response> refuse_max_bytes(const llm::NlSearchModel& m) {
  if (m.max_bytes && *m.max_bytes > 0) return std::nullopt;
  return error(ApiError::BadRequest,
               "Property `max_bytes` is not provided or not a positive integer.");
}

Response store_nl(CollectionsState& s, llm::NlSearchModel model) {
  // The answer is written first because the model is moved into the store on the next statement.
  // If the save fails, this answer is dropped and the error is sent instead.
  Response answer = nl_model_json(model);
  if (auto st = s.llm->nl_search_models.upsert(
          std::move(model), [&](const auto& next) { return persist_nl(s, next); });
      !st) {
    return error(ApiError::Internal, st.error().message);
  }
  return answer;
}

Response create_nl_search_model_handler(CollectionsState& s, Request& request) {
  auto model = read_body<llm::NlSearchModel>(request, llm::read_nl_search_model);
  if (!model) return std::move(model.error());
  if (auto refused = refuse_max_bytes(*model)) return std::move(*refused);
  // The id is settled before storing, so the answer tells the client which id was drawn for it. An
  // id given in the body is kept.
  if (model->id.empty()) model->id = llm::random_id();
  return store_nl(s, std::move(*model));
}

Response list_nl_search_models_handler(CollectionsState& s, Request&) {
  const auto all = s.llm->nl_search_models.list();
  common::JsonWriter w(common::JsonStyle::Compact, 64 + 256 * all.size());
  w.begin_array();
  // The list uses the sorted writer, the single-model answers the other one, so the two forms are
  // not interchangeable.
  for (const auto& m : all) llm::write_nl_search_model_sorted(w, m);
  w.end_array();
  return Response::json(w.take());
}

Response get_nl_search_model_handler(CollectionsState& s, Request& request) {
  auto id = path_param(request, "id");
  if (!id) return id.error();
  auto model = s.llm->nl_search_models.get(*id);
  if (!model) return nl_not_found(*id);
  return nl_model_json(*model);
}

Response upsert_nl_search_model_handler(CollectionsState& s, Request& request) {
  auto id = path_param(request, "id");
  if (!id) return id.error();
  auto model = read_body<llm::NlSearchModel>(request, llm::read_nl_search_model);
  if (!model) return std::move(model.error());
  auto stored = s.llm->nl_search_models.get(*id);
  // PUT changes an existing model and does not create one. The body is read before this lookup, so
  // a malformed body is refused even when the id is unknown.
  if (!stored) return nl_not_found(*id);
  if (auto refused = refuse_max_bytes(*model)) return std::move(*refused);
  // The path decides which model is changed; an id in the body is overwritten.
  model->id = *id;
  // Must run before the store call, or the masked text would be saved as the key itself.
  keep_masked_key(model->api_key, stored->api_key);
  return store_nl(s, std::move(*model));
}

Response delete_nl_search_model_handler(CollectionsState& s, Request& request) {
  auto id = path_param(request, "id");
  if (!id) return id.error();
  auto removed =
      s.llm->nl_search_models.remove(*id, [&](const auto& next) { return persist_nl(s, next); });
  // An error means the removal failed and answers 500; false means that no model had this id and
  // answers 404.
  if (!removed) return error(ApiError::Internal, removed.error().message);
  if (!*removed) return nl_not_found(*id);
  return Response::json(id_json(*id));
}

// ---- Conversation models

Response conversation_model_json(const llm::ConversationModel& m) {
  common::JsonWriter w;
  llm::write_conversation_model(w, m, llm::KeyForm::Masked);
  return Response::json(w.take());
}

Response conversation_not_found(std::string_view id) {
  return error(ApiError::NotFound, fmt::format("Conversation model `{}` not found.", id));
}

// The conversation counterpart of persist_nl: it saves the full next list, and does nothing but
// succeed when there is no data directory.
Status persist_conversation(CollectionsState& s, const std::vector<llm::ConversationModel>& next) {
  if (!s.data_dir) return {};
  return llm::save_conversation_models(*s.data_dir, next);
}

Response store_conversation(CollectionsState& s, llm::ConversationModel model) {
  // Built before the move, as in store_nl. On creation the history collection is already filled in
  // by now, so the client sees the name that was chosen.
  Response answer = conversation_model_json(model);
  if (auto st = s.llm->conversation_models.upsert(
          std::move(model), [&](const auto& next) { return persist_conversation(s, next); });
      !st) {
    return error(ApiError::Internal, st.error().message);
  }
  return answer;
}

// Gives the kind and the quoted text as one string for the history collection's error messages.
// The printed names differ from the enumerators in places: LimitReached prints as LimitExceeded
// and Invalid as InvalidSchema.
std::string creation_error_debug(const collection::CollectionError& e) {
  using Kind = collection::CollectionError::Kind;
  // Also the result for a kind that matches no case below.
  std::string_view variant = "InvalidSchema";
  switch (e.kind) {
    case Kind::AlreadyExists:
      variant = "AlreadyExists";
      break;
    case Kind::NotFound:
      variant = "NotFound";
      break;
    case Kind::Invalid:
      variant = "InvalidSchema";
      break;
    case Kind::LimitReached:
      variant = "LimitExceeded";
      break;
    case Kind::Unavailable:
      variant = "Unavailable";
      break;
  }
  return fmt::format("{}({})", variant, log::debug_quoted(e.text));
}

// Writes the history collection's schema as JSON text, which ensure_history_collection then passes
// through the schema reader. The field names and types here must agree with the code that writes
// and loads conversation turns.
std::string history_schema_text(std::string_view name) {
  common::JsonWriter w;
  w.begin_object();
  w.member_string("name", name);
  w.member_string("index_mode", "realtime");
  w.key("fields");
  w.begin_array();
  // A flag is written only when it departs from the plain case: `index` when false, the others
  // when true. The timestamp call therefore gives {"name":"timestamp","type":"int64","sort":true}.
  const auto field = [&](std::string_view n, std::string_view type, bool index, bool optional,
                         bool sort, bool facet = false) {
    w.begin_object();
    w.member_string("name", n);
    w.member_string("type", type);
    if (facet) w.member_bool("facet", true);
    if (!index) w.member_bool("index", false);
    if (optional) w.member_bool("optional", true);
    if (sort) w.member_bool("sort", true);
    w.end_object();
  };
  // Faceted: each segment keeps the exact value index a history load looks conversations up in.
  field("conversation_id", "string", true, false, false, true);
  // The model id, role and message are declared without an index; of the five fields, only the
  // conversation id and the timestamp have one. The model id is also the one field a document may
  // leave out.
  field("model_id", "string", false, true, false);
  field("role", "string", false, false, false);
  field("message", "string", false, false, false);
  field("timestamp", "int64", true, false, true);
  w.end_array();
  w.end_object();
  return w.take();
}

// Creates the model's history collection unless one of that name exists. A name held by an
// alias is refused: collections never shadow aliases.
std::optional<Response> ensure_history_collection(CollectionsState& s, AppState& app,
                                                  const std::string& name) {
  // Held to the end of the function, so the name checks, the file clearing, the creation, the save
  // and a possible undo form one step for others who take this lock. Released earlier, another
  // creation could claim the name after it was found free.
  std::lock_guard build_lock(app.collection_build_lock);
  // An existing collection is used as it stands; its fields are not compared with the history
  // schema.
  if (s.registry->get(name)) return std::nullopt;
  // The alias registry may be absent, in which case no alias can hold the name.
  if (s.aliases && s.aliases->get(name)) {
    return error(ApiError::Conflict,
                 fmt::format("An alias with name `{}` already exists \u2014 collection names "
                             "cannot shadow alias names.",
                             name));
  }
  // A suspended collection was not found by the registry lookup above, yet its name is taken. This
  // has to be settled before the file clearing below, which works on files by that same name.
  if (is_suspended_collection(s, name)) {
    return error(
        ApiError::Internal,
        fmt::format("history collection create failed: {}",
                    creation_error_debug(collection::CollectionError::already_exists(name))));
  }
  auto schema = schema::read_schema_text(history_schema_text(name));
  if (!schema) {
    return error(ApiError::Internal,
                 fmt::format("history collection schema: {}", schema.error().message));
  }
  // Comes after every check of the name and of the schema, so a refused request clears no files,
  // and before the creation, so the new collection does not start on leftovers.
  if (auto cleared = services::clear_files_for_creation(s, name); !cleared) {
    return error(ApiError::Internal, cleared.error().message);
  }
  auto created = s.registry->create_collection(std::move(*schema));
  if (!created) {
    return error(ApiError::Internal, fmt::format("history collection create failed: {}",
                                                 creation_error_debug(created.error())));
  }
  // The saved list is written only after the creation, since it has to include the new collection.
  if (auto saved = services::save_collections(s); !saved) {
    // The rewrite logged its failure. A collection the list does not hold is not kept live:
    // a retry would otherwise find it and store a model whose history a restart loses.
    services::undo_unsaved_creation(s, name);
    return error(ApiError::Internal, saved.error().message);
  }
  // Empty means the collection is live and in the saved list, or was already there.
  return std::nullopt;
}

Response create_conversation_model_handler(CollectionsState& s, AppState& app, Request& request) {
  // Steps here depend on each other: the id gives the default history name, that name is what the
  // key is checked against, and only then is a collection created and the model stored.
  auto model = read_body<llm::ConversationModel>(request, llm::read_conversation_model);
  if (!model) return std::move(model.error());
  if (model->id.empty()) model->id = llm::random_id();
  // The history collection is one the request touches, and is created only within the key's
  // collections.
  const std::string history =
      model->history_collection.value_or(std::string(kHistoryPrefix) + model->id);
  // Covers both a name from the body and the derived default, so leaving the name out does not get
  // around the key's limits.
  if (auto allowed = authorize_request_collections(s, request, std::span(&history, 1)); !allowed) {
    return std::move(allowed.error());
  }
  // Only the default collection is created here. One named in the request is checked against the
  // key's rights and recorded, but not created or looked up.
  if (!model->history_collection) {
    if (auto refused = ensure_history_collection(s, app, history)) return std::move(*refused);
    // The derived name is stored in the model, so later reads find it there and need not derive it
    // again.
    model->history_collection = history;
  }
  // Stored last: if the default collection could not be made, no model pointing to it is left
  // behind.
  return store_conversation(s, std::move(*model));
}

Response list_conversation_models_handler(CollectionsState& s, Request&) {
  const auto all = s.llm->conversation_models.list();
  common::JsonWriter w(common::JsonStyle::Compact, 64 + 256 * all.size());
  w.begin_array();
  // As in the other list, the sorted writer is used here and not the one for single models.
  for (const auto& m : all) llm::write_conversation_model_sorted(w, m);
  w.end_array();
  return Response::json(w.take());
}

Response get_conversation_model_handler(CollectionsState& s, Request& request) {
  auto id = path_param(request, "id");
  if (!id) return id.error();
  auto model = s.llm->conversation_models.get(*id);
  if (!model) return conversation_not_found(*id);
  return conversation_model_json(*model);
}

Response upsert_conversation_model_handler(CollectionsState& s, Request& request) {
  auto id = path_param(request, "id");
  if (!id) return id.error();
  auto model = read_body<llm::ConversationModel>(request, llm::read_conversation_model);
  if (!model) return std::move(model.error());
  auto stored = s.llm->conversation_models.get(*id);
  // As with the other family, PUT needs an existing model and answers 404 otherwise.
  if (!stored) return conversation_not_found(*id);
  model->id = *id;
  // Changing the history collection could point the model at another collection's data, so a named
  // one is checked against the key's rights before anything is stored. PUT creates no collection.
  if (const auto& history = model->history_collection) {
    if (auto allowed = authorize_request_collections(s, request, std::span(&*history, 1));
        !allowed) {
      return std::move(allowed.error());
    }
  }
  // Restores the real key when the client sent back its mask; after the store call it would be too
  // late.
  keep_masked_key(model->api_key, stored->api_key);
  return store_conversation(s, std::move(*model));
}

Response delete_conversation_model_handler(CollectionsState& s, Request& request) {
  auto id = path_param(request, "id");
  if (!id) return id.error();
  // Only the model record is removed here. Its history collection and the turns in it are left
  // alone by this handler.
  auto removed = s.llm->conversation_models.remove(
      *id, [&](const auto& next) { return persist_conversation(s, next); });
  if (!removed) return error(ApiError::Internal, removed.error().message);
  if (!*removed) return conversation_not_found(*id);
  return Response::json(id_json(*id));
}

}  // namespace

void install_llm_model_routes(Router& router, std::shared_ptr<CollectionsState> state) {
  using Fn = Response (*)(CollectionsState&, Request&);
  // Each handler copies the shared pointer, which keeps the state alive while the routes exist.
  // The handlers use `s.llm` without testing it, so it must be set before the first request
  // arrives.
  auto bind = [&](Fn fn) -> Handler {
    return [state, fn](AppState&, Request& request) { return fn(*state, request); };
  };
  router.set_handler("POST", "/nl_search_models", bind(create_nl_search_model_handler));
  router.set_handler("GET", "/nl_search_models", bind(list_nl_search_models_handler));
  router.set_handler("GET", "/nl_search_models/{id}", bind(get_nl_search_model_handler));
  router.set_handler("PUT", "/nl_search_models/{id}", bind(upsert_nl_search_model_handler));
  router.set_handler("DELETE", "/nl_search_models/{id}", bind(delete_nl_search_model_handler));
  // Registered apart from the others because it may create a collection: it needs the AppState for
  // the build lock, which the bound signature does not pass on, and it runs through
  // answer_as_server_change.
  router.set_handler("POST", "/conversations/models", [state](AppState& app, Request& request) {
    return answer_as_server_change(*state, request, [state, &app](Request& r) {
      return create_conversation_model_handler(*state, app, r);
    });
  });
  router.set_handler("GET", "/conversations/models", bind(list_conversation_models_handler));
  router.set_handler("GET", "/conversations/models/{id}", bind(get_conversation_model_handler));
  router.set_handler("PUT", "/conversations/models/{id}", bind(upsert_conversation_model_handler));
  router.set_handler("DELETE", "/conversations/models/{id}",
                     bind(delete_conversation_model_handler));
}

}  // namespace halvex::server
