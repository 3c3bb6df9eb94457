// The road of one search, shared by the collection search, each multi-search item and the
// agent endpoint's search tool: the request's settings (preset, curation rules, scoped key),
// stop words, synonyms and joins, the search of one snapshot, the echo, the key's caps,
// reference includes and the projection. Each caller keeps only its own steps (the result
// cache and the language-model steps of the collection search, the union of a multi-search,
// the tool's text) and says how its road differs through SearchRoadOptions.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "collection/collection.hpp"
#include "collection/request_joins.hpp"
#include "common/result.hpp"
#include "filter/filter_node.hpp"
#include "search/hit_projection.hpp"
#include "search/request_building.hpp"
#include "search/search_request.hpp"
#include "search/search_response.hpp"

namespace halvex::auth {
struct ResolvedKey;
struct ScopedKeyParams;
}  // namespace halvex::auth
namespace halvex::analytics {
class AnalyticsState;
}
namespace halvex::collection {
class AliasRegistry;
class CollectionRegistry;
}  // namespace halvex::collection
namespace halvex::search {
class AnswerBudget;
class CurationRegistry;
class PresetRegistry;
class StopwordRegistry;
}  // namespace halvex::search
namespace halvex::synonyms {
class SynonymRegistry;
}

namespace halvex::services {

// What a search needs of the application. Null members: none (tests).
struct SearchServices {
  std::shared_ptr<const collection::CollectionRegistry> registry;
  std::shared_ptr<const collection::AliasRegistry> aliases;
  const search::PresetRegistry* presets = nullptr;
  const search::CurationRegistry* curation_sets = nullptr;
  const synonyms::SynonymRegistry* synonyms = nullptr;
  const search::StopwordRegistry* stopwords = nullptr;
  analytics::AnalyticsState* analytics = nullptr;
};

struct CollectionsState;

// What a search needs of the application, read from the collections' state.
SearchServices search_services(const CollectionsState& collections);

// The collection a search reads, by its resolved name, and the one snapshot it reads.
struct SearchTarget {
  std::string resolved;
  std::shared_ptr<collection::Collection> collection;
  collection::Collection::Snapshot snapshot;
};

// The collection `resolved` names and its snapshot (overlay taken first, so a compaction
// running now cannot move a document out of both); nullopt when there is none.
std::optional<SearchTarget> open_search_target(const SearchServices& services,
                                               const std::string& resolved);

// What the road reads besides the built request.
struct SearchInput {
  search::SearchRequest request;
  std::optional<std::string> preset;
  std::optional<bool> enable_curations;
  std::optional<bool> enable_overrides;
  std::optional<std::string> curation_tags;
  std::optional<std::string> include_fields;
  std::optional<std::string> exclude_fields;
  // The request's key: the collections its joins may read.
  const auth::ResolvedKey* key = nullptr;
  // A scoped key's restrictions: its filter, hit limit and field lists.
  std::optional<search::ScopedRestrictions> restrictions;
};

// Where the callers' roads differ.
struct SearchRoadOptions {
  // The preset and the curation rules apply (the search tool takes neither).
  bool apply_settings = true;
  // Lengths are checked after the preset and the curation rules, not before them (a
  // multi-search item).
  bool check_lengths_after_settings = false;
  // The time the search may take; none: no deadline (a multi-search item).
  std::optional<std::uint64_t> timeout_ms;
  // When the request was taken, if not now: the time-out counts from then (a search that
  // waited for a pool thread has waited part of it).
  std::optional<std::chrono::steady_clock::time_point> taken_at;
  // A deadline set by the caller (a multi-search's, or the last free I/O worker's budget): the
  // search's steps and its answer's building stop at it, and the search fails with
  // RequestTimeout.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The query is counted by the collection's analytics rules.
  bool count_in_analytics = false;
  // Set to true once the road has passed the point where it counts the query (whether or not
  // it counted), for a caller that may run the search again.
  bool* counted = nullptr;
  // The answer carries request_params and the curation metadata.
  bool echo = true;
  // The request's answer budget: a search whose facet counts would pass it fails with
  // search::answer_too_large before its answer is written, and the budget counts as spent
  // (the writer counts the rest).
  search::AnswerBudget* answer_budget = nullptr;

