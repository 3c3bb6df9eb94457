// search_snapshot and the overlay's shadow over the bundle's deletion bitmaps.
#include "collection/snapshot_search.hpp"

#include "search/request_filter.hpp"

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
  for (std::size_t i = 0; i < overlay.doc_count(); ++i) shadow(overlay.doc_at(i)->id);
  for (const auto& id : overlay.tombstones()) shadow(id);
  return out;
}

Result<search::SearchResponse> search_snapshot(const Collection::Snapshot& snap,
                                               const schema::Schema& schema,
                                               const search::SearchRequest& request,
                                               bool merge_overlay,
                                               const synonyms::SynonymRegistry* synonyms,
                                               const search::StopwordLookup* stopwords,
                                               const RequestJoins* joins) {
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
  std::optional<search::OverlayGroups> groups;
  if (overlaid) {
    groups = overlay_groups(*snap.overlay, schema, request, filter ? &*filter : nullptr, matcher);
  }
  auto merged = search::merge_segment_responses(segments, schema, request, synonyms, stopwords,
                                                joins ? &joins->context() : nullptr, nullptr,
                                                groups ? &*groups : nullptr);
  if (!merged || !overlaid || groups) return merged;
  return merge_overlay_into_response(std::move(*merged), *snap.overlay, schema, request,
                                     filter ? &*filter : nullptr, matcher);
}

}  // namespace halvex::collection
