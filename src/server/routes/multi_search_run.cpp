// One search of a multi-search: the collection search's road, taking its parameters from the
// item and checking the lengths after the preset and the curation rules.
#include "server/routes/multi_search_run.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "collection/alias_registry.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "collection/request_joins.hpp"
#include "search/curation_rules.hpp"
#include "search/hit_projection.hpp"
#include "search/preset_registry.hpp"
#include "search/response_json.hpp"
#include "search/stopword_lookup.hpp"
#include "server/routes/admin_state.hpp"
#include "server/routes/search.hpp"

namespace halvex::server {

std::expected<boost::json::value, ApiError> run_multi_search_item(const MultiSearchShared& shared,
                                                                  search::MultiSearchItem item) {
  const CollectionsState& collections = *shared.collections;
  // 1-2. The collection, through an alias; messages name it as the item does.
  if (!item.collection) {
    return std::unexpected(
        ApiError(ApiError::BadRequest, "Parameter `collection` is required for each search."));
  }
  const std::string& requested = *item.collection;
  const std::string resolved =
      collections.aliases ? collection::resolve_alias(*collections.aliases, requested) : requested;
  auto collection = collections.registry->get(resolved);
  if (!collection) {
    return std::unexpected(
        ApiError(ApiError::NotFound, fmt::format("Collection `{}` not found.", requested)));
  }

  // 3. One snapshot for the whole search, overlay first.
  const collection::Collection::Snapshot snap = collection->snapshot();

  // 4-5. The request.
  if (!item.query_by) {
    return std::unexpected(ApiError(ApiError::BadRequest, "Parameter `query_by` is required."));
  }
  search::SearchRequest req = search::build_search_request(search::multi_search_item_params(item));

  // 6. The item's preset (per_page and page brought back into range afterwards).
  const AdminState* admin = collections.admin.get();
  if (item.preset && admin != nullptr && admin->presets) {
    if (auto preset = admin->presets->get(*item.preset)) search::apply_preset(req, preset->value);
  }

  // 7. Curation: on unless enable_curations, else enable_overrides, says otherwise.
  std::optional<boost::json::value> metadata;
  if (admin != nullptr && admin->curation_sets) {
    const std::vector<std::string> tags =
        search::split_nonempty_comma_list(item.curation_tags.value_or(""));
    metadata = search::apply_curation_rules(
        *admin->curation_sets, *collection->schema(), req,
        search::curation_enabled(item.enable_curations, item.enable_overrides), tags);
  }

  // 8. Lengths, after the preset and the curation rules.
  if (auto st = search::check_param_lengths(req); !st) {
    return std::unexpected(ApiError::from(st.error()));
  }

  // The request's scoped key binds every search as it binds the collection search.
  if (shared.key) search::apply_scoped_key_params(req, *shared.key);

  // 9-11. Every segment and, for a realtime collection, the overlay.
  const schema::Schema& schema = *collection->schema();
  const synonyms::SynonymRegistry* synonym_registry =
      admin != nullptr ? admin->synonyms.get() : nullptr;
  const search::StopwordLookup stopwords =
      admin != nullptr && admin->stopwords ? search::make_stopword_lookup(*admin->stopwords, req)
                                           : search::StopwordLookup{};
  const auto joins = make_request_joins(
      collections, shared.resolved_key ? &*shared.resolved_key : nullptr, resolved,
      collection->schema(), req, item.include_fields);
  auto merged = search_collection_snapshot(*collection, snap, schema, req, synonym_registry,
                                           &stopwords, joins.get());
  if (!merged) return std::unexpected(ApiError(ApiError::BadRequest, merged.error().message));
  search::SearchResponse response = std::move(*merged);

  // 12. Echo and metadata.
  response.request_params = search::request_params_json(resolved, req);
  if (metadata) response.metadata = std::move(*metadata);

  // 13. The key's caps, then the projection: the item's lists, then the key's.
  if (shared.key) search::apply_scoped_key_answer(response, req, *shared.key);
  if (joins && item.include_fields && item.include_fields->find('$') != std::string::npos) {
    joins->expand_reference_includes(response, *item.include_fields);
  }
  if (item.include_fields || item.exclude_fields) {
    search::project_hit_documents(
        response, search::projection_lists(item.include_fields, item.exclude_fields));
  }
  if (shared.key) {
    project_for_key(response, *shared.key);
  }

  // 14. JSON.
  auto value = search::search_response_to_json(response);
  if (!value) {
    return std::unexpected(ApiError(ApiError::Internal, search::json_error_text(value.error())));
  }
  return std::move(*value);
}

}  // namespace halvex::server
