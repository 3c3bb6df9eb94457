// The live documents of a collection that match a filter, in the order of live_documents:
// what the by-filter writes and the export read.
//
// The live view is the bundle's segments less their deletion bitmaps, with the overlay over
// them: an id the overlay tombstones or replaces has no segment copy left, and the overlay's
// documents follow the segments' in overlay order (the order of their last writes, as one
// segment of the same writes holds them). A filter is evaluated on each segment's index and,
// for overlay copies, on the document itself.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "collection/overlay.hpp"
#include "filter/filter_node.hpp"
#include "index/index_bundle.hpp"
#include "schema/typed_document.hpp"

namespace halvex::collection {

class RequestJoins;

// One selected document: a segment copy (segment, document number) or an overlay copy
// (segment kOverlay, its overlay position in `doc`).
struct LiveRef {
  static constexpr std::uint32_t kOverlay = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t segment = 0;
  std::uint32_t doc = 0;

  bool in_overlay() const { return segment == kOverlay; }
  bool operator==(const LiveRef&) const = default;
};

// Every live document of bundle + overlay that `filter` matches (all of them when null), in
// live_documents order. Reads ids only for overlay entries (one id-map lookup per entry and
// segment), never the stored documents. JOIN leaves are decided by `joins` as a search decides
// them (null: a JOIN matches nothing).
std::vector<LiveRef> select_live(const index::IndexBundle& bundle, const Overlay& overlay,
                                 const filter::FilterNode* filter,
                                 const RequestJoins* joins = nullptr);

// The live documents of bundle + overlay whose `field` holds a String equal to `value` byte
// for byte, in live_documents order (as select_live would give them). A segment's candidates
// come from its exact string index of `field` when it has one, else from its stored column;
// overlay copies are read directly. Deletions, tombstones and newer overlay copies are honoured
// in every segment.
std::vector<LiveRef> select_live_string_equal(const index::IndexBundle& bundle,
                                              const Overlay& overlay, std::uint16_t field,
                                              std::string_view value);

// The document a ref names, or none when the store cannot give it.
std::optional<schema::TypedDocument> read_live(const index::IndexBundle& bundle,
                                               const Overlay& overlay, LiveRef ref);
// About the bytes `ref`'s document takes as JSON text, without reading it; 0 when unknown (an
// overlay document, which is in memory already).
std::uint64_t live_bytes(const index::IndexBundle& bundle, LiveRef ref);

// `bundle` with the segment refs of `refs` added to its deletion bitmaps (overlay refs are
// ignored) and, when `added` holds documents, a segment of them appended. Same schema; the
// result is a new, unsaved bundle.
index::IndexBundle bundle_with_changes(const index::IndexBundle& bundle,
                                       const std::vector<LiveRef>& refs,
                                       std::vector<schema::TypedDocument> added);

}  // namespace halvex::collection
