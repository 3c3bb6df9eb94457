// RequestJoins::facets: facet counts over fields of referenced collections.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "common/exact_sum.hpp"

#include "collection/request_joins.hpp"
#include "index/reference_index.hpp"

namespace halvex::collection {
namespace {

using schema::FieldType;

// The string values of a referenced field's value (string and string[]).
void string_values(const schema::FieldValue& value, std::vector<std::string>& out) {
  if (const auto* s = std::get_if<std::string>(&value.v)) {
    out.push_back(*s);
  } else if (const auto* list = std::get_if<schema::OptStringList>(&value.v)) {
    // Null elements of a string[] are left out, while a repeated element is kept, so ["x", "x"]
    // yields two entries.
    for (const auto& e : *list) {
      if (e) out.push_back(*e);
    }
  }
}

// How often each distinct key of `ref` is referenced by the candidates. Walks the keys when
// there are fewer of them than candidates and no document repeats a key; else the documents.
std::vector<std::pair<std::string_view, std::uint64_t>> referenced_keys(
    const index::ReferenceIndex& ref, const Roaring& candidates) {
  std::vector<std::pair<std::string_view, std::uint64_t>> out;
  if (candidates.cardinality() > ref.keys.size()) {
    std::uint64_t pairs = 0;
    // A bitmap holds a document once however often it repeats the key. The totals agree only when
    // nothing is repeated: one document listing "a" twice gives 1 pair here against 2 stored keys,
    // and the bitmaps would then count too low.
    for (const Roaring& docs : ref.key_docs) pairs += docs.cardinality();
    if (pairs == ref.doc_keys.size()) {
      for (std::size_t i = 0; i < ref.keys.size(); ++i) {
        const std::uint64_t n = ref.key_docs[i].and_cardinality(candidates);
        // The pairs hold views, not copies, so the index must outlive the result.
        if (n > 0) out.emplace_back(ref.keys[i], n);
      }
      return out;
    }
  }
  absl::flat_hash_map<std::string_view, std::uint64_t> counts;
  for (const std::uint32_t d : candidates) {
    for (const std::string& key : ref.keys_of(d)) ++counts[key];
  }
  // Hash order is arbitrary here. That does no harm: minimum, maximum and exact sum do not depend
  // on it, and text counts are sorted afterwards.
  out.assign(counts.begin(), counts.end());
  return out;
}

// Statistics of the referenced values, each key's value taken `times` times; the sum exact
// (each product split into its rounded value and its error), as for fields of the collection.
template <class ValueOf>
std::optional<index::FacetStats> reference_stats(
    const std::vector<std::pair<std::string_view, std::uint64_t>>& keys, ValueOf value_of) {
  index::FacetStats s;
  s.min = std::numeric_limits<double>::infinity();
  s.max = -std::numeric_limits<double>::infinity();
  common::ExactSum sum;
  for (const auto& [key, times] : keys) {
    const auto v = value_of(key);
    // A key without a number adds nothing, not even to the count, so the average covers only
    // references that led to a value.
    if (!v) continue;
    s.min = std::min(s.min, *v);
    s.max = std::max(s.max, *v);
    const auto t = static_cast<double>(times);
    const double product = *v * t;
    sum.add(product);
    // fma computes v * t - product with a single rounding, which gives what the product lost. For
    // 0.1 taken 3 times the product is slightly above the exact result and this adds about
    // -2.8e-17. An infinite product is left out, since subtracting it could turn the sum into NaN.
    if (std::isfinite(product)) sum.add(std::fma(*v, t, -product));
    s.count += times;
  }
  // Without this return the result would carry the infinite starting bounds and an average of 0 /
  // 0.
  if (s.count == 0) return std::nullopt;
  s.sum = sum.value();
  s.sum_parts.assign(sum.parts().begin(), sum.parts().end());
  s.avg = s.sum / static_cast<double>(s.count);
  return s;
}

}  // namespace

std::vector<index::FacetCounts> RequestJoins::facets(std::span<const search::ReferenceFacet> pairs,
                                                     const Roaring& candidates,
                                                     const index::IndexSegment& segment,
                                                     std::size_t max_facet_values) const {
  return reference_facets(pairs, max_facet_values,
                          [&](std::uint16_t ref_field)
                              -> std::optional<std::vector<std::pair<std::string_view, std::uint64_t>>> {
                            const auto it = segment.references.find(ref_field);
                            // No value makes reference_facets leave the facet out altogether; an
                            // empty list would still produce a facet, with nothing counted.
                            if (it == segment.references.end()) return std::nullopt;
                            return referenced_keys(it->second, candidates);
                          });
}

// Does for documents held in memory what facets() does for a segment: `candidates` are positions
// in `docs`, and the keys come from the documents' own values.
std::vector<index::FacetCounts> RequestJoins::document_facets(
    std::span<const search::ReferenceFacet> pairs,
    std::span<const schema::TypedDocument* const> docs, const Roaring& candidates,
    std::size_t max_facet_values) const {
  if (docs.empty()) return {};
  // The keys are copied out of the documents: the counts view them.
  std::vector<std::string> keys;
  return reference_facets(
      pairs, max_facet_values,
      [&](std::uint16_t ref_field)
          -> std::optional<std::vector<std::pair<std::string_view, std::uint64_t>>> {
        // Clearing invalidates the views returned for the previous field. This works because
        // reference_facets is done with one field's keys before it asks for the next.
        keys.clear();
        for (const std::uint32_t pos : candidates) {
          // The bitmap iterates in ascending order, so after the first position past the end no
          // later one can be valid.
          if (pos >= docs.size()) break;
          if (const schema::FieldValue* v = docs[pos]->value_of(ref_field)) {
            index::append_reference_keys(*v, keys);
          }
        }
        // Counting starts only after all keys are gathered: a growing vector may move its strings
        // and leave the views dangling.
        absl::flat_hash_map<std::string_view, std::uint64_t> counts;
        for (const std::string& key : keys) ++counts[key];
        return std::vector<std::pair<std::string_view, std::uint64_t>>(counts.begin(),
                                                                       counts.end());
      });
}

// Shared by both entry points, which differ only in `keys_of_field`, the source of (key, times
// referenced) pairs. A pair whose collection, field or reference cannot be resolved, or whose
// field type cannot be faceted, is skipped, so the result may be shorter than `pairs` and must be
// matched by field_name, not by position.
std::vector<index::FacetCounts> RequestJoins::reference_facets(
    std::span<const search::ReferenceFacet> pairs, std::size_t max_facet_values,
    const std::function<std::optional<std::vector<std::pair<std::string_view, std::uint64_t>>>(
        std::uint16_t)>& keys_of_field) const {
  std::vector<index::FacetCounts> out;
  for (const search::ReferenceFacet& pair : pairs) {
    const auto joined = target(pair.collection);
    if (!joined) continue;
    const auto field = joined->schema().field_id(pair.field);
    if (!field) continue;
    // The reference may name the collection either by its resolved name or as the search wrote it;
    // the first such field in schema order supplies the keys.
    const auto ref_field =
        reference_field_to(*searched_schema_, joined->resolved(), pair.collection);
    if (!ref_field) continue;
    const auto code = joined->schema().fields[*field].type.code;
    const bool numeric =
        code == FieldType::Int32 || code == FieldType::Int64 || code == FieldType::Float64;
    const bool text =
        code == FieldType::Text || code == FieldType::String || code == FieldType::StringArray;
    if (!numeric && !text) continue;
    // Asked for last, because gathering keys walks the candidates and would be wasted on a pair
    // that the checks above reject.
    const auto keys = keys_of_field(*ref_field);
    if (!keys) continue;

    index::FacetCounts fc;
    fc.field_name = "$" + pair.collection + "." + pair.field;
    if (numeric) {
      fc.stats = reference_stats(*keys, [&](std::string_view key) -> std::optional<double> {
        // A reference to a document that is deleted or was never there has no live copy and counts
        // for nothing.
        const auto copy = joined->find_live(key);
        if (!copy) return std::nullopt;
        return joined->number_of(*copy, *field);
      });
      // For numbers the total is the count of references that had a value; for text below it is
      // the number of distinct values.
      if (fc.stats) fc.total_values = fc.stats->count;
    } else {
      absl::flat_hash_map<std::string, std::uint64_t> counts;
      std::vector<std::string> values;
      for (const auto& [key, times] : *keys) {
        const auto copy = joined->find_live(key);
        if (!copy) continue;
        const auto v = joined->value_of(*copy, *field);
        if (!v) continue;
        values.clear();
        string_values(*v, values);
        // Different keys with the same value add up: if "a" is referenced 3 times and "b" 2 times
        // and both hold "x", then "x" gets 5. A value repeated within one string[] adds `times`
        // again for each repeat.
        for (std::string& value : values) counts[std::move(value)] += times;
      }
      // Taken before the list is cut, so it still tells how many distinct values there were.
      fc.total_values = counts.size();
      fc.counts.reserve(counts.size());
      for (auto& [value, count] : counts) {
        fc.counts.push_back({value, value, std::nullopt, count});
      }
      // Ties are broken by value, since the map's order is arbitrary and would otherwise decide
      // which of two equal counts survives the cut.
      std::ranges::sort(fc.counts,
                        [](const index::FacetValueCount& a, const index::FacetValueCount& b) {
                          if (a.count != b.count) return a.count > b.count;
                          return a.value < b.value;
                        });
      if (fc.counts.size() > max_facet_values) fc.counts.resize(max_facet_values);
    }
    out.push_back(std::move(fc));
  }
  return out;
}

}  // namespace halvex::collection
