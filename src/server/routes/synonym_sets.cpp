// The /synonym_sets endpoints.
#include "server/routes/synonym_sets.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "persistence/synonym_file.hpp"
#include "server/api_error.hpp"
#include "server/extract.hpp"
#include "synonyms/synonym_json.hpp"
#include "synonyms/synonym_registry.hpp"

namespace halvex::server {
namespace {

// Answers the reads and edits of synonym sets kept by the registry in AdminState. A read fetches
// from the registry and writes JSON. An edit takes its path names, and for a PUT also its body,
// before it reaches the registry, then passes the registry a callback that saves the next full
// list of sets. Only when the registry reports success does the handler call settings_changed and
// answer 200. The install function at the end ties each handler to the shared state.
Response set_not_found(std::string_view name) {
  return ApiError(ApiError::NotFound, fmt::format("Synonym set `{}` not found.", name))
      .into_response();
}

Response item_not_found(std::string_view id, std::string_view name) {
  return ApiError(ApiError::NotFound,
                  fmt::format("Synonym item `{}` not found in set `{}`.", id, name))
      .into_response();
}

Response persist_failed(const Error& error) {
  return ApiError(ApiError::Internal, error.message).into_response();
}

// Runs as the callback of each registry edit and gets the whole list, not just the changed set.
// Without a data directory it reports success, so the edit goes ahead with nothing written to
// disk.
Status persist(const AdminState& state, const std::vector<synonyms::SynonymSet>& next) {
  if (!state.data_dir) return {};
  return persistence::save_synonym_sets(*state.data_dir, next);
}

std::string one_member(std::string_view key, std::string_view value) {
  common::JsonWriter w;
  w.begin_object();
  w.member_string(key, value);
  w.end_object();
  return w.take();
}

// The set and item of the path: {name}, and {id} when the route has one.
struct ItemPath {
  std::string name;
  std::string id;
};

// Both parts are required: a route lacking {id} gets path_param's error here, so set-level
// handlers read {name} themselves. The error is already a finished Response, which callers return
// as it is.
std::expected<ItemPath, Response> item_path(const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return std::unexpected(name.error());
  auto id = path_param(request, "id");
  if (!id) return std::unexpected(id.error());
  return ItemPath{std::move(*name), std::move(*id)};
}

}  // namespace

Response list_synonym_sets_handler(AdminState& state, const Request&) {
  const auto all = state.synonyms->list_sets();
  // The size argument grows with the number of sets: three sets give 64 + 256 * 3 = 832.
  common::JsonWriter w(common::JsonStyle::Compact, 64 + 256 * all.size());
  w.begin_object();
  w.key("synonym_sets");
  w.begin_array();
  for (const synonyms::SynonymSet& s : all) synonyms::write_synonym_set_listed(w, s);
  w.end_array();
  w.end_object();
  return Response::json(w.take());
}

Response get_synonym_set_handler(AdminState& state, const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  auto set = state.synonyms->get_set(*name);
  if (!set) return set_not_found(*name);
  common::JsonWriter w;
  synonyms::write_synonym_set(w, *set);
  return Response::json(w.take());
}

Response upsert_synonym_set_handler(AdminState& state, const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  // Checked before parsing, so a body with a refused content type is never read as JSON.
  if (auto refusal = check_json_content_type(request)) return *refusal;
  synonyms::SynonymSet set;
  auto st = common::read_json_text(request.body, common::kRequestText, [&](common::JsonCursor& c) {
    return synonyms::read_synonym_set(c, set);
  });
  if (!st) return json_body_refusal(st.error());
  // The path decides the name, whatever the body said: a PUT to /synonym_sets/a whose body names
  // "b" stores and answers "a".
  set.name = *name;
  // The answer is written before the save because the set is moved into the registry below and
  // can't be read afterwards.
  common::JsonWriter w;
  synonyms::write_synonym_set(w, set);
  if (auto saved = state.synonyms->upsert_set(
          std::move(set), [&](const auto& next) { return persist(state, next); });
      !saved) {
    return persist_failed(saved.error());
  }
  // Reached only after a successful upsert; a failed save has already returned above.
  state.settings_changed();
  return Response::json(w.take());
}

Response delete_synonym_set_handler(AdminState& state, const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  auto removed =
      state.synonyms->delete_set(*name, [&](const auto& next) { return persist(state, next); });
  // Two results are nested here: the outer one tells whether the save worked, the inner bool
  // whether the set existed. The outer must be tested first, since an error holds no bool to read.
  if (!removed) return persist_failed(removed.error());
  if (!*removed) return set_not_found(*name);
  state.settings_changed();
  return Response::json(one_member("name", *name));
}

Response list_synonym_items_handler(AdminState& state, const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  auto set = state.synonyms->get_set(*name);
  if (!set) return set_not_found(*name);
  common::JsonWriter w;
  w.begin_array();
  for (const synonyms::SynonymItem& item : set->items) synonyms::write_synonym_item(w, item);
  w.end_array();
  return Response::json(w.take());
}

Response get_synonym_item_handler(AdminState& state, const Request& request) {
  auto path = item_path(request);
  if (!path) return path.error();
  auto set = state.synonyms->get_set(path->name);
  if (!set) return item_not_found(path->id, path->name);
  // Compares ids in stored order and stops at the first match, so a later item with the same id is
  // not reached.
  auto it = std::ranges::find(set->items, path->id, &synonyms::SynonymItem::id);
  if (it == set->items.end()) return item_not_found(path->id, path->name);
  common::JsonWriter w;
  synonyms::write_synonym_item(w, *it);
  return Response::json(w.take());
}

Response upsert_synonym_item_handler(AdminState& state, const Request& request) {
  auto path = item_path(request);
  if (!path) return path.error();
  if (auto refusal = check_json_content_type(request)) return *refusal;
  synonyms::SynonymItem item;
  auto st = common::read_json_text(request.body, common::kRequestText, [&](common::JsonCursor& c) {
    // The id may be left out of the body because the path supplies it.
    return synonyms::read_synonym_item(c, item, synonyms::ItemIdRule::Optional);
  });
  if (!st) return json_body_refusal(st.error());
  // Overwrites an id given in the body, so the item stored and the item answered both carry the
  // path's id.
  item.id = path->id;
  common::JsonWriter w;
  // Written before the move into the registry, as for a whole set.
  synonyms::write_synonym_item(w, item);
  auto stored = state.synonyms->upsert_item(path->name, std::move(item),
                                            [&](const auto& next) { return persist(state, next); });
  if (!stored) return persist_failed(stored.error());
  // An inner false means the set is missing, not the item: an unknown id is appended, so only the
  // set can be absent here.
  if (!*stored) return set_not_found(path->name);
  state.settings_changed();
  return Response::json(w.take());
}

Response delete_synonym_item_handler(AdminState& state, const Request& request) {
  auto path = item_path(request);
  if (!path) return path.error();
  auto removed = state.synonyms->delete_item(
      path->name, path->id, [&](const auto& next) { return persist(state, next); });
  // Save failure first, then absence, as for deleting a set; settings_changed is skipped in both
  // cases.
  if (!removed) return persist_failed(removed.error());
  if (!*removed) return item_not_found(path->id, path->name);
  state.settings_changed();
  return Response::json(one_member("id", path->id));
}

void install_synonym_set_routes(Router& router, std::shared_ptr<AdminState> state) {
  using Fn = Response (*)(AdminState&, const Request&);
  // The returned handler outlives this call, so it captures the shared_ptr and the function
  // pointer by value; each route thereby keeps AdminState alive. The AppState argument goes
  // unused, since these handlers need only AdminState.
  auto bind = [&](Fn fn) -> Handler {
    return [state, fn](AppState&, Request& request) { return fn(*state, request); };
  };
  router.set_handler("GET", "/synonym_sets", bind(list_synonym_sets_handler));
  router.set_handler("PUT", "/synonym_sets/{name}", bind(upsert_synonym_set_handler));
  router.set_handler("GET", "/synonym_sets/{name}", bind(get_synonym_set_handler));
  router.set_handler("DELETE", "/synonym_sets/{name}", bind(delete_synonym_set_handler));
  router.set_handler("GET", "/synonym_sets/{name}/items", bind(list_synonym_items_handler));
  router.set_handler("PUT", "/synonym_sets/{name}/items/{id}", bind(upsert_synonym_item_handler));
  router.set_handler("GET", "/synonym_sets/{name}/items/{id}", bind(get_synonym_item_handler));
  router.set_handler("DELETE", "/synonym_sets/{name}/items/{id}",
                     bind(delete_synonym_item_handler));
}

}  // namespace halvex::server
