// Facet counts of several segments folded into one list.
#include "search/facet_merge.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <string>

#include "common/exact_sum.hpp"

namespace halvex::search {

// Folds the facet lists of several segments into one, kept in a vector beside hash maps that hold
// positions: one from entry key to entry, and one per entry from value text to its place in the
// counts. Both ways in, a single entry or a segment's whole list, choose a key and hand over to
// the same merge step. Folding keeps every value; lists are cut only when the result is drained,
// which also empties the state.
void MergedFacets::merge_facet_counts(index::FacetCounts incoming) {
  std::string key = incoming.field_name;
  merge_entry(std::move(key), std::move(incoming));
}

void MergedFacets::merge_part(std::vector<index::FacetCounts> part) {
  absl::flat_hash_map<std::string, std::size_t> mentions;
  for (index::FacetCounts& fc : part) {
    const std::size_t n = mentions[fc.field_name]++;
    std::string key = fc.field_name;
    // With `price` listed twice, the keys are `price` and then `price`, a zero byte and `1`, so
    // the second mention never adds its counts to the first.
    if (n > 0) key.append(1, '\0').append(std::to_string(n));
    merge_entry(std::move(key), std::move(fc));
  }
}

void MergedFacets::merge_entry(std::string key, index::FacetCounts incoming) {
  auto [it, inserted] = by_name_.try_emplace(std::move(key), fields_.size());
  // The first list for a key is stored as it came, without sorting. If a value text repeats in it,
  // the first position is the one remembered.
  if (inserted) {
    absl::flat_hash_map<std::string, std::size_t> values;
    for (std::size_t i = 0; i < incoming.counts.size(); ++i) {
      values.try_emplace(incoming.counts[i].value, i);
    }
    fields_.push_back(std::move(incoming));
    value_index_.push_back(std::move(values));
    return;
  }
  index::FacetCounts& entry = fields_[it->second];
  auto& values = value_index_[it->second];
  // Statistics of every segment combine; the average follows from the combined sum.
  if (incoming.stats && entry.stats) {
    index::FacetStats& s = *entry.stats;
    s.min = std::min(s.min, incoming.stats->min);
    s.max = std::max(s.max, incoming.stats->max);
    // Exact parts added: the same sum whatever the segments and their order.
    const auto exact = [](const index::FacetStats& x) {
      return x.sum_parts.empty() ? common::ExactSum(std::span(&x.sum, 1))
                                 : common::ExactSum(x.sum_parts);
    };
    common::ExactSum sum = exact(s);
    sum.add(exact(*incoming.stats));
    s.sum = sum.value();
    s.sum_parts.assign(sum.parts().begin(), sum.parts().end());
    s.count =
        incoming.stats->count > UINT64_MAX - s.count ? UINT64_MAX : s.count + incoming.stats->count;
    if (s.count > 0) s.avg = s.sum / static_cast<double>(s.count);
  } else if (incoming.stats) {
    entry.stats = incoming.stats;
  }
  const bool values_counted = !entry.counts.empty() || !incoming.counts.empty();
  const std::uint64_t incoming_total = incoming.total_values;
  for (index::FacetValueCount& v : incoming.counts) {
    auto [vit, fresh] = values.try_emplace(v.value, entry.counts.size());
    if (fresh) {
      entry.counts.push_back(std::move(v));
    } else {
      std::uint64_t& c = entry.counts[vit->second].count;
      c = v.count > std::numeric_limits<std::uint64_t>::max() - c
              ? std::numeric_limits<std::uint64_t>::max()
              : c + v.count;
    }
  }
  // As one segment orders them: count descending, equal counts by value bytes.
  std::ranges::sort(entry.counts,
                    [](const index::FacetValueCount& a, const index::FacetValueCount& b) {
                      if (a.count != b.count) return a.count > b.count;
                      return a.value < b.value;
                    });
  // Sorting has moved the values, so their stored positions are rewritten; otherwise the next fold
  // would add counts to the wrong values.
  for (std::size_t i = 0; i < entry.counts.size(); ++i) values[entry.counts[i].value] = i;
  // Two lists of 3 values with 2 in common give a total of 4, not 6. Totals are added up only when
  // neither side lists values.
  if (values_counted) {
    entry.total_values = entry.counts.size();
  } else {
    entry.total_values = incoming_total > UINT64_MAX - entry.total_values
                             ? UINT64_MAX
                             : entry.total_values + incoming_total;
  }
}

std::vector<index::FacetCounts> MergedFacets::collect_facet_counts(std::size_t max_values) {
  std::vector<index::FacetCounts> out = std::move(fields_);
  for (index::FacetCounts& f : out) {
    if (f.counts.size() > max_values) f.counts.resize(max_values);
  }
  // The positions in both maps refer to the list just moved out, so all three are cleared
  // together.
  fields_.clear();
  value_index_.clear();
  by_name_.clear();
  return out;
}

}  // namespace halvex::search
