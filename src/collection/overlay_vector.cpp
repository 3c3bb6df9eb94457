// Live-copy vector lookup and the flat overlay scan of vector queries.
#include "collection/overlay_vector.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ranges>

#include "collection/overlay_merge.hpp"
#include "collection/overlay_sort_keys.hpp"
#include "filter/document_match.hpp"
#include "search/hit_assembly.hpp"
#include "search/hybrid_ranking.hpp"
#include "search/pinned_hits.hpp"
#include "search/query_deadline.hpp"
#include "search/request_filter.hpp"
#include "search/result_assembly.hpp"
#include "search/segment_merge.hpp"
#include "search/sort_parser.hpp"
#include "search/vector_merge.hpp"
#include "search/vector_query.hpp"
#include "search/vector_search.hpp"
#include "vector/distance.hpp"

namespace halvex::collection {
namespace {

Error bad(std::string message) { return Error{ErrorKind::BadRequest, std::move(message), 0}; }

// Returns a pointer into `doc`, valid only while the document lives, or null when the field is
// missing or holds another type. The length is not checked here: callers compare it with the
// field's dimension.
const std::vector<float>* vector_of(const schema::TypedDocument& doc, std::uint16_t field_id) {
  const schema::FieldValue* v = doc.value_of(field_id);
  return v != nullptr ? std::get_if<std::vector<float>>(&v->v) : nullptr;
}

// The value a segment's vector index gives for row `x`: the same distance kernels, and a
// cosine row normalised as the index stores it (the query comes normalised).
float value_between(schema::VecDist dist, const std::vector<float>& q,
                    const std::vector<float>& x) {
  const std::size_t n = std::min(q.size(), x.size());
  // The kernel gives the squared distance, so the root is taken: (0, 0) and (3, 4) give 25, then
  // 5. Thresholds are compared with this rooted value.
  if (dist == schema::VecDist::L2) return std::sqrt(vector::squared_l2(q.data(), x.data(), n));
  if (dist == schema::VecDist::Ip)
    return n == 0 ? -0.0f : vector::dot_product(q.data(), x.data(), n);
  // Normalises a copy, since the row belongs to the overlay document.
  std::vector<float> row = x;
  float s = 0;
  for (const float v : row) s += v * v;
  // A zero row stays zero, which avoids a division by zero. Otherwise (3, 4) has s = 25 and f =
  // 0.2 and becomes (0.6, 0.8).
  if (s > 0) {
    const float f = 1.0f / std::sqrt(s);
    for (float& v : row) v *= f;
  }
  return n == 0 ? -0.0f : vector::dot_product(q.data(), row.data(), n);
}

}  // namespace

Result<std::optional<std::string>> resolve_vector_query(const search::SearchRequest& request,
                                                        const schema::Schema& schema,
                                                        const index::IndexBundle& bundle,
                                                        const Overlay* overlay,
                                                        const filter::FilterNode* scope,
                                                        const filter::JoinDocumentMatcher* join) {
  if (!request.vector_query) return std::optional<std::string>();
  auto spec = search::parse_vector_query(*request.vector_query, schema);
  if (!spec) return fail(spec.error());
  // The query already carries its vector, so there is nothing to look up.
  if (!spec->id) return std::optional<std::string>();
  const std::string& id = *spec->id;
  const std::uint16_t dim = schema.fields[spec->field_id].num_dim.value_or(0);
  const auto no_vector = [&] {
    return fail(
        bad(fmt::format("Document `{}` has no vector in field `{}`. The document may not "
                        "have a vector, or the vector index is empty.",
                        id, spec->field)));
  };
  // A live copy outside the scope is as absent.
  const auto in_scope = [&](const schema::TypedDocument& doc) {
    return scope == nullptr || filter::document_matches_filter(*scope, doc, join);
  };
  std::optional<std::vector<float>> values;
  bool found = false;
  // Once the overlay contains the id, the segments are not consulted, even when `get` gives null
  // or the copy is out of scope. Falling through would let an older, replaced copy answer.
  if (overlay != nullptr && overlay->contains(id)) {
    if (const schema::TypedDocument* doc = overlay->get(id); doc != nullptr && in_scope(*doc)) {
      // Set before the vector is checked, so a document whose vector is missing or of the wrong
      // length gets the "no vector" error and not the "not found" one.
      found = true;
      if (const auto* v = vector_of(*doc, spec->field_id); v != nullptr && v->size() == dim) {
        values = *v;
      }
    }
  } else {
    // Counts down without the unsigned index wrapping inside the body: three segments are visited
    // as 2, 1, 0, and an empty bundle runs no step.
    for (std::size_t s = bundle.segments.size(); s-- > 0 && !found;) {
      const auto doc = bundle.segments[s]->find_document(id);
      // `deleted` may be shorter than `segments`; a segment past its end has no deletions. A
      // deleted copy does not end the search, as an older segment is still tried.
      if (!doc || (s < bundle.deleted.size() && bundle.deleted[s].contains(*doc))) continue;
      if (scope != nullptr) {
        const auto stored = bundle.segments[s]->docs.get_document(*doc);
        // Stops instead of trying older segments: this is the newest undeleted copy, so if it is
        // out of scope or cannot be read, the id is reported as not found.
        if (!stored || !in_scope(*stored)) break;
      }
      found = true;
      values = search::stored_vector(*bundle.segments[s], spec->field_id, dim, *doc);
    }
  }
  if (!found) return fail(bad(fmt::format("Document `{}` not found for vector lookup.", id)));
  if (!values) return no_vector();
  // The parameters stay; the vector written out takes the id's place.
  const std::string_view text = *request.vector_query;
  const std::size_t open = text.find(":(");
  std::string out(text.substr(0, open));
  out += ":(";
  out += search::write_vector_values(*values);
  out += ", ";
  std::string_view body = text.substr(open + 2);
  out += body;
  return std::optional<std::string>(std::move(out));
}

std::vector<Roaring> deletions_with_overlay(const index::IndexBundle& bundle,
                                            const Overlay& overlay) {
  std::vector<Roaring> out(bundle.segments.size());
  for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
    // Works on copies, so the bundle's own deletions stay unchanged. Segments without an entry
    // start from an empty bitmap.
    if (s < bundle.deleted.size()) out[s] = bundle.deleted[s];
  }
  const auto shadow = [&](std::string_view id) {
    // Goes on after a match, because more than one segment may hold a copy of the id. If segment 0
    // has it as document 4 and segment 2 as document 9, both are marked.
    for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
      if (const auto doc = bundle.segments[s]->find_document(id)) out[s].add(*doc);
    }
  };
  overlay.for_each_doc([&](std::size_t, const schema::TypedDocument& d) { shadow(d.id); });
  // Deleted ids have no overlay document to shadow them, so without this pass their segment copies
  // would turn up in results again.
  for (const std::string& id : overlay.tombstones()) shadow(id);
  return out;
}

