// The /stopwords endpoints.
#include "server/routes/stopwords.hpp"

#include <fmt/format.h>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "persistence/stopword_file.hpp"
#include "search/stopword_registry.hpp"
#include "server/api_error.hpp"
#include "server/extract.hpp"

namespace halvex::server {
namespace {

Response set_not_found(std::string_view id) {
  return ApiError(ApiError::NotFound, fmt::format("Stopword set `{}` not found.", id))
      .into_response();
}

Status persist(const AdminState& state, const std::vector<search::StopwordSet>& next) {
  if (!state.data_dir) return {};
  return persistence::save_stopwords(*state.data_dir, next);
}

std::string set_json(const search::StopwordSet& set) {
  common::JsonWriter w;
  search::write_stopword_set(w, set);
  return w.take();
}

}  // namespace

Response list_stopwords_handler(AdminState& state, const Request&) {
  const auto all = state.stopwords->list();
  common::JsonWriter w(common::JsonStyle::Compact, 64 + 128 * all.size());
  w.begin_object();
  w.key("stopwords");
  w.begin_array();
  for (const search::StopwordSet& s : all) search::write_stopword_set_listed(w, s);
  w.end_array();
  w.end_object();
  return Response::json(w.take());
}

Response upsert_stopwords_handler(AdminState& state, const Request& request) {
  auto id = path_param(request, "id");
  if (!id) return id.error();
  if (auto refusal = check_json_content_type(request)) return *refusal;
  search::StopwordSet set;
  auto st = common::read_json_text(request.body, common::kRequestText, [&](common::JsonCursor& c) {
    return search::read_stopword_set(c, set, search::StopwordIdRule::Optional);
  });
  if (!st) return json_body_refusal(st.error());
  set.id = *id;
  std::string body = set_json(set);
  if (auto saved = state.stopwords->upsert(std::move(set),
                                           [&](const auto& next) { return persist(state, next); });
      !saved) {
    return ApiError(ApiError::Internal, saved.error().message).into_response();
  }
  state.settings_changed();
  return Response::json(std::move(body));
}

Response get_stopwords_handler(AdminState& state, const Request& request) {
  auto id = path_param(request, "id");
  if (!id) return id.error();
  auto set = state.stopwords->get(*id);
  if (!set) return set_not_found(*id);
  return Response::json(set_json(*set));
}

Response delete_stopwords_handler(AdminState& state, const Request& request) {
  auto id = path_param(request, "id");
  if (!id) return id.error();
  auto removed =
      state.stopwords->remove(*id, [&](const auto& next) { return persist(state, next); });
  if (!removed) return ApiError(ApiError::Internal, removed.error().message).into_response();
  if (!*removed) return set_not_found(*id);
  state.settings_changed();
  common::JsonWriter w;
  w.begin_object();
  w.member_string("id", *id);
  w.end_object();
  return Response::json(w.take());
}

void install_stopword_routes(Router& router, std::shared_ptr<AdminState> state) {
  using Fn = Response (*)(AdminState&, const Request&);
  auto bind = [&](Fn fn) -> Handler {
    return [state, fn](AppState&, Request& request) { return fn(*state, request); };
  };
  router.set_handler("GET", "/stopwords", bind(list_stopwords_handler));
  router.set_handler("PUT", "/stopwords/{id}", bind(upsert_stopwords_handler));
  router.set_handler("GET", "/stopwords/{id}", bind(get_stopwords_handler));
  router.set_handler("DELETE", "/stopwords/{id}", bind(delete_stopwords_handler));
}

}  // namespace halvex::server
