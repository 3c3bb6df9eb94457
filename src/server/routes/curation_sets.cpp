// The /curation_sets endpoints.
#include "server/routes/curation_sets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <span>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "persistence/curation_file.hpp"
#include "search/curation_json.hpp"
#include "search/curation_registry.hpp"
#include "server/api_error.hpp"
#include "server/extract.hpp"
#include "services/collections_state.hpp"
#include "services/curation_checks.hpp"

namespace halvex::server {
namespace {

// Serves curation sets and their items out of the registry held by the admin state. Reads look a
// set up and write it as JSON. A change checks the path and body first, then asks the registry to
// apply it, passing a callback that saves the next list of sets. Only when the registry reports a
// change made does the handler signal the settings change and answer. The two PUT handlers also
// test item filters against the collections that list the set.
Response set_not_found(std::string_view name) {
  return ApiError(ApiError::NotFound, fmt::format("Curation set `{}` not found.", name))
      .into_response();
}

Response item_not_found(std::string_view id, std::string_view name) {
  return ApiError(ApiError::NotFound,
                  fmt::format("Curation item `{}` not found in set `{}`.", id, name))
      .into_response();
}

Response persist_failed(const Error& error) {
  return ApiError(ApiError::Internal, error.message).into_response();
}

// Passed to the registry's changing calls, which hand it the list of sets as it would be after the
// change. Without a data directory it reports success and writes nothing, so the sets then live in
// memory alone.
Status persist(const AdminState& state, std::span<const search::CurationSet* const> next) {
  if (!state.data_dir) return {};
  return persistence::save_curation_sets(*state.data_dir, next);
}

std::string one_member(std::string_view key, std::string_view value) {
  common::JsonWriter w;
  w.begin_object();
  w.member_string(key, value);
  w.end_object();
  return w.take();
}

struct ItemPath {
  std::string name;
  std::string id;
};

// Reads the name before the id, so a bad name is the one reported when both are bad.
std::expected<ItemPath, Response> item_path(const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return std::unexpected(name.error());
  auto id = path_param(request, "id");
  if (!id) return std::unexpected(id.error());
  return ItemPath{std::move(*name), std::move(*id)};
}

// The first item filter that a search of a collection listing the set (a suspended one too)
// would refuse, with the parser's message: the set is the operator's. Null `collections`: none
// listed.
std::optional<Response> refuse_unparsable_filters(CollectionsState* collections,
                                                  std::string_view set_name,
                                                  std::span<const search::CurationItem> items) {
  if (collections == nullptr) return std::nullopt;
  // Whether a filter is accepted depends on the schema, so the same items are tried against each
  // collection that lists the set. A set that no collection lists passes here with whatever
  // filters it has.
  for (const auto& schema : services::schemas_listing_set(*collections, set_name)) {
    if (auto refused =
            services::first_refused_rule_filter(*collections, schema->name, schema, items)) {
      // Stops at the first refusal, so the caller learns of one bad filter at a time.
      return ApiError(ApiError::BadRequest, refused->error.message).into_response();
    }
  }
  return std::nullopt;
}

}  // namespace

Response list_curation_sets_handler(AdminState& state, const Request&) {
  const std::vector<search::CurationSet> all = state.curation_sets->list_sorted();
  boost::json::array out;
  out.reserve(all.size());
  for (const search::CurationSet& s : all) out.emplace_back(search::curation_set_json_value(s));
  return Response::json(common::write_json(out));
}

Response upsert_curation_set_handler(AdminState& state, const Request& request,
                                     CollectionsState* collections) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  if (auto refusal = check_json_content_type(request)) return *refusal;
  // Filled by the reader below and not shared with anything until the registry takes it, so each
  // refusal before that point leaves the stored sets untouched.
  search::CurationSet set;
  auto st = common::read_json_text(request.body, common::kRequestText, [&](common::JsonCursor& c) {
    return search::read_curation_set(c, set);
  });
  if (!st) return json_body_refusal(st.error());
  // Needed only for a whole set, where ids come from the body; the PUT of a single item takes its
  // id from the path.
  if (std::ranges::any_of(set.items, [](const search::CurationItem& i) { return i.id.empty(); })) {
    return ApiError(ApiError::BadRequest, "Every curation item must have an `id`.").into_response();
  }
  // Uses the path name, because `set.name` still holds whatever the body gave at this point.
  if (auto refusal = refuse_unparsable_filters(collections, *name, set.items)) return *refusal;
  // The path decides the name: a body that names another set is still stored, and echoed, under
  // the path name. This must come before the set is written and handed over.
  set.name = *name;
  // The answer is written now because the set is moved into the registry next. It is sent only if
  // the save succeeds.
  common::JsonWriter w(common::JsonStyle::Compact, 256 + 128 * set.items.size());
  search::write_curation_set(w, set);
  if (auto saved = state.curation_sets->upsert_set(std::move(set),
                                                   [&](auto next) { return persist(state, next); });
      !saved) {
    return persist_failed(saved.error());
  }
  // Comes after the failure check, so a change that could not be saved does not signal one.
  state.settings_changed();
  return Response::json(w.take());
}

Response get_curation_set_handler(AdminState& state, const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  const search::CurationSetPtr set = state.curation_sets->find(*name);
  if (!set) return set_not_found(*name);
  common::JsonWriter w(common::JsonStyle::Compact, 256 + 128 * set->set().items.size());
  search::write_curation_set(w, set->set());
  return Response::json(w.take());
}

