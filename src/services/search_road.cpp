// run_search and the pieces of it: the request's settings, the joins, the snapshot search with
// its vector path, the echo, the key's caps and the projection.
#include "services/search_road.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/analytics_state.hpp"
#include "auth/auth_middleware.hpp"
#include "auth/collection_access.hpp"
#include "collection/alias_registry.hpp"
#include "collection/collection_registry.hpp"
#include "collection/overlay_facets.hpp"
#include "collection/overlay_merge.hpp"
#include "collection/overlay_vector.hpp"
#include "collection/request_joins.hpp"
#include "collection/snapshot_search.hpp"
#include "filter/deferred_filter.hpp"
#include "filter/filter_node.hpp"
#include "filter/parser.hpp"
#include "search/answer_budget.hpp"
#include "search/curation_registry.hpp"
#include "search/curation_rules.hpp"
#include "search/hit_projection.hpp"
#include "search/hybrid_ranking.hpp"
#include "search/key_projection.hpp"
#include "search/key_schema_view.hpp"
#include "search/preset_registry.hpp"
#include "search/query_deadline.hpp"
#include "search/request_filter.hpp"
#include "search/result_assembly.hpp"
#include "search/segment_merge.hpp"
#include "search/stopword_lookup.hpp"
#include "search/vector_merge.hpp"
#include "services/admin_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::services {
namespace {

using Clock = std::chrono::steady_clock;

// now + ms, saturating at the clock's end.
Clock::time_point deadline_after(Clock::time_point now, std::uint64_t ms) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}

// Test seam: HALVEX_TEST_QUERY_DEADLINE_PASSED=1 starts every search past its deadline, so
// that the time-out answer is certain without a slow query.
bool deadline_passed_for_tests() {
  static const bool passed = [] {
    const char* v = std::getenv("HALVEX_TEST_QUERY_DEADLINE_PASSED");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return passed;
}

// The preset fills what the request leaves at its defaults (an unknown id changes nothing).
void apply_preset(const SearchServices& services, const SearchInput& input,
                  search::SearchRequest& req) {
  if (!input.preset || services.presets == nullptr) return;
  if (auto preset = services.presets->get(*input.preset)) search::apply_preset(req, preset->value);
}

// The collection's curation rules rewrite the request and give the answer's metadata.
std::optional<boost::json::value> apply_curation(const SearchServices& services,
                                                 const schema::Schema& schema,
                                                 const SearchInput& input,
                                                 search::SearchRequest& req) {
  if (services.curation_sets == nullptr) return std::nullopt;
  const std::vector<std::string> tags =
      search::split_nonempty_comma_list(input.curation_tags.value_or(""));
  return search::apply_curation_rules(
      *services.curation_sets, schema, req,
      search::curation_enabled(input.enable_curations, input.enable_overrides), tags);
}

// The echoed parameters that curation rules may rewrite, as they stood before the rules. A key
// whose view of the collection is narrowed (a filter, field lists) is shown these: the rules'
// pins and hides name documents its filter may not admit, their filters and sorts fields it
// may not see; and so is a key that may not read the curation sets whose rules they are.
struct EchoBeforeRules {
  std::optional<std::string> filter_by;
  std::optional<std::string> sort_by;
  std::optional<std::string> pinned_hits;
  std::optional<std::string> hidden_hits;
  std::optional<std::string> ruled_filter;  // filter_by as the rules left it

  static EchoBeforeRules of(const search::SearchRequest& req) {
    return {req.filter_by, req.sort_by, req.pinned_hits, req.hidden_hits, std::nullopt};
  }

  // `req` as the key is shown it. A filter that a later step replaced for the echo (the
  // language model's) stays as that step set it.
  search::SearchRequest shown(const search::SearchRequest& req) const {
    search::SearchRequest out = req;
    if (out.filter_by == ruled_filter) out.filter_by = filter_by;
    out.sort_by = sort_by;
    out.pinned_hits = pinned_hits;
    out.hidden_hits = hidden_hits;
    return out;
  }
};

// The caps of the lists that stay beside the request: its include and exclude lists, and the
// parameters a scoped key embeds.
Status check_side_lengths(const SearchInput& input) {
  const auto length = [](const std::optional<std::string>& text) {
    return text ? text->size() : std::size_t{0};
  };
  const std::size_t lists = search::max_field_list_length;
  if (auto st = search::check_param_length("include_fields", length(input.include_fields), lists);
      !st) {
    return st;
  }
  if (auto st = search::check_param_length("exclude_fields", length(input.exclude_fields), lists);
      !st) {
    return st;
  }
  if (!input.restrictions) return {};
  const search::ScopedRestrictions& key = *input.restrictions;
  if (auto st = search::check_param_length("filter_by", length(key.filter_by), 4096); !st) {
    return st;
  }
  if (auto st = search::check_param_length("include_fields", length(key.include_fields), lists);
      !st) {
    return st;
  }
  return search::check_param_length("exclude_fields", length(key.exclude_fields), lists);
}

bool narrows_view(const std::optional<search::ScopedRestrictions>& key) {
  return key && (key->filter_by || key->include_fields || key->exclude_fields);
}

// A joined collection is read when the key may search it, as named and as resolved.
collection::JoinAccess join_access(const auth::ResolvedKey* key) {
  return [key](std::string_view written, std::string_view name) {
    return written == name ? !auth::authorize_collections(key, "documents:search", {written})
                           : !auth::authorize_collections(key, "documents:search", {written, name});
  };
}

}  // namespace

