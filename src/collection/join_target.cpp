// JoinTarget: a joined collection's snapshot, its live copies and its matching documents.
#include "collection/join_target.hpp"

#include <algorithm>

#include "collection/snapshot_search.hpp"
#include "filter/document_match.hpp"
#include "filter/segment_eval.hpp"
#include "index/reference_index.hpp"
#include "search/decay.hpp"
#include "search/key_schema_view.hpp"

namespace halvex::collection {
namespace {

// Integers beyond 2^53 may be rounded: the int64 9007199254740993 becomes 9007199254740992. Values
// of other kinds, arrays included, give none.
std::optional<double> number_in(const schema::FieldValue& value) {
  if (const auto* i = std::get_if<std::int32_t>(&value.v)) return static_cast<double>(*i);
  if (const auto* i = std::get_if<std::int64_t>(&value.v)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<double>(&value.v)) return *f;
  return std::nullopt;
}

void sort_unique(std::vector<std::string>& v) {
  // std::unique drops only neighbouring equals, so the sort must come first.
  std::ranges::sort(v);
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::vector<std::string> reference_keys_of(const schema::FieldValue& value) {
  std::vector<std::string> out;
  index::append_reference_keys(value, out);
  return out;
}

std::optional<std::uint16_t> reference_field_to(const schema::Schema& schema,
                                                std::string_view name_a, std::string_view name_b) {
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const auto target = index::parse_reference(schema.fields[i]);
    // Only the collection part of the reference is compared. If fields 1 and 2 both refer to the
    // same collection, field 1 is returned and field 2 is never used.
    if (target && (target->first == name_a || target->first == name_b)) {
      return static_cast<std::uint16_t>(i);
    }
  }
  return std::nullopt;
}

// Members are initialized in the order the class declares them. collection_ must stay declared
// before schema_ and snap_, which read through it after the parameter has been moved from.
JoinTarget::JoinTarget(std::string written, std::string resolved,
                       std::shared_ptr<Collection> collection,
                       const search::ProjectionLists* key_fields)
    : written_(std::move(written)),
      resolved_(std::move(resolved)),
      collection_(std::move(collection)),
      schema_(collection_->schema()),
      snap_(collection_->snapshot()) {
  // Computed once per snapshot, so the matching methods can drop deleted and overlay-held copies
  // by one bitmap subtraction instead of a lookup per document.
  hidden_ = shadowed_deletions(*snap_.bundle, *snap_.overlay);
  if (key_fields == nullptr) return;
  if (auto view = search::key_schema_view(*schema_, *key_fields)) {
    // The view keeps the full schema in `complete`; this has to happen before schema_ is replaced
    // on the next line. When there is no view, schema() stays the collection's own.
    view->complete = schema_;
    schema_ = std::make_shared<const schema::Schema>(std::move(*view));
  }
}

std::optional<LiveCopy> JoinTarget::find_live(std::string_view id) const {
  const Overlay& overlay = *snap_.overlay;
  if (!overlay.empty()) {
    // The pointer refers into the overlay of this object's snapshot, so a LiveCopy must not
    // outlive its JoinTarget or be handed to another one.
    if (const auto* doc = overlay.get(id)) return LiveCopy{doc, 0, 0};
    if (overlay.is_tombstoned(id)) return std::nullopt;
  }
  const index::IndexBundle& bundle = *snap_.bundle;
  for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
    const auto n = bundle.segments[s]->find_document(id);
    if (!n) continue;
    // A deleted copy does not end the search: an id deleted in segment 0 and written again into
    // segment 2 is found there. Segments beyond the end of `deleted` count as having no deletions.
    if (s < bundle.deleted.size() && bundle.deleted[s].contains(*n)) continue;
    return LiveCopy{nullptr, static_cast<std::uint32_t>(s), *n};
  }
  return std::nullopt;
}

std::vector<std::string> JoinTarget::matching_ids(const filter::FilterNode& filter) const {
  std::vector<std::string> out;
  const index::IndexBundle& bundle = *snap_.bundle;
  for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
    const index::IndexSegment& seg = *bundle.segments[s];
    Roaring matched = filter::evaluate_filter_on_segment(filter, seg);
    // Done whether or not the overlay's copy matches. If the overlay replaced document 7 and only
    // its old values fit the filter, 7 must not be reported.
    if (s < hidden_.size()) matched -= hidden_[s];
    for (const std::uint32_t d : matched) {
      if (d < seg.docs.ids.size()) out.emplace_back(seg.docs.ids[d]);
    }
  }
  const Overlay& overlay = *snap_.overlay;
  for (std::size_t i = 0; i < overlay.slot_count(); ++i) {
    // A slot of the overlay can be empty, so slot_count() is an upper bound on its documents.
    if (!overlay.doc_at(i)) continue;
    const schema::TypedDocument& doc = *overlay.doc_at(i);
    if (filter::document_matches_filter(filter, doc)) out.push_back(doc.id);
  }
  sort_unique(out);
  return out;
}

