// search_snapshot and the overlay's shadow over the bundle's deletion bitmaps.
#include "collection/snapshot_search.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "search/query_deadline.hpp"
#include "search/request_filter.hpp"
#include "search/result_assembly.hpp"
#include "search/sort_parser.hpp"

#include "collection/overlay_facets.hpp"
#include "collection/overlay_merge.hpp"
#include "collection/request_joins.hpp"
#include "search/segment_merge.hpp"

namespace halvex::collection {

std::vector<Roaring> shadowed_deletions(const index::IndexBundle& bundle, const Overlay& overlay) {
  std::vector<Roaring> out(bundle.segments.size());
  for (std::size_t s = 0; s < out.size() && s < bundle.deleted.size(); ++s) {
    out[s] = bundle.deleted[s];
  }
  auto shadow = [&](std::string_view id) {
    for (std::size_t s = 0; s < out.size(); ++s) {
      if (auto n = bundle.segments[s]->find_document(id)) out[s].add(*n);
    }
  };
  overlay.for_each_doc([&](std::size_t, const schema::TypedDocument& d) { shadow(d.id); });
  for (const auto& id : overlay.tombstones()) shadow(id);
  return out;
}

namespace {

// Test seam: HALVEX_TEST_OVERLAY_MERGE_DELAY_MS=n makes every overlay merge take n ms more, so
// that a test can see the merge counted in the search's time.
void overlay_merge_delay_for_tests() {
  static const long ms = [] {
    const char* v = std::getenv("HALVEX_TEST_OVERLAY_MERGE_DELAY_MS");
    return v != nullptr ? std::strtol(v, nullptr, 10) : 0L;
  }();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

bool walks_sort_index_oldest_first(const search::SearchRequest& request,
                                   const schema::Schema& schema,
                                   const index::IndexBundle& bundle) {
  if (!request.sort_by) return false;
  const auto specs = search::parse_sort_by(*request.sort_by, schema);
  if (!specs || specs->size() != 1 || (*specs)[0].order != search::SortOrder::Asc) return false;
  const auto* f = (*specs)[0].as<search::SortSpec::Field>();
  if (f == nullptr) return false;
  // A segment without documents has nothing to walk and decides nothing.
  bool any = false;
  for (const auto& s : bundle.segments) {
    if (s->doc_count() == 0) continue;
    if (!s->sort_indexes.contains(f->field_id)) return false;
    any = true;
  }
  if (any) return true;
  // None has documents (the overlay holds them all): the segment they would make has a sort
  // index of each sortable scalar field.
  using Code = schema::FieldType::Code;
  const Code code = schema.fields[f->field_id].type.code;
  return code == Code::String || code == Code::Int32 || code == Code::Int64 ||
         code == Code::Float64;
}

Result<search::SearchResponse> search_snapshot(const Collection::Snapshot& snap,
                                               const schema::Schema& schema,
                                               const search::SearchRequest& request,
                                               bool merge_overlay,
                                               const synonyms::SynonymRegistry* synonyms,
                                               const search::StopwordLookup* stopwords,
                                               const RequestJoins* joins) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<filter::FilterNode> filter;
  if (search::request_has_filter(request)) {
    auto parsed = search::parse_request_filter(request, schema);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    filter = std::move(*parsed);
  }
  const index::IndexBundle& bundle = *snap.bundle;
  const bool overlaid = merge_overlay && !snap.overlay->empty();
  // Searched without the overlay's ids, the segments count only documents it leaves alone;
  // the merge then adds the overlay's matching documents.
  const std::vector<Roaring> shadowed =
      overlaid ? shadowed_deletions(bundle, *snap.overlay) : std::vector<Roaring>{};
  std::vector<search::SegmentRef> segments;
  segments.reserve(bundle.segments.size());
  for (std::size_t i = 0; i < bundle.segments.size(); ++i) {
    const Roaring* deleted = overlaid                    ? &shadowed[i]
                             : i < bundle.deleted.size() ? &bundle.deleted[i]
                                                         : nullptr;
    segments.push_back({.segment = bundle.segments[i].get(), .deleted = deleted});
  }
  // A grouped search takes the overlay's groups into the merge of the segments' groups.
  const filter::JoinDocumentMatcher* matcher = joins ? &joins->document_matcher() : nullptr;
  const DocumentJoinSort* join_sort = joins ? &joins->document_sort() : nullptr;
  const search::JoinContext* join = joins ? &joins->context() : nullptr;
  std::optional<search::OverlayGroups> groups;
  // The overlay's matching documents count in the facets as the bundle's newest segment.
  std::optional<search::ExtraFacets> facets;
  if (overlaid) {
    groups = overlay_groups(*snap.overlay, schema, request, filter ? &*filter : nullptr, matcher,
                            join_sort, walks_sort_index_oldest_first(request, schema, bundle));
    if (request.facet_by) {
      facets = overlay_facets(*snap.overlay, schema, request, filter ? &*filter : nullptr,
                              matcher, joins);
    }
  }
  const search::ExtraFacets* extra_facets = facets ? &*facets : nullptr;
  if (!overlaid || groups) {
    auto merged = search::merge_segment_responses(segments, schema, request, synonyms, stopwords,
                                                  join, nullptr, groups ? &*groups : nullptr,
                                                  extra_facets);
    // The overlay's loops stop at the deadline: what they left is no answer.
    if (merged && search::query_deadline_passed(request)) {
      return std::unexpected(search::query_timed_out());
    }
    if (merged) search::fill_search_time(*merged, start);
    return merged;
  }
  // Hits: the segments give the window up to the end of the requested page (one further per
  // pin), the overlay's matches take their place in it, and the pins are placed over the
  // merged result.
  const auto pins = search::request_pins(request);
  search::SearchRequest window = request;
  window.page = 1;
  window.per_page = overlay_window_end(request, pins.size());
  window.pinned_hits.reset();
  window.pinned_list.reset();
  auto merged = search::merge_segment_responses(segments, schema, window, synonyms, stopwords,
                                                join, nullptr, nullptr, extra_facets);
  if (!merged) return merged;
  OverlayMergeInputs inputs;
  inputs.join_sort = join_sort;
  if (!pins.empty()) {
    auto contexts = search::BundlePinContexts::make(segments, schema, request, join);
    if (!contexts) return std::unexpected(contexts.error());
    inputs.segment_pins = contexts->resolve(pins);
  }
  inputs.oldest_first = walks_sort_index_oldest_first(request, schema, bundle);
  overlay_merge_delay_for_tests();
  auto out = merge_overlay_into_response(std::move(*merged), *snap.overlay, schema, request,
                                         filter ? &*filter : nullptr, matcher, std::move(inputs));
  if (search::query_deadline_passed(request)) return std::unexpected(search::query_timed_out());
  search::fill_search_time(out, start);
  return out;
}

}  // namespace halvex::collection