SearchServices search_services(const CollectionsState& collections) {
  SearchServices out;
  out.registry = collections.registry;
  out.aliases = collections.aliases;
  if (const AdminState* admin = collections.admin.get()) {
    out.presets = admin->presets.get();
    out.curation_sets = admin->curation_sets.get();
    out.synonyms = admin->synonyms.get();
    out.stopwords = admin->stopwords.get();
  }
  out.analytics = collections.analytics.get();
  return out;
}

bool holds_dollar(const std::optional<std::string>& text) {
  return text && text->find('$') != std::string::npos;
}

std::optional<SearchTarget> open_search_target(const SearchServices& services,
                                               const std::string& resolved) {
  auto collection = services.registry != nullptr ? services.registry->get(resolved) : nullptr;
  if (!collection) return std::nullopt;
  auto snapshot = collection->snapshot();
  return SearchTarget{resolved, std::move(collection), std::move(snapshot)};
}

std::unique_ptr<collection::RequestJoins> make_request_joins(
    const SearchServices& services, const auth::ResolvedKey* key, const std::string& resolved,
    std::shared_ptr<const schema::Schema> schema, const search::SearchRequest& req,
    const std::optional<std::string>& include_fields, const search::ProjectionLists* key_fields) {
  const bool wanted = holds_dollar(req.filter_by) || holds_dollar(req.sort_by) ||
                      holds_dollar(req.facet_by) || holds_dollar(include_fields) ||
                      std::ranges::any_of(req.added_filters, [](const std::string& f) {
                        return f.find('$') != std::string::npos;
                      });
  if (!wanted) return nullptr;
  return std::make_unique<collection::RequestJoins>(
      services.registry, services.aliases, resolved, std::move(schema), join_access(key),
      key_fields != nullptr ? *key_fields : search::ProjectionLists{});
}