std::vector<search::VectorHit> overlay_vector_hits(const Overlay& overlay,
                                                   const schema::Schema& schema,
                                                   const search::SearchRequest& request,
                                                   const filter::JoinDocumentMatcher* join) {
  std::vector<search::VectorHit> out;
  if (!request.vector_query) return out;
  const auto order = search::vector_merge_order(request, schema);
  auto spec = search::parse_vector_query(*request.vector_query, schema);
  // Anything that cannot be scanned gives an empty list, not an error. The document form is
  // included, so resolve_vector_query must have rewritten it beforehand.
  if (!order || !spec || spec->id) return out;
  std::optional<filter::FilterNode> filter;
  if (search::request_has_filter(request)) {
    auto parsed = search::parse_request_filter(request, schema);
    if (parsed && *parsed) filter = std::move(**parsed);
  }
  std::vector<float> query = spec->vector;
  // The query is normalised once here; value_between normalises only the row. A zero query is left
  // as it is.
  if (order->dist == schema::VecDist::Cosine) {
    float s = 0;
    for (float v : query) s += v * v;
    if (s > 0) {
      for (float& v : query) v /= std::sqrt(s);
    }
  }
  const std::uint16_t dim = schema.fields[spec->field_id].num_dim.value_or(0);
  const std::vector<std::string_view> hidden_ids = search::request_hidden_ids(request);
  // The set holds views and not copies, so the text behind them must outlive the scan.
  const absl::flat_hash_set<std::string_view> hidden(hidden_ids.begin(), hidden_ids.end());
  // Past the deadline the scan stops (the search fails after it).
  search::PhaseDeadline deadline(search::SearchPhase::Overlay, request.query_deadline, 64);
  for (std::size_t i = 0; i < overlay.slot_count() && !deadline.passed(); ++i) {
    // Slots can be empty. `i` is the slot position, not a count of documents, and goes into the
    // hit so that the merge can reach the document through doc_at.
    if (!overlay.doc_at(i)) continue;
    const schema::TypedDocument& d = *overlay.doc_at(i);
    const std::vector<float>* v = vector_of(d, spec->field_id);
    if (v == nullptr || v->size() != dim) continue;
    if (filter && !filter::document_matches_filter(*filter, d, join)) continue;
    if (hidden.contains(std::string_view(d.id))) continue;
    const float value = value_between(order->dist, query, *v);
    if (spec->distance_threshold) {
      const float t = *spec->distance_threshold;
      // A smaller L2 value is better, while the other metrics want a larger one. With a threshold
      // of 0.5, L2 keeps 0.4 and drops 0.6, and the others do the reverse. A value equal to the
      // threshold stays, and NaN is dropped.
      if (std::isnan(value) ||
          (order->dist == schema::VecDist::L2 ? !(value <= t) : !(value >= t))) {
        continue;
      }
    }
    out.push_back({static_cast<std::uint32_t>(i), value});
  }
  std::stable_sort(out.begin(), out.end(),
                   [&](const search::VectorHit& a, const search::VectorHit& b) {
                     return search::vector_hit_before(a, b, order->dist);
                   });
  // Cut only after sorting, so that the best k remain and not the first k slots.
  if (out.size() > spec->k) out.resize(static_cast<std::size_t>(spec->k));
  return out;
}

