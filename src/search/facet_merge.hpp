// Facet counts of several segments folded into one list.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <limits>
#include <string>
#include <vector>

#include "index/facet_counts.hpp"

namespace halvex::search {

// Field name -> merged counts; fields keep the order in which a segment first reported them.
class MergedFacets {
 public:
  // Folds one segment's counts of one field in: equal value texts add their counts (the entry
  // keeps its first highlighted text, parent and sampled flag), statistics combine (min, max,
  // sum and count, the average recomputed), new values are appended, then the values are
  // re-sorted as one segment orders them: count descending, equal counts by value bytes. No
  // value is cut: the segments' lists must be whole. `total_values` is the number of merged
  // values, or for statistics alone the sum of the segments'.
  void merge_facet_counts(index::FacetCounts incoming);

  // Folds one segment's whole list in: a field named more than once in facet_by has one entry
  // per mention, and the n-th entry of a name folds into the n-th merged entry of that name.
  void merge_part(std::vector<index::FacetCounts> part);

  // Drains the map into the response's list, in first-report order, each field's values cut
  // to `max_values`.
  std::vector<index::FacetCounts> collect_facet_counts(
      std::size_t max_values = std::numeric_limits<std::size_t>::max());

 private:
  void merge_entry(std::string key, index::FacetCounts incoming);

  absl::flat_hash_map<std::string, std::size_t> by_name_;  // by name, or name '\0' mention
  std::vector<index::FacetCounts> fields_;
  std::vector<absl::flat_hash_map<std::string, std::size_t>> value_index_;  // parallel
};

}  // namespace halvex::search