Result<std::unique_ptr<collection::RequestJoins>> make_filter_joins(
    const SearchServices& services, const auth::ResolvedKey* key, const std::string& resolved,
    std::shared_ptr<const schema::Schema> schema, const filter::FilterNode* filter) {
  if (filter == nullptr || !filter::filter_has_join(*filter)) {
    return std::unique_ptr<collection::RequestJoins>();
  }
  search::ProjectionLists key_fields;
  if (const auto* scoped = key != nullptr ? key->scoped_params() : nullptr;
      scoped != nullptr && (scoped->include_fields || scoped->exclude_fields)) {
    key_fields = search::projection_lists(scoped->include_fields, scoped->exclude_fields);
    if (auto view = search::key_schema_view(*schema, key_fields)) {
      view->complete = schema;
      schema = std::make_shared<const schema::Schema>(std::move(*view));
    }
  }
  auto joins = std::make_unique<collection::RequestJoins>(services.registry, services.aliases,
                                                          resolved, std::move(schema),
                                                          join_access(key), std::move(key_fields));
  if (auto st = joins->check_filter(*filter); !st) return std::unexpected(std::move(st.error()));
  return joins;
}

search::ScopedRestrictions key_restrictions(const auth::ScopedKeyParams& p) {
  search::ScopedRestrictions out;
  out.filter_by = p.filter_by;
  if (p.limit_hits) out.limit_hits = *p.limit_hits;
  out.exclude_fields = p.exclude_fields;
  out.include_fields = p.include_fields;
  return out;
}