Response delete_curation_set_handler(AdminState& state, const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  auto removed =
      state.curation_sets->delete_set(*name, [&](auto next) { return persist(state, next); });
  // Two levels of result: the outer one fails when the save does, which is a 500, and the inner
  // flag is false when there was no such set, which is a 404. Testing the inner one first would
  // read a value that is not there.
  if (!removed) return persist_failed(removed.error());
  if (!*removed) return set_not_found(*name);
  // Reached only when a set was really removed; deleting an unknown name signals no settings
  // change.
  state.settings_changed();
  return Response::json(one_member("name", *name));
}

Response list_curation_items_handler(AdminState& state, const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  const search::CurationSetPtr set = state.curation_sets->find(*name);
  if (!set) return set_not_found(*name);
  return Response::json(common::write_json(search::curation_items_json_value(set->set().items)));
}

Response get_curation_item_handler(AdminState& state, const Request& request) {
  auto path = item_path(request);
  if (!path) return path.error();
  const search::CurationSetPtr set = state.curation_sets->find(path->name);
  if (!set) return item_not_found(path->id, path->name);
  const auto& items = set->set().items;
  // A linear search by exact id, since a set keeps its items in a plain sequence.
  auto it = std::ranges::find(items, path->id, &search::CurationItem::id);
  if (it == items.end()) return item_not_found(path->id, path->name);
  common::JsonWriter w;
  search::write_curation_item(w, *it);
  return Response::json(w.take());
}

Response upsert_curation_item_handler(AdminState& state, const Request& request,
                                      CollectionsState* collections) {
  auto path = item_path(request);
  if (!path) return path.error();
  if (auto refusal = check_json_content_type(request)) return *refusal;
  search::CurationItem item;
  auto st = common::read_json_text(request.body, common::kRequestText, [&](common::JsonCursor& c) {
    return search::read_curation_item(c, item);
  });
  if (!st) return json_body_refusal(st.error());
  // The path id replaces any id in the body, so the body may leave it out. Set before the filter
  // check and the write below, so that both see the item as it will be stored.
  item.id = path->id;
  // Wraps the one item in a span to share the check of the whole-set PUT. It runs before the
  // registry looks the set up, so a refused filter answers 400 even if the set does not exist.
  if (auto refusal = refuse_unparsable_filters(collections, path->name, std::span(&item, 1))) {
    return *refusal;
  }
  // Written before the item is moved away, as in the set's PUT.
  common::JsonWriter w;
  search::write_curation_item(w, item);
  auto stored = state.curation_sets->upsert_item(path->name, std::move(item),
                                                 [&](auto next) { return persist(state, next); });
  // A failed save is a 500, and only then may the inner result be read; there, an empty one means
  // that the set is missing, so the item was not stored.
  if (!stored) return persist_failed(stored.error());
  if (!*stored) return set_not_found(path->name);
  state.settings_changed();
  return Response::json(w.take());
}

Response delete_curation_item_handler(AdminState& state, const Request& request) {
  auto path = item_path(request);
  if (!path) return path.error();
  auto removed = state.curation_sets->delete_item(path->name, path->id,
                                                  [&](auto next) { return persist(state, next); });
  if (!removed) return persist_failed(removed.error());
  // One answer covers both a missing set and a missing id, since the inner result does not tell
  // them apart.
  if (!*removed) return item_not_found(path->id, path->name);
  state.settings_changed();
  return Response::json(one_member("id", path->id));
}

void install_curation_set_routes(Router& router, std::shared_ptr<AdminState> state,
                                 std::shared_ptr<CollectionsState> collections) {
  using Fn = Response (*)(AdminState&, const Request&);
  auto bind = [&](Fn fn) -> Handler {
    // Each handler copies the shared pointer, so the state lives as long as the routes do.
    return [state, fn](AppState&, Request& request) { return fn(*state, request); };
  };
  using StoreFn = Response (*)(AdminState&, const Request&, CollectionsState*);
  // The variant for handlers that check filters. `collections` may be null; `get()` then passes a
  // null pointer on, and the filter check is skipped.
  auto bind_store = [&](StoreFn fn) -> Handler {
    return [state, collections, fn](AppState&, Request& request) {
      return fn(*state, request, collections.get());
    };
  };
  router.set_handler("GET", "/curation_sets", bind(list_curation_sets_handler));
  // Of the changing routes, only the two PUTs bring in new filters, so only they are bound with
  // the collections.
  router.set_handler("PUT", "/curation_sets/{name}", bind_store(upsert_curation_set_handler));
  router.set_handler("GET", "/curation_sets/{name}", bind(get_curation_set_handler));
  router.set_handler("DELETE", "/curation_sets/{name}", bind(delete_curation_set_handler));
  router.set_handler("GET", "/curation_sets/{name}/items", bind(list_curation_items_handler));
  router.set_handler("PUT", "/curation_sets/{name}/items/{id}",
                     bind_store(upsert_curation_item_handler));
  router.set_handler("GET", "/curation_sets/{name}/items/{id}", bind(get_curation_item_handler));
  router.set_handler("DELETE", "/curation_sets/{name}/items/{id}",
                     bind(delete_curation_item_handler));
}

}  // namespace halvex::server
