// The /stemming/dictionaries endpoints.
#include "server/routes/stemming_dictionaries.hpp"

#include <fmt/format.h>

#include "common/json_write.hpp"
#include "persistence/stemming_file.hpp"
#include "server/api_error.hpp"
#include "server/extract.hpp"
#include "server/routes/collections_query.hpp"
#include "stemming/dictionary_json.hpp"
#include "stemming/stemming_registry.hpp"

namespace halvex::server {

Response list_stemming_dictionaries_handler(AdminState&, const Request&) {
  stemming::init_stemming_registry();
  const auto ids = stemming::stemming_dictionary_ids();
  common::JsonWriter w(common::JsonStyle::Compact, 32 + 32 * ids.size());
  w.begin_object();
  w.key("dictionaries");
  w.begin_array();
  for (const std::string& id : ids) w.string(id);
  w.end_array();
  w.end_object();
  return Response::json(w.take());
}

Response get_stemming_dictionary_handler(AdminState&, const Request& request) {
  auto id = path_param(request, "id");
  if (!id) return id.error();
  stemming::init_stemming_registry();
  auto dictionary = stemming::stemming_dictionary_words(*id);
  if (!dictionary) {
    return ApiError(ApiError::NotFound, fmt::format("Stemming dictionary `{}` not found.", *id))
        .into_response();
  }
  common::JsonWriter w(common::JsonStyle::Compact, 64 + 48 * dictionary->words.size());
  stemming::write_stemming_dictionary(w, *dictionary);
  return Response::json(w.take());
}

Response import_stemming_dictionary_handler(AdminState& state, const Request& request) {
  QueryParams query(request.query);
  auto id = query.text("id");
  if (!id) return id.error();
  if (!*id) return query_refusal("missing field `id`");
  auto body = text_body(request);
  if (!body) return body.error();
  auto import = stemming::read_dictionary_import(*body);
  if (!import) return ApiError::from(import.error()).into_response();

  stemming::init_stemming_registry();
  auto saved = stemming::stemming_registry().import_words(
      **id, import->words, [&](const std::vector<stemming::StemmingDictionary>& next) -> Status {
        if (!state.data_dir) return {};
        return persistence::save_stemming_dictionaries(*state.data_dir, next);
      });
  if (!saved) return ApiError(ApiError::Internal, saved.error().message).into_response();
  state.settings_changed();

  std::string out;
  for (std::size_t i = 0; i < import->echoed.size(); ++i) {
    if (i) out += '\n';
    out += import->echoed[i];
  }
  return Response::text(200, std::move(out));
}

void install_stemming_routes(Router& router, std::shared_ptr<AdminState> state) {
  using Fn = Response (*)(AdminState&, const Request&);
  auto bind = [&](Fn fn) -> Handler {
    return [state, fn](AppState&, Request& request) { return fn(*state, request); };
  };
  router.set_handler("GET", "/stemming/dictionaries", bind(list_stemming_dictionaries_handler));
  router.set_handler("GET", "/stemming/dictionaries/{id}", bind(get_stemming_dictionary_handler));
  router.set_handler("POST", "/stemming/dictionaries/import",
                     bind(import_stemming_dictionary_handler));
}

}  // namespace halvex::server