Result<search::SearchResponse> search_collection_snapshot(
    const collection::Collection& collection, const collection::Collection::Snapshot& snap,
    const schema::Schema& schema, const search::SearchRequest& request,
    const synonyms::SynonymRegistry* synonym_registry, const search::StopwordLookup* stopwords,
    const collection::RequestJoins* joins, const filter::FilterNode* key_scope) {
  if (!request.vector_query) {
    return collection::search_snapshot(snap, schema, request, collection.is_realtime(),
                                       synonym_registry, stopwords, joins);
  }
  // A vector query: checked once, the document form resolved from the live copy, and a
  // realtime overlay's documents kept out of the segments and scanned flat afterwards.
  const auto start = std::chrono::steady_clock::now();
  search::SearchRequest req = request;
  const collection::BundlePtr& bundle = snap.bundle;
  collection::OverlayPtr vector_overlay;
  if (collection.is_realtime() && !snap.overlay->empty()) vector_overlay = snap.overlay;
  // JOIN leaves decide overlay documents as the segments' evaluation decides theirs.
  const filter::JoinDocumentMatcher* matcher =
      joins != nullptr ? &joins->document_matcher() : nullptr;
  auto rewritten = collection::resolve_vector_query(req, schema, *bundle, vector_overlay.get(),
                                                    key_scope, matcher);
  if (!rewritten) return fail(ErrorKind::BadRequest, rewritten.error().message);
  if (*rewritten) req.vector_query = std::move(**rewritten);
  std::vector<Roaring> vector_deleted;
  search::SearchRequest segment_req;
  if (vector_overlay) {
    vector_deleted = collection::deletions_with_overlay(*bundle, *vector_overlay);
    segment_req = req;
    // Groups take the overlay's in the merge of segments, which pages them; hits are merged
    // afterwards, and the pins placed over that merged result.
    if (!req.group_by) {
      segment_req.page = 1;
      segment_req.per_page = collection::overlay_window_end(req, search::request_pins(req).size());
      segment_req.pinned_hits.reset();
      segment_req.pinned_list.reset();
    }
  }
  std::vector<search::SegmentRef> segments;
  segments.reserve(bundle->segments.size());
  for (std::size_t i = 0; i < bundle->segments.size(); ++i) {
    const Roaring* deleted = i < bundle->deleted.size() ? &bundle->deleted[i] : nullptr;
    if (i < vector_deleted.size()) deleted = &vector_deleted[i];
    segments.push_back({.segment = bundle->segments[i].get(), .deleted = deleted});
  }
  // The overlay's vector results take part in the bundle's k nearest, and a hybrid query fuses
  // them with the segments' lists.
  std::optional<search::HybridExtra> extra;
  std::optional<filter::FilterNode> filter;
  std::optional<search::OverlayGroups> groups;
  // Overlay hits take the sort clauses' keys (JOIN ones through the request's joins) and break
  // ties as the segments' merge does.
  const collection::DocumentJoinSort* join_sort =
      joins != nullptr ? &joins->document_sort() : nullptr;
  const bool oldest_first =
      vector_overlay && collection::walks_sort_index_oldest_first(req, schema, *bundle);
  if (vector_overlay) {
    extra.emplace();
    extra->hits = collection::overlay_vector_hits(*vector_overlay, schema, req, matcher);
    // A filter that does not parse is refused by the segments' searches.
    if (auto parsed = search::parse_request_filter(req, schema); parsed) {
      filter = std::move(*parsed);
    }
    // A hybrid query fuses the overlay's text matches too, as one segment fuses its own.
    if (const auto order = search::vector_merge_order(req, schema); order && order->hybrid) {
      extra->text = collection::overlay_text_scores(*vector_overlay, schema, req,
                                                    filter ? &*filter : nullptr, matcher);
    }
    groups =
        collection::overlay_vector_groups(*vector_overlay, schema, req, filter ? &*filter : nullptr,
                                          matcher, oldest_first, join_sort);
  }
  // The overlay's results count in the facets as the bundle's newest segment.
  std::optional<search::ExtraFacets> facets;
  if (vector_overlay && req.facet_by) {
    facets = collection::overlay_facets(*vector_overlay, schema, req, filter ? &*filter : nullptr,
                                        matcher, joins);
  }
  auto merged = search::merge_segment_responses(
      segments, schema, vector_overlay ? segment_req : req, synonym_registry, stopwords,
      joins != nullptr ? &joins->context() : nullptr, extra ? &*extra : nullptr,
      groups ? &*groups : nullptr, facets ? &*facets : nullptr);
  if (merged && vector_overlay) {
    collection::OverlayVectorMergeInputs inputs;
    inputs.join_sort = join_sort;
    inputs.oldest_first = oldest_first;
    inputs.filter = filter ? &*filter : nullptr;
    inputs.join = matcher;
    const std::vector<search::PinnedHit> pins = search::request_pins(req);
    if (!req.group_by && !pins.empty()) {
      const search::JoinContext* join = joins != nullptr ? &joins->context() : nullptr;
      auto contexts = search::BundlePinContexts::make(segments, schema, req, join);
      if (!contexts) return std::unexpected(contexts.error());
      inputs.segment_pins = contexts->resolve(pins);
    }
    merged = collection::merge_overlay_vector_hits(std::move(*merged), *vector_overlay, schema, req,
                                                   extra ? &*extra : nullptr, std::move(inputs));
    // The overlay's scan stops at the deadline: what it left is no answer.
    if (search::query_deadline_passed(req)) return std::unexpected(search::query_timed_out());
  }
  if (merged) search::fill_search_time(*merged, start);
  return merged;
}

