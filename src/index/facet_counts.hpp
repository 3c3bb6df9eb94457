// Facet counting over one segment's candidate documents.
//
// String fields count their most frequent values, either by dictionary codes of the document
// store (small candidate sets) or by intersecting the value bitmaps of the field's string
// filter index; numeric fields get min, max, sum and average. Nothing is precomputed.
#pragma once

#include <cstdint>
#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exact_sum.hpp"
#include "index/doc_store.hpp"
#include "schema/schema.hpp"

namespace halvex::index {

struct FacetField {
  std::uint16_t field_id = 0;
  std::string name;  // as written in facet_by
};

struct FacetStats {
  double min = 0;
  double max = 0;
  double sum = 0;
  double avg = 0;
  std::uint64_t count = 0;  // values behind the statistics (not shown), for combining
  // The exact sum behind `sum` (common::ExactSum parts), for combining: empty means `sum`.
  std::vector<double> sum_parts;
  bool operator==(const FacetStats&) const = default;
};

struct FacetValueCount {
  std::string value;
  std::string highlighted;
  std::optional<std::string> parent;  // compact JSON of the parent value; set by the search
  std::uint64_t count = 0;
  bool operator==(const FacetValueCount&) const = default;
};

struct FacetCounts {
  std::optional<FacetStats> stats;  // numeric fields with a value among the candidates
  std::string field_name;
  std::vector<FacetValueCount> counts;  // count descending, then value ascending by bytes
  std::uint64_t total_values = 0;       // distinct values counted that pass the facet query
  bool sampled = false;
  bool operator==(const FacetCounts&) const = default;
};

// Applies to the facet field whose name equals `field_name` byte for byte.
struct FacetQuery {
  std::string field_name;
  std::string text;
};

// The value bitmaps of one string field (its string filter index): values ascending by bytes,
// bitmaps parallel to them.
struct StringValueBitmaps {
  std::span<const std::string> values;
  std::span<const Roaring> bitmaps;
};

// What a count reads of the segment. The callable answers the string filter index of a field
// id (nullopt: none); it may be empty when the segment has none. `stopped` (may be empty) is
// asked before each field and every few thousand values, from any thread: once it answers
// true the counting stops and what it returns is incomplete (the caller drops it).
struct FacetSource {
  const DocStore& docs;
  const schema::Schema& schema;
  std::function<std::optional<StringValueBitmaps>(std::uint16_t)> string_filters;
  std::function<bool()> stopped = {};
};

// What a facet of a field of this type reports: value counts (string kinds), statistics
// (int32, int64, float) or nothing.
enum class FacetKind { None, Values, Stats };
FacetKind facet_kind(schema::FieldType type);

// The statistics of a numeric facet: integers summed exactly in 128 bits, floats as
// common::ExactSum parts, rounded once, so that they do not depend on how the values are
// split or ordered.
class FacetStatsTally {
 public:
  void add_integer(std::int64_t v) {
    note(static_cast<double>(v));
    whole_ += v;
  }
  void add_float(double x) {
    note(x);
    sum_.add(x);
  }
  // Integers added elsewhere (min and max already noted through note()).
  void note(double x) {
    min_ = std::min(min_, x);
    max_ = std::max(max_, x);
    ++count_;
  }
  void add_whole(__int128 v) { whole_ += v; }
  // nullopt when no value was added.
  std::optional<FacetStats> finish();

 private:
  double min_ = std::numeric_limits<double>::infinity();
  double max_ = -std::numeric_limits<double>::infinity();
  std::uint64_t count_ = 0;
  __int128 whole_ = 0;
  common::ExactSum sum_;
};

// The result of a string field whose values were counted elsewhere (each distinct value once,
// with the number of facet-set documents holding it), as compute_field_facets makes it: the
// facet query applied, `total_values`, the top `max_facet_values` values in result order.
FacetCounts facet_counts_of_values(
    const FacetField& field, std::span<const std::pair<std::string_view, std::uint64_t>> tallies,
    const std::optional<FacetQuery>& facet_query, std::size_t max_facet_values);

// The facet result of one field over `candidates`; nullopt when the field yields none
// (unsupported type, no usable column or index). Reads only.
std::optional<FacetCounts> compute_field_facets(const FacetSource& source,
                                                const Roaring& candidates,
                                                const std::optional<FacetQuery>& facet_query,
                                                std::size_t max_facet_values,
                                                const FacetField& field);

// compute_field_facets for each field, concurrently on the shared pool; the present results
// in the order of `fields`.
std::vector<FacetCounts> compute_facets_parallel(const FacetSource& source,
                                                 const Roaring& candidates,
                                                 const std::optional<FacetQuery>& facet_query,
                                                 std::size_t max_facet_values,
                                                 std::span<const FacetField> fields);

}  // namespace halvex::index