// Works segment by segment like matching_ids, but collects what the matching documents refer to
// rather than their own ids. Keys are gathered with repeats and made unique at the end.
std::vector<std::string> JoinTarget::matching_keys(const filter::FilterNode& filter,
                                                   std::uint16_t field_id) const {
  std::vector<std::string> out;
  const index::IndexBundle& bundle = *snap_.bundle;
  for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
    const index::IndexSegment& seg = *bundle.segments[s];
    Roaring matched = filter::evaluate_filter_on_segment(filter, seg);
    if (s < hidden_.size()) matched -= hidden_[s];
    // With nothing matched, neither the reference index nor the stored column needs to be looked
    // at.
    if (matched.isEmpty()) continue;
    const auto ref = seg.references.find(field_id);
    if (ref == seg.references.end()) {
      // A segment built without the reference index: the stored values.
      const index::DocColumn* column = seg.docs.column(field_id);
      if (column == nullptr) continue;
      for (const std::uint32_t d : matched) {
        if (auto v = column->get(d)) {
          for (std::string& k : reference_keys_of(*v)) out.push_back(std::move(k));
        }
      }
      continue;
    }
    const index::ReferenceIndex& r = ref->second;
    // Picks the shorter walk: with 1000 matching documents and 10 distinct keys, 10 bitmap tests
    // replace 1000 document reads.
    if (matched.cardinality() > r.keys.size()) {
      // Fewer distinct keys than matching documents: each key once.
      for (std::size_t i = 0; i < r.keys.size(); ++i) {
        // Only whether some matching document holds the key matters here, so a yes/no intersection
        // test does instead of counting.
        if (r.key_docs[i].intersect(matched)) out.push_back(r.keys[i]);
      }
    } else {
      for (const std::uint32_t d : matched) {
        for (const std::string& k : r.keys_of(d)) out.push_back(k);
      }
    }
  }
  const Overlay& overlay = *snap_.overlay;
  for (std::size_t i = 0; i < overlay.slot_count(); ++i) {
    if (!overlay.doc_at(i)) continue;
    const schema::TypedDocument& doc = *overlay.doc_at(i);
    if (!filter::document_matches_filter(filter, doc)) continue;
    if (const schema::FieldValue* v = doc.value_of(field_id)) {
      for (std::string& k : reference_keys_of(*v)) out.push_back(std::move(k));
    }
  }
  // The same key can come from several documents, segments and the overlay; the caller gets it
  // once, in byte order.
  sort_unique(out);
  return out;
}

std::optional<double> JoinTarget::number_of(const LiveCopy& copy, std::uint16_t field_id) const {
  if (copy.overlay != nullptr) {
    const schema::FieldValue* v = copy.overlay->value_of(field_id);
    return v != nullptr ? number_in(*v) : std::nullopt;
  }
  const index::IndexSegment& seg = *snap_.bundle->segments[copy.segment];
  const auto si = seg.sort_indexes.find(field_id);
  // When the field has a sort index its answer is final: a missing number there is not looked up
  // again in the stored column.
  if (si != seg.sort_indexes.end()) {
    if (copy.doc >= si->second.column.doc_count()) return std::nullopt;
    const auto n = search::sort_column_number(si->second.column, copy.doc);
    if (!n) return std::nullopt;
    return n->as_f64();
  }
  const index::DocColumn* column = seg.docs.column(field_id);
  if (column == nullptr) return std::nullopt;
  const auto v = column->get(copy.doc);
  return v ? number_in(*v) : std::nullopt;
}

// Returns a copy of the value, so it stays usable independently of the snapshot. Unlike number_of
// it reads the stored column, never the sort index, and keeps the value's own type.
std::optional<schema::FieldValue> JoinTarget::value_of(const LiveCopy& copy,
                                                       std::uint16_t field_id) const {
  if (copy.overlay != nullptr) {
    const schema::FieldValue* v = copy.overlay->value_of(field_id);
    return v != nullptr ? std::optional<schema::FieldValue>(*v) : std::nullopt;
  }
  const index::IndexSegment& seg = *snap_.bundle->segments[copy.segment];
  const index::DocColumn* column = seg.docs.column(field_id);
  if (column == nullptr) return std::nullopt;
  return column->get(copy.doc);
}

std::optional<schema::TypedDocument> JoinTarget::document_of(const LiveCopy& copy) const {
  // The overlay's document is copied out, so a caller may change the result without touching the
  // snapshot.
  if (copy.overlay != nullptr) return *copy.overlay;
  return snap_.bundle->segments[copy.segment]->docs.get_document(copy.doc);
}

}  // namespace halvex::collection