Result<SearchOutcome> run_search(const SearchServices& services, const SearchTarget& target,
                                 SearchInput input, const SearchRoadOptions& options) {
  search::SearchRequest req = std::move(input.request);
  const collection::Collection& collection = *target.collection;
  const auto complete_schema = collection.schema();
  // A scoped key's field lists: every parameter reads the key's view of the schema, where the
  // fields they hide are fields the collection does not have.
  std::optional<search::ProjectionLists> key_fields;
  if (input.restrictions &&
      (input.restrictions->include_fields || input.restrictions->exclude_fields)) {
    key_fields = search::projection_lists(input.restrictions->include_fields,
                                          input.restrictions->exclude_fields);
  }
  std::shared_ptr<const schema::Schema> schema_ptr = complete_schema;
  if (key_fields) {
    if (auto view = search::key_schema_view(*complete_schema, *key_fields)) {
      view->complete = complete_schema;
      schema_ptr = std::make_shared<const schema::Schema>(std::move(*view));
    }
  }
  const schema::Schema& schema = *schema_ptr;

  // A preset is used only by a key that may read it; refused before any step runs.
  if (options.apply_settings && input.preset) {
    if (auto denial = auth::authorize_server_read(input.key, "/presets/{id}")) {
      return fail(ErrorKind::Forbidden, std::move(denial->message));
    }
  }

  // Lengths, before or after the settings as the caller's road has them (and before again
  // after a preset). The field lists beside the request and a scoped key's own parameters have
  // their caps too.
  if (!options.check_lengths_after_settings) {
    if (auto st = search::check_param_lengths(req); !st) return fail(st.error());
  }
  if (auto st = check_side_lengths(input); !st) return fail(st.error());
  if (options.before_settings && !options.before_settings(req)) return fail(kStopped, "");

  // Preset and curation rules, then the scoped key's filter and hit limit.
  std::optional<boost::json::value> metadata;
  std::optional<EchoBeforeRules> echo_before_rules;
  if (options.apply_settings) {
    apply_preset(services, input, req);
    // What a preset filled has the request's caps.
    if (input.preset && !options.check_lengths_after_settings) {
      if (auto st = search::check_param_lengths(req); !st) return fail(st.error());
    }
    // A key that may not read curation sets is not shown what their rules wrote either.
    if (narrows_view(input.restrictions) ||
        !auth::may_use_sets(input.key, {.curation_sets = true})) {
      echo_before_rules = EchoBeforeRules::of(req);
    }
    metadata = apply_curation(services, *complete_schema, input, req);
    if (echo_before_rules) echo_before_rules->ruled_filter = req.filter_by;
  }
  if (options.check_lengths_after_settings) {
    if (auto st = search::check_param_lengths(req); !st) return fail(st.error());
  }
  if (input.restrictions) search::apply_scoped_key_params(req, *input.restrictions);

  // The search over every segment of the snapshot, on this thread, with the overlay of a
  // realtime collection merged. The request's and the key's filters are parsed once, as trees
  // joined with AND, before any segment is searched: one that does not parse is refused
  // however many segments the collection has. JOIN leaves, sorts and facets go through the
  // request's joins.
  auto joins = make_request_joins(services, input.key, target.resolved, schema_ptr, req,
                                  input.include_fields, key_fields ? &*key_fields : nullptr);
  // A JOIN's inner filter is read when the join is evaluated; a value that is no number in it
  // is refused now, as outside a JOIN. A filter that does not parse is the engine's to refuse.
  if (joins) {
    if (auto parsed = search::parse_request_filter(req, schema); parsed && *parsed) {
      if (auto st = joins->check_filter(**parsed); !st) {
        return fail(ErrorKind::BadRequest, st.error().message);
      }
    }
  }
  std::optional<Clock::time_point> deadline;
  if (options.timeout_ms) {
    deadline = deadline_passed_for_tests()
                   ? Clock::time_point::min()
                   : deadline_after(options.taken_at.value_or(Clock::now()), *options.timeout_ms);
  }
  const search::StopwordLookup stopwords =
      services.stopwords != nullptr ? search::make_stopword_lookup(*services.stopwords, req)
                                    : search::StopwordLookup{};
  // The echo shows the vector query as written, not its embedding.
  const std::optional<std::string> vector_query_text = req.vector_query;
  if (options.before_search && !options.before_search(req)) return fail(kStopped, "");
  // Every step of the search checks the earlier of the two deadlines.
  req.query_deadline = deadline;
  req.answer_budget = options.answer_budget;
  if (options.deadline && (!req.query_deadline || *options.deadline < *req.query_deadline)) {
    req.query_deadline = options.deadline;
  }
  // A vector query's document is looked up as the key sees the collection.
  std::optional<filter::FilterNode> key_scope;
  if (req.vector_query && input.restrictions && input.restrictions->filter_by) {
    // The key's own filter may name a field its lists hide.
    auto parsed = filter::parse_filter(*input.restrictions->filter_by, *complete_schema,
                                       filter::FilterSource::Other);
    if (!parsed) return fail(ErrorKind::BadRequest, parsed.error().message);
    key_scope = std::move(*parsed);
  }
  Result<search::SearchResponse> merged =
      search_collection_snapshot(collection, target.snapshot, schema, req, services.synonyms,
                                 &stopwords, joins.get(), key_scope ? &*key_scope : nullptr);

  // Time-out, then the search's own failure.
  if (deadline && Clock::now() > *deadline) return fail(search_timed_out(options));
  if (!merged) {
    if (merged.error().kind == ErrorKind::RequestTimeout) return fail(merged.error());
    return fail(ErrorKind::BadRequest, merged.error().message);
  }
  search::SearchResponse response = std::move(*merged);
  // The answer is built under the earlier of the search's own time-out and the caller's
  // deadline: the last free worker's budget covers the answer's building too.
  const std::optional<Clock::time_point> answer_deadline = req.query_deadline;
  req.query_deadline.reset();
  req.answer_budget = nullptr;
  // A budget spent while the search built its hits (or by another search of the request)
  // refuses here.
  if (search::AnswerBudget* budget = options.answer_budget) {
    // An answer without facets holds only its empty list: nothing to count.
    const std::uint64_t facets =
        response.facet_counts.empty() ? 0 : search::estimated_json_bytes(response.facet_counts);
    if (!budget->fits(facets)) {
      budget->take(facets);  // spent: the request's other searches stop too
      return fail(search::answer_too_large(budget->limit()));
    }
  }

  if (options.count_in_analytics && services.analytics != nullptr) {
    const bool grouped = response.kind == search::SearchResponse::Kind::Grouped;
    analytics::capture_search_query(*services.analytics, target.resolved, req.q,
                                    grouped ? response.found_docs : response.found,
                                    collection.life());
  }
  if (options.counted != nullptr) *options.counted = true;

  // Echo.
  req.vector_query = vector_query_text;
  if (options.before_echo) options.before_echo(req);
  if (options.echo) {
    response.request_params = search::request_params_json(
        target.resolved, echo_before_rules ? echo_before_rules->shown(req) : req);
    response.metadata = std::move(metadata);
  }

  // The key's caps; reference includes, then the projection: the request's lists, then the
  // key's, which also reach the highlights.
  if (input.restrictions) search::apply_scoped_key_answer(response, req, *input.restrictions);
  if (joins && holds_dollar(input.include_fields)) {
    if (auto expanded = joins->expand_reference_includes(response, *input.include_fields,
                                                         options.answer_budget, answer_deadline);
        !expanded) {
      const bool late = expanded.error().kind == ErrorKind::RequestTimeout;
      return fail(late ? search_timed_out(options) : expanded.error());
    }
  }
  if (input.include_fields || input.exclude_fields) {
    search::project_hit_documents(
        response, search::projection_lists(input.include_fields, input.exclude_fields));
  }
  // A scoped key's fields on top of the request's projection: its include_fields narrow and its
  // exclude_fields widen what every hit shows, in the document and in the highlights.
  if (key_fields) search::project_key_hits(response, *key_fields, schema.enable_nested_fields);
  // The answer's own steps count in the time too.
  if (answer_deadline && Clock::now() > *answer_deadline) return fail(search_timed_out(options));
  return SearchOutcome{std::move(response), std::move(req), std::move(joins), std::move(schema_ptr),
                       answer_deadline};
}

Error search_timed_out(const SearchRoadOptions& options) {
  if (!options.timeout_ms) return search::query_timed_out();
  return Error{ErrorKind::RequestTimeout,
               fmt::format("Query timed out after {}ms.", *options.timeout_ms)};
}

}  // namespace halvex::services
