// Hit ordering: the comparison of two candidate documents under a sort clause list, and the
// per-clause keys that have to be computed before sorting (decay, geo, JOIN).
//
// Every order here is a strict weak order ending in a tie-break on the document number
// (larger first), so the result never depends on the sorting algorithm. A NaN key (score,
// decay, geo distance, vector distance) has one fixed place: after every number, in either
// direction, and equal to other NaNs.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "index/doc_column.hpp"
#include "index/filter_indexes.hpp"
#include "index/geo_index.hpp"
#include "index/sort_index.hpp"
#include "search/sort_spec.hpp"

namespace halvex::index {
struct IndexSegment;
struct ReferenceIndex;
}  // namespace halvex::index

namespace halvex::search {

// One hit of a page: document number and its relevance score (never a sort key).
struct ScoredDoc {
  std::uint32_t doc = 0;
  float score = 0;
  bool operator==(const ScoredDoc&) const = default;
};

// Document number -> vector value of a vector query (lower is nearer).
using VectorDistanceMap = absl::flat_hash_map<std::uint32_t, float>;

// What ordering reads of one segment: its sort indexes, geo indexes and document-store
// columns. Plain pointers into the segment, which must outlive every use.
struct SortSource {
  const index::FieldMap<index::SortIndex>* sort_indexes = nullptr;
  const index::FieldMap<index::GeoIndex>* geo = nullptr;
  std::span<const index::DocColumn> columns;

  static SortSource of(const index::IndexSegment& segment);

  const index::SortIndex* sort_index(std::uint16_t field_id) const;
  const index::GeoIndex* geo_index(std::uint16_t field_id) const;
};

// Values of a JOIN clause for the candidates: an array of `m` values indexed by document
// number, NaN where a candidate has no referenced value; nullopt when the clause cannot be
// resolved (unknown collection, field or reference). Supplied by the search when it has a
// join context; without one JOIN clauses order nothing.
using JoinSortKeys = std::function<std::optional<std::vector<double>>(
    const SortSpec::Join& clause, const Roaring& candidates, std::uint32_t m)>;

// The pieces of a JOIN key lookup that need no registry (the search resolves the collection
// through its join context first):
//
// The reference index of the searched segment whose target collection is `resolved_name` or
// `written_name`; of several, the one of the smallest field id (map order is not stable).
const index::ReferenceIndex* find_join_reference(
    const index::FieldMap<index::ReferenceIndex>& references, std::string_view resolved_name,
    std::string_view written_name);

// For each candidate, the value of field `field_id` of the document its first referenced key
// names in `referenced` (the referenced collection's primary segment), from that segment's
// sort index; NaN without a reference, a found document or a numeric value. `m` entries.
std::vector<double> join_sort_values(const Roaring& candidates, std::uint32_t m,
                                     const index::ReferenceIndex& reference,
                                     const index::IndexSegment& referenced, std::uint16_t field_id);

// One optional array per clause, in clause order, indexed by document number; entries of
// documents that are not candidates are never read.
struct SortKeyTable {
  std::vector<std::optional<std::vector<double>>> keys;
};

// Keys of the decay, geo and JOIN clauses (every entry absent when there is none of them).
// `join` may be null (no join context).
SortKeyTable fetch_sort_keys(const Roaring& candidates, std::span<const SortSpec> specs,
                             const SortSource& source, const JoinSortKeys* join);

// The squared approximate distance of (lat, lng) from (lat0, lng0) used by geo ordering.
double geo_sort_distance(double lat, double lng, double lat0, double lng0);
// The key of the geo index's nearest-first walk (a lone ascending geo clause): plain squared
// degrees.
double geo_walk_distance(double lat, double lng, double lat0, double lng0);

// The point of document `doc` that a nearest-first walk of `gi` from (lat0, lng0) meets first:
// of a geopoint[] value (`column` of the field) the point nearest by geo_walk_distance (the
// first of equal ones), else the index's point of the document.
std::pair<double, double> geo_walk_point(const index::GeoIndex& gi, const index::DocColumn* column,
                                         std::uint32_t doc, double lat0, double lng0);

// Everything a comparison reads. `keys` comes from fetch_sort_keys over the same clauses;
// `vector_distances` may be null or empty.
struct HitCompareContext {
  std::span<const SortSpec> specs;
  std::span<const float> scores;  // by document number; missing entries read as 0
  const SortSource* source = nullptr;
  const SortKeyTable* keys = nullptr;
  const VectorDistanceMap* vector_distances = nullptr;
};

// Resolves the clauses' columns once, then compares any number of document pairs.
// less means the first document comes first.
class HitComparator {
 public:
  explicit HitComparator(const HitCompareContext& ctx);

  std::weak_ordering compare(std::uint32_t a, std::uint32_t b) const;
  bool operator()(std::uint32_t a, std::uint32_t b) const { return compare(a, b) < 0; }

 private:
  struct Clause {
    const SortSpec* spec = nullptr;
    const index::SortColumn* column = nullptr;  // Field clauses with a sort index
    const std::vector<double>* keys = nullptr;  // Decay, Geo (with a geo index), Join
  };
  float score(std::uint32_t doc) const;

  HitCompareContext ctx_;
  std::vector<Clause> clauses_;
};

// Orders documents a and b (less: a first). Builds a HitComparator for one comparison; use
// HitComparator directly for sorting.
std::weak_ordering compare_hits(std::uint32_t a, std::uint32_t b, const HitCompareContext& ctx);

}  // namespace halvex::search
