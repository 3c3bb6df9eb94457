// select_live, read_live and bundle_with_changes.
#include "collection/live_selection.hpp"

#include <algorithm>
#include <variant>

#include "builder/build_segment.hpp"
#include "collection/request_joins.hpp"
#include "filter/document_match.hpp"
#include "filter/eval_string_column.hpp"
#include "filter/segment_eval.hpp"

namespace halvex::collection {
namespace {

// Null stands both for a segment without a bitmap and for an empty one, so callers have one test
// to skip the subtraction. The pointer refers into `bundle`.
const Roaring* deletions_of(const index::IndexBundle& bundle, std::size_t s) {
  if (s >= bundle.deleted.size() || bundle.deleted[s].isEmpty()) return nullptr;
  return &bundle.deleted[s];
}

// The live copy of `id` in segment s, if any.
std::optional<std::uint32_t> live_in_segment(const index::IndexBundle& bundle, std::size_t s,
                                             std::string_view id) {
  auto n = bundle.segments[s]->find_document(id);
  if (!n) return std::nullopt;
  if (const Roaring* del = deletions_of(bundle, s); del != nullptr && del->contains(*n)) {
    return std::nullopt;
  }
  return n;
}

// Segments of 10 documents with 3 deleted and 5 with none give 12. The sum runs in 64 bits and is
// capped at UINT32_MAX, so a large total cannot wrap to a small one.
std::uint32_t saturating_live_count(const index::IndexBundle& b) {
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < b.segments.size(); ++s) {
    const std::uint64_t n = b.segments[s]->doc_count();
    const std::uint64_t d = s < b.deleted.size() ? b.deleted[s].cardinality() : 0;
    // The comparison keeps the unsigned subtraction from wrapping should a bitmap hold more
    // entries than the segment has documents.
    total += n > d ? n - d : 0;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

bool holds_string(const schema::FieldValue* v, std::string_view value) {
  // Matches a single string only; a string[] that contains the value does not count.
  const auto* s = v != nullptr ? std::get_if<std::string>(&v->v) : nullptr;
  return s != nullptr && *s == value;
}

// Segment s's documents whose `field` may hold `value`: its exact string index, else a read of
// the stored column.
Roaring string_candidates(const index::IndexSegment& seg, std::uint16_t field,
                          std::string_view value) {
  if (auto it = seg.string_filters.find(field); it != seg.string_filters.end()) {
    const Roaring* b = it->second.get(value);
    // The index is exact, so a value it does not know means no document holds it, and nothing
    // further is read.
    return b != nullptr ? *b : Roaring();
  }
  const filter::FilterValue wanted = filter::FilterValue::str(std::string(value));
  const filter::FilterMaps maps{seg.string_filters, seg.numeric_filters, seg.bool_filters};
  if (const auto col = filter::StringColumnMatch::equal_any(field, {&wanted, 1}, maps, seg.docs)) {
    return col->filter(seg.all_docs);
  }
  // Last resort when no string matcher could be built: every stored value of the field is read and
  // compared.
  Roaring out;
  const index::DocColumn* col = seg.docs.column(field);
  if (col == nullptr) return out;
  for (std::uint32_t n = 0; n < seg.doc_count(); ++n) {
    const auto v = col->get(n);
    if (v && holds_string(&*v, value)) out.add(n);
  }
  return out;
}

}  // namespace

// Lists segment by segment in ascending document number, then the overlay's documents. Each
// candidate is checked against the overlay by id, which costs little for few matches; select_live
// instead works out all hidden copies beforehand.
std::vector<LiveRef> select_live_string_equal(const index::IndexBundle& bundle,
                                              const Overlay& overlay, std::uint16_t field,
                                              std::string_view value) {
  std::vector<LiveRef> out;
  for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
    const index::IndexSegment& seg = *bundle.segments[s];
    Roaring candidates = string_candidates(seg, field, value);
    if (const Roaring* del = deletions_of(bundle, s)) candidates -= *del;
    for (std::uint32_t n : candidates) {
      if (n >= seg.docs.ids.size()) continue;
      // The overlay's copy or tombstone hides every segment copy of its id.
      if (overlay.contains(seg.docs.ids[n])) continue;
      out.push_back({static_cast<std::uint32_t>(s), n});
    }
  }
  overlay.for_each_doc([&](std::size_t p, const schema::TypedDocument& d) {
    if (holds_string(d.value_of(field), value)) {
      out.push_back({LiveRef::kOverlay, static_cast<std::uint32_t>(p)});
    }
  });
  return out;
}

// A null `filter` selects every live document. Without `joins`, join conditions are evaluated with
// no matcher and no leaf evaluator. The result is ordered by segment, then document number, with
// overlay documents last.
std::vector<LiveRef> select_live(const index::IndexBundle& bundle, const Overlay& overlay,
                                 const filter::FilterNode* filter, const RequestJoins* joins) {
  const std::size_t segments = bundle.segments.size();
  const filter::JoinDocumentMatcher* join_matcher =
      joins != nullptr ? &joins->document_matcher() : nullptr;
  const auto doc_matches = [&](const schema::TypedDocument& doc) {
    return filter == nullptr || filter::document_matches_filter(*filter, doc, join_matcher);
  };
  const auto segment_matches = [&](const index::IndexSegment& seg) {
    if (filter == nullptr) return seg.all_docs;
    filter::SegmentFilterView view = filter::SegmentFilterView::of(seg);
    // Declared outside the branch because the view keeps a pointer to it, which must stay valid
    // until the evaluation below returns.
    filter::JoinLeafEvaluator leaf;
    if (joins != nullptr) {
      leaf = [&](const filter::FilterNode::Join& j) {
        return joins->context().evaluate_join(j, seg);
      };
      view.join = &leaf;
    }
    return filter::evaluate_filter_on_segment(*filter, view);
  };
  // Segment copies the overlay hides: tombstoned or replaced ids, every live copy.
  std::vector<Roaring> covered(segments);
  const auto cover = [&](std::string_view id) {
    for (std::size_t s = 0; s < segments; ++s) {
      if (auto n = live_in_segment(bundle, s, id)) covered[s].add(*n);
    }
  };
  // Every overlay document covers its segment copies, whether or not it matches the filter. If an
  // update changed a colour from red to blue, a filter on red must not bring back the old copy.
  overlay.for_each_doc([&](std::size_t, const schema::TypedDocument& d) { cover(d.id); });
  for (const auto& id : overlay.tombstones()) cover(id);

  std::vector<LiveRef> out;
  for (std::size_t s = 0; s < segments; ++s) {
    // The filter's result is local to the segment, as are the deletion and cover bitmaps, so all
    // three use the same document numbers and can be subtracted directly.
    Roaring emit = segment_matches(*bundle.segments[s]);
    if (const Roaring* del = deletions_of(bundle, s)) emit -= *del;
    if (!covered[s].isEmpty()) emit -= covered[s];
    out.reserve(out.size() + emit.cardinality());
    for (std::uint32_t n : emit) out.push_back({static_cast<std::uint32_t>(s), n});
  }
  overlay.for_each_doc([&](std::size_t p, const schema::TypedDocument& d) {
    if (doc_matches(d)) out.push_back({LiveRef::kOverlay, static_cast<std::uint32_t>(p)});
  });
  return out;
}

// Gives none for a ref out of range or an emptied overlay slot. Deletions and the overlay's cover
// are not checked again, so the ref must come from a selection over this same bundle and overlay:
// a slot or document number means nothing elsewhere.
std::optional<schema::TypedDocument> read_live(const index::IndexBundle& bundle,
                                               const Overlay& overlay, LiveRef ref) {
  if (ref.in_overlay()) {
    if (ref.doc >= overlay.slot_count() || !overlay.doc_at(ref.doc)) return std::nullopt;
    return *overlay.doc_at(ref.doc);
  }
  if (ref.segment >= bundle.segments.size()) return std::nullopt;
  return bundle.segments[ref.segment]->docs.get_document(ref.doc);
}

std::uint64_t live_bytes(const index::IndexBundle& bundle, LiveRef ref) {
  // Zero means that no size is known here, as for overlay documents, and not that the document is
  // empty.
  if (ref.in_overlay() || ref.segment >= bundle.segments.size()) return 0;
  return bundle.segments[ref.segment]->docs.document_bytes(ref.doc);
}

// Builds a new bundle and leaves the given one as it was: segments are shared by pointer, while
// the deletion bitmaps are copied before `refs` are marked in them.
index::IndexBundle bundle_with_changes(const index::IndexBundle& bundle,
                                       const std::vector<LiveRef>& refs,
                                       std::vector<schema::TypedDocument> added) {
  index::IndexBundle next;
  next.schema = bundle.schema;
  next.segments = bundle.segments;
  next.deleted = bundle.deleted;
  // Gives every segment a bitmap, since the given list may be shorter and the loop below marks
  // only within its bounds.
  next.deleted.resize(next.segments.size());
  for (const LiveRef& r : refs) {
    // Refs into the overlay are ignored, as they have no segment to mark. A ref listed twice is
    // harmless, because a bitmap holds each number once.
    if (!r.in_overlay() && r.segment < next.deleted.size()) next.deleted[r.segment].add(r.doc);
  }
  if (!added.empty()) {
    for (std::size_t i = 0; i < added.size(); ++i) {
      // Document numbers are local to a segment, so the new one starts at 0 whatever numbers the
      // documents had before.
      added[i].doc_number = static_cast<std::uint32_t>(i);
    }
    index::IndexSegment built = builder::build_segment(*bundle.schema, std::move(added));
    std::uint64_t base = 0;
    for (const auto& seg : next.segments) {
      // The new segment starts after the furthest end of the present ones: offset 0 with 100
      // documents and offset 100 with 50 give 150. Adding in 64 bits keeps the sum from wrapping
      // before it is capped.
      base = std::max<std::uint64_t>(base, std::uint64_t{seg->doc_count()} + seg->doc_offset);
    }
    built.doc_offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(base, UINT32_MAX));
    next.segments.push_back(std::make_shared<const index::IndexSegment>(std::move(built)));
    // Keeps `deleted` parallel to `segments`, with an empty bitmap for the segment just added.
    next.deleted.emplace_back();
  }
  // Segments saved before keep their files, but the new deletion bitmaps (and any new segment)
  // need a save of their own: a fresh generation, as after a compaction.
  next.generation = 0;
  next.persisted = false;
  // Counted last, once segments and bitmaps are final: 150 live documents less 2 newly deleted
  // plus 3 added give 151.
  next.doc_count = saturating_live_count(next);
  return next;
}

}  // namespace halvex::collection
