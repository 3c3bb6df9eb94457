// The collection-access decision in the route handlers' terms: the request's key checked by
// `services/collection_access`, a refusal answered as the handler answers it. Every handler
// that reads or writes collections goes through `authorize_request_collections` (or its
// one-name form `resolve_collection_name`) with all of them.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/collection_access.hpp"
#include "filter/filter_node.hpp"
#include "schema/field_def.hpp"
#include "search/preset.hpp"
#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collection_access.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

using services::key_may_see;

// The names resolved and checked against the request's key for `action` (the route's action
// when empty), or 403 {"message": ...}.
std::expected<std::vector<std::string>, Response> authorize_request_collections(
    const CollectionsState& state, const Request& request, std::span<const std::string> names,
    std::string_view action = {});

// The one collection a /collections/{name} path names, resolved and checked as above.
std::expected<std::string, Response> resolve_collection_name(const CollectionsState& state,
                                                             const Request& request,
                                                             std::string_view name);

// True when the request's key may touch the collection `name` (any action).
bool key_may_access(const Request& request, std::string_view name);

// 403 "API key is not allowed to access this resource." when the request's key carries a
// document filter (services::key_filters_documents).
std::optional<Response> refuse_whole_collection_change(const Request& request);

// 403 naming the JOIN when a JOIN of the request key's own filter names the collection
// `resolved` (services::refuse_joined_write). The whole-collection writes ask it before
// refuse_whole_collection_change, so every write of such a collection answers alike.
std::optional<Response> refuse_joined_write(const CollectionsState& state, const Request& request,
                                            const std::string& resolved,
                                            const schema::Schema& schema);

// 403 "API key is not allowed to access this resource." when the request's key may not read
// every kind of set that `named` holds: using or attaching a set needs the right to read it.
std::optional<Response> refuse_unreadable_sets(const Request& request,
                                               const auth::NamedSets& named);

// The sets a schema (or a schema change) attaches: its curation and synonym sets and its
// fields' stemming dictionaries. An empty list attaches nothing; a dropped field no dictionary.
auth::NamedSets sets_attached_by(std::span<const schema::FieldDef> fields,
                                 const std::optional<std::vector<std::string>>& synonym_sets,
                                 const std::optional<std::vector<std::string>>& curation_sets);

// The sets a search names of its own: `synonym_sets` holding a name, and `stopwords` given at
// all (the registry looks any text up, the empty one too). A preset's sets were checked when
// the preset was written.
auth::NamedSets sets_named_by_search(const std::optional<std::string>& synonym_sets,
                                     const std::optional<std::string>& stopwords);

// The sets a preset names, as a search using it would take them: the text values of
// `synonym_sets` and `stopwords` in its parameters (each search's, for a multi-search preset).
auth::NamedSets sets_named_by_preset(const search::PresetValue& preset);

}  // namespace halvex::server