  // Steps of the caller, in the road. Each may refuse: false stops the road with
  // kStopped, and the caller answers what the step kept.
  // After the length check, before the preset (the language-model steps).
  std::function<bool(search::SearchRequest&)> before_settings;
  // Once the joins are known, before the snapshot search (the query's embedding).
  std::function<bool(search::SearchRequest&)> before_search;
  // Before the echo: the request as the answer shows it.
  std::function<void(search::SearchRequest&)> before_echo;
};

struct SearchOutcome {
  search::SearchResponse response;
  // The request as run (after the caller's before_echo step).
  search::SearchRequest request;
  // The joins the search used (null when it read no other collection).
  std::unique_ptr<collection::RequestJoins> joins;
  // The schema the search read: a scoped key's view of the collection's, which the hits
  // borrow.
  std::shared_ptr<const schema::Schema> schema;
  // The deadline of the answer's building: the earlier of the search's time-out and the
  // caller's deadline. The caller's building of the answer stops at it too.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The failure of a search stopped by its deadline: "Query timed out after {timeout_ms}ms."
// when the options set a time-out, else the engine's.
Error search_timed_out(const SearchRoadOptions& options);

// The error of a road that a caller's step stopped.
inline constexpr ErrorKind kStopped = ErrorKind::Other;

// The search: a failed length check answers its own error, a search the engine refuses
// BadRequest with its message, a search past its deadline RequestTimeout.
Result<SearchOutcome> run_search(const SearchServices& services, const SearchTarget& target,
                                 SearchInput input, const SearchRoadOptions& options);

// The joins of a search whose filter, sort, facets, key filter or include list hold a `$`
// (else null); each joined collection is checked against `key` for documents:search and read
// through the key's field lists (`key_fields`, null: none).
std::unique_ptr<collection::RequestJoins> make_request_joins(
    const SearchServices& services, const auth::ResolvedKey* key, const std::string& resolved,
    std::shared_ptr<const schema::Schema> schema, const search::SearchRequest& request,
    const std::optional<std::string>& include_fields,
    const search::ProjectionLists* key_fields = nullptr);

// The joins of a document request (an export) whose filter holds a JOIN (else null): joined
// collections are checked and read as make_request_joins has them, through the view of
// `schema` that `key`'s field lists leave. The filter's JOIN leaves are checked
// (RequestJoins::check_filter): a value that is no number fails with BadRequest.
Result<std::unique_ptr<collection::RequestJoins>> make_filter_joins(
    const SearchServices& services, const auth::ResolvedKey* key, const std::string& resolved,
    std::shared_ptr<const schema::Schema> schema, const filter::FilterNode* filter);

// The restrictions a scoped key puts on a search.
search::ScopedRestrictions key_restrictions(const auth::ScopedKeyParams& params);

// The search of one collection snapshot: every segment, and for a realtime collection its
// overlay. A vector query is resolved first (its document form from the live copy, looked up
// within `key_scope`, a scoped key's filter, when given) and a realtime overlay's vectors are
// scanned flat. Errors are BadRequest with the engine's message.
Result<search::SearchResponse> search_collection_snapshot(
    const collection::Collection& collection, const collection::Collection::Snapshot& snap,
    const schema::Schema& schema, const search::SearchRequest& request,
    const synonyms::SynonymRegistry* synonym_registry, const search::StopwordLookup* stopwords,
    const collection::RequestJoins* joins = nullptr, const filter::FilterNode* key_scope = nullptr);

// True when a `$` in the text names another collection.
bool holds_dollar(const std::optional<std::string>& text);

}  // namespace halvex::services
