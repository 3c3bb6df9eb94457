// The /presets endpoints.
#include "server/routes/presets.hpp"

#include <fmt/format.h>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "persistence/preset_file.hpp"
#include "search/preset_registry.hpp"
#include "server/api_error.hpp"
#include "server/collection_access.hpp"
#include "server/extract.hpp"

namespace halvex::server {
namespace {

// Serves the preset routes from the registry held in AdminState. Both GET handlers only read it,
// while PUT and DELETE pass it a callback that saves the proposed list, and a failed save comes
// back as a 500. Only after the registry reports success does a change call settings_changed(), so
// a failed write announces nothing.
Response preset_not_found(std::string_view id) {
  return ApiError(ApiError::NotFound, fmt::format("Preset `{}` not found.", id)).into_response();
}

// Takes the whole proposed list, not the one preset that changed. Without a data_dir nothing is
// written and the change still counts as saved.
Status persist(const AdminState& state, const std::vector<search::Preset>& next) {
  if (!state.data_dir) return {};
  return persistence::save_presets(*state.data_dir, next);
}

std::string id_json(std::string_view id) {
  common::JsonWriter w;
  w.begin_object();
  w.member_string("id", id);
  w.end_object();
  return w.take();
}

}  // namespace

Response list_presets_handler(AdminState& state, const Request&) {
  const auto all = state.presets->list();
  common::JsonWriter w(common::JsonStyle::Compact, 64 + 128 * all.size());
  w.begin_object();
  w.key("presets");
  w.begin_array();
  for (const search::Preset& p : all) search::write_preset(w, p);
  w.end_array();
  w.end_object();
  return Response::json(w.take());
}

Response upsert_preset_handler(AdminState& state, const Request& request) {
  auto id = path_param(request, "id");
  if (!id) return id.error();
  // Checked before parsing, so a body of the wrong content type is never read as JSON.
  if (auto refusal = check_json_content_type(request)) return *refusal;
  search::Preset preset;
  auto st = common::read_json_text(request.body, common::kRequestText, [&](common::JsonCursor& c) {
    // The body may omit its id, since the one in the path replaces it below.
    return search::read_preset(c, preset, search::PresetIdRule::Optional);
  });
  if (!st) return json_body_refusal(st.error());
  // Naming a synonym or stop-word set in a preset, as in a search, needs the right to read it.
  if (auto refused = refuse_unreadable_sets(request, sets_named_by_preset(preset.value))) {
    return std::move(*refused);
  }
  // The path wins: PUT /presets/a with the body id "b" stores and returns "a". This must come
  // before both the serialising and the upsert.
  preset.id = *id;
  // Written out now because the upsert moves the preset away.
  std::string body = search::preset_json(preset);
  if (auto saved = state.presets->upsert(std::move(preset),
                                         [&](const auto& next) { return persist(state, next); });
      !saved) {
    return ApiError(ApiError::Internal, saved.error().message).into_response();
  }
  state.settings_changed();
  return Response::json(std::move(body));
}

Response get_preset_handler(AdminState& state, const Request& request) {
  auto id = path_param(request, "id");
  if (!id) return id.error();
  auto preset = state.presets->get(*id);
  if (!preset) return preset_not_found(*id);
  return Response::json(search::preset_json(*preset));
}

Response delete_preset_handler(AdminState& state, const Request& request) {
  auto id = path_param(request, "id");
  if (!id) return id.error();
  // The result has two layers: an error means the save failed, a false value means no such preset.
  // The error must be tested first, as there is no value to read behind it.
  auto removed = state.presets->remove(*id, [&](const auto& next) { return persist(state, next); });
  if (!removed) return ApiError(ApiError::Internal, removed.error().message).into_response();
  if (!*removed) return preset_not_found(*id);
  // An unknown id has already returned 404, so a DELETE that removed nothing signals no change.
  state.settings_changed();
  return Response::json(id_json(*id));
}

void install_preset_routes(Router& router, std::shared_ptr<AdminState> state) {
  using Fn = Response (*)(AdminState&, const Request&);
  // Each route's handler copies the shared_ptr, which keeps the AdminState alive for as long as
  // the router holds the handler.
  auto bind = [&](Fn fn) -> Handler {
    return [state, fn](AppState&, Request& request) { return fn(*state, request); };
  };
  router.set_handler("GET", "/presets", bind(list_presets_handler));
  router.set_handler("PUT", "/presets/{id}", bind(upsert_preset_handler));
  router.set_handler("GET", "/presets/{id}", bind(get_preset_handler));
  router.set_handler("DELETE", "/presets/{id}", bind(delete_preset_handler));
}

}  // namespace halvex::server
