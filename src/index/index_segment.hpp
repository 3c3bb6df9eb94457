// IndexSegment: one immutable index over a batch of documents numbered 0..n-1.
//
// Made by segment finishing or by the segment loader, trimmed with shrink_to_fit, then shared
// (std::shared_ptr<const IndexSegment>) and never changed: any number of threads read it
// without locking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fst.hpp"
#include "index/bool_filter_index.hpp"
#include "index/dense_bitmaps.hpp"
#include "index/doc_store.hpp"
#include "index/geo_index.hpp"
#include "index/id_map.hpp"
#include "index/inverted_index.hpp"
#include "index/memory_breakdown.hpp"
#include "index/numeric_filter_index.hpp"
#include "index/reference_index.hpp"
#include "index/sort_index.hpp"
#include "index/string_filter_index.hpp"
#include "index/vector_slot.hpp"
#include "schema/field_def.hpp"
#include "text/symspell_index.hpp"

namespace halvex::index {

// Words of the searchable text whose index term differs from the word itself.
struct PrefixMap {
  std::vector<std::string> words;  // distinct, ascending by bytes
  std::vector<std::string> terms;  // parallel to words

  // The term `word` was analysed into, or nullopt when it is not listed.
  std::optional<std::string_view> term_of(std::string_view word) const;
  void shrink_to_fit();

  bool operator==(const PrefixMap&) const = default;
};

using SortIndexMap = FieldMap<SortIndex>;

// Owned through a shared pointer (as in a bundle), a segment can hand out more owners: a search
// hit keeps its segment alive so that its document is read in place when it is written.
struct IndexSegment : std::enable_shared_from_this<IndexSegment> {
  DocStore docs;
  InvertedMap inverted;
  StringFilterMap string_filters;
  NumericFilterMap numeric_filters;
  BoolFilterMap bool_filters;
  SortIndexMap sort_indexes;
  text::SymSpellIndex symspell;
  common::Fst prefix_fst;  // lower-cased word -> weight
  PrefixMap prefix_map;
  GeoMap geo;
  VectorMap vectors;
  std::optional<DenseBitmaps> dense_bitmaps;  // only from a loaded bitmaps.bin
  Roaring all_docs;                           // 0..n-1
  IdMap id_map;
  ReferenceMap references;
  std::uint32_t doc_offset = 0;  // documents of earlier segments of one streaming build
  // Its memory was allocated apart from build temporaries: a packed copy, a loaded segment, or
  // a small write merged over packed segments (builder::rebuild_with_documents).
  bool packed = false;

  IndexSegment() = default;
  IndexSegment(IndexSegment&&) noexcept = default;
  IndexSegment& operator=(IndexSegment&&) noexcept = default;

  // The segment of no documents: every list and map empty, symspell's delete offsets {0}.
  static IndexSegment empty();

  // A segment holding `docs` with its derived parts in place: all_docs, the id map and the
  // reference indexes of the referencing fields of `fields` (schema order = field id). Every
  // other component starts empty; callers (the builder, tests) fill the ones they need.
  static IndexSegment from_docstore(DocStore docs, std::span<const schema::FieldDef> fields);

  std::uint32_t doc_count() const { return docs.doc_count; }

  // The document number of external id `id`, or nullopt.
  std::optional<std::uint32_t> find_document(std::string_view id) const { return id_map.find(id); }

  // Derives id_map from docs (after a build or a load).
  void derive_id_map() { id_map = IdMap::build(docs.ids, docs.doc_count); }
  // Rebuilds the reference indexes from docs and the schema's fields.
  void derive_references(std::span<const schema::FieldDef> fields) {
    references = build_reference_indexes(fields, docs.columns, docs.doc_count);
  }

  // Moves short posting lists into their compact form (FrozenFieldIndex::
  // compact_short_postings), releases spare list capacity before publication and logs
  // "index compacted". Leaves
  // bitmaps, the numeric and bool filter indexes, the R*-trees, vector indexes, dense bitmaps
  // and the prefix FST as they are.
  void shrink_to_fit();

  IndexMemoryBreakdown memory_breakdown() const { return index::memory_breakdown(*this); }

  // A deep copy with `packed` set, equal in every component. A build allocates its segment on
  // the pool threads between its own temporaries, whose freed blocks then sit in pages the
  // segment pins; a copy made on a thread that allocates nothing else takes dense pages and
  // lets the original's pages go back to the system. Nullopt for a segment with geo indexes
  // (their trees cannot be copied). Vector indexes and mapped files are shared, not copied.
  std::optional<IndexSegment> packed_copy() const;
};

// The bitmap of 0..n-1 (empty for 0).
Roaring all_docs_bitmap(std::uint32_t n);

}  // namespace halvex::index