search::SearchResponse merge_overlay_vector_hits(search::SearchResponse response,
                                                 const Overlay& overlay,
                                                 const schema::Schema& schema,
                                                 const search::SearchRequest& request,
                                                 const search::HybridExtra* fused,
                                                 OverlayVectorMergeInputs inputs) {
  const auto order = search::vector_merge_order(request, schema);
  // Callers must pass a request that has a vector query.
  auto spec = search::parse_vector_query(*request.vector_query, schema);
  if (!order || !spec || spec->id || response.kind == search::SearchResponse::Kind::Grouped) {
    return response;
  }
  // The segments refused sort clauses that do not parse.
  std::vector<search::SortSpec> specs;
  if (request.sort_by) {
    if (auto parsed = search::parse_sort_by(*request.sort_by, schema)) specs = std::move(*parsed);
  }
  // With fused scores (a hybrid query fused over the segments and the overlay) the overlay's
  // documents take their place among the segment hits; else they follow them.
  // Fused, the overlay's members are its fused documents: vector results among the bundle's
  // k nearest and the documents the text matches.
  const bool placed = order->hybrid && fused != nullptr;
  std::vector<search::VectorHit> found;
  absl::flat_hash_map<std::uint32_t, float> fused_score;
  absl::flat_hash_map<std::uint32_t, float> distance;
  if (placed) {
    // Holds just the vector results, so a lookup here also tells whether a fused document was
    // found by its vector or only by its text.
    for (const search::VectorHit& h : fused->hits) distance.emplace(h.doc, h.value);
    for (const search::DocScore& d : fused->fused) {
      fused_score.emplace(d.doc, d.score);
      const auto it = distance.find(d.doc);
      // A document matched only by text gets NaN. With vector hit 2 at 0.3 and fused documents 2
      // and 5, `found` holds 2 with 0.3 and 5 with NaN.
      found.push_back({d.doc, it != distance.end() ? it->second : std::nanf("")});
    }
  } else {
    found = fused != nullptr ? fused->hits : overlay_vector_hits(overlay, schema, request);
  }
  // Each hit as a segment builds it: its score as text_match (the vector value in the
  // metric's direction, or the fused score), and the sort clauses' keys and geo distances.
  const bool keyed = overlay_sort_keyed(specs, inputs.join_sort);
  const bool nearest_point = specs.size() == 1 && specs[0].order == search::SortOrder::Asc;
  std::vector<search::SearchHit> added;
  // Appends to `added` in call order, and the stable sorts below keep that order among equal hits,
  // so the order in which each branch calls it matters.
  const auto add = [&](const search::VectorHit& h) {
    search::SearchHit hit;
    const schema::TypedDocument& d = *overlay.doc_at(h.doc);
    hit.set_document(d.to_json(schema));
    if (placed) {
      // `at` finds an entry for each hit, because `found` was filled from the same fused list as
      // `fused_score`.
      const float score = fused_score.at(h.doc);
      hit.hybrid_search_info = search::HybridSearchInfo{score};
      hit.text_match = search::text_match_of(score);
    } else if (!order->hybrid) {
      hit.text_match = search::text_match_of(search::oriented_vector_value(h.value, order->dist));
    }
    // Skips documents matched only by text, whose value is the NaN placeholder.
    if (!placed || distance.contains(h.doc)) hit.vector_distance = h.value;
    if (keyed) attach_overlay_sort_keys(hit, d, schema, specs, inputs.join_sort, nearest_point);
    added.push_back(std::move(hit));
  };
  std::vector<search::SearchHit> hits;
  std::uint64_t appended = 0;
  if (!specs.empty()) {
    // Placed by the sort clauses as the segments' merge places its hits: equal hits newest
    // first (the overlay's latest, then the segments'), unless the order walks a sort index
    // oldest first.
    std::ranges::sort(found, [&](const search::VectorHit& a, const search::VectorHit& b) {
      // Slot order stands for age here. With slots 1 and 4 equal under the clauses, newest first
      // gives 4 then 1, and oldest first gives 1 then 4.
      return inputs.oldest_first ? a.doc < b.doc : a.doc > b.doc;
    });
    std::ranges::for_each(found, add);
    // Counted before `added` is moved from; the other branches do the same.
    appended = added.size();
    if (inputs.oldest_first) {
      hits = std::move(response.hits);
      for (auto& h : added) hits.push_back(std::move(h));
    } else {
      hits = std::move(added);
      for (auto& h : response.hits) hits.push_back(std::move(h));
    }
    search::MergeContext ctx{specs, &schema, true};
    // Only pure vector hits are compared with the metric's direction in mind; a hybrid merge
    // leaves it unset.
    if (!order->hybrid) ctx.vector_scores = order->dist;
    std::ranges::stable_sort(hits, [&](const search::SearchHit& a, const search::SearchHit& b) {
      return search::compare_merged_hits(a, b, ctx) < 0;
    });
  } else if (!order->hybrid) {
    // Equal hits go newest first, as one segment orders them by document number: the
    // overlay's later documents, then the segments' (the sort below is stable).
    std::ranges::for_each(std::views::reverse(found), add);
    appended = added.size();
    hits = std::move(added);
    for (auto& h : response.hits) hits.push_back(std::move(h));
    search::sort_vector_hits(hits, *order);
  } else {
    std::ranges::for_each(found, add);
    appended = added.size();
    hits = std::move(response.hits);
    for (auto& h : added) hits.push_back(std::move(h));
    // Without fused scores there is no sort: the segment hits keep their order and the overlay's
    // follow.
    if (placed) search::sort_vector_hits(hits, *order);
  }
  if (!order->hybrid) {
    // A pure vector query finds at most k documents in all, so both the list and the count are
    // capped: 8 found plus 5 appended with k = 10 gives 10. A hybrid query also counts text
    // matches, so its count is not capped by k.
    if (hits.size() > spec->k) hits.resize(static_cast<std::size_t>(spec->k));
    response.found = std::min<std::uint64_t>(response.found + appended, spec->k);
  } else {
    response.found += appended;
  }
  response.found = search::found_count(response.found, request.limit_hits);
  // Counts the overlay's documents whether or not they matched.
  response.out_of += overlay.doc_count();
  // Comes last because it needs the complete ordered list: a page cut earlier could miss overlay
  // hits or pins that belong on it.
  cut_page_over_overlay(response, std::move(hits), overlay, schema, request, inputs.filter,
                        inputs.join, std::move(inputs.segment_pins));
  return response;
}

}  // namespace halvex::collection
