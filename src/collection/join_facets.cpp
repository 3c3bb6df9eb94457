// RequestJoins::facets: facet counts over fields of referenced collections.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <limits>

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
    for (const Roaring& docs : ref.key_docs) pairs += docs.cardinality();
    if (pairs == ref.doc_keys.size()) {
      for (std::size_t i = 0; i < ref.keys.size(); ++i) {
        const std::uint64_t n = ref.key_docs[i].and_cardinality(candidates);
        if (n > 0) out.emplace_back(ref.keys[i], n);
      }
      return out;
    }
  }
  absl::flat_hash_map<std::string_view, std::uint64_t> counts;
  for (const std::uint32_t d : candidates) {
    for (const std::string& key : ref.keys_of(d)) ++counts[key];
  }
  out.assign(counts.begin(), counts.end());
  return out;
}

}  // namespace

std::vector<index::FacetCounts> RequestJoins::facets(std::span<const search::ReferenceFacet> pairs,
                                                     const Roaring& candidates,
                                                     const index::IndexSegment& segment,
                                                     std::size_t max_facet_values) const {
  std::vector<index::FacetCounts> out;
  for (const search::ReferenceFacet& pair : pairs) {
    const auto joined = target(pair.collection);
    if (!joined) continue;
    const auto field = joined->schema().field_id(pair.field);
    if (!field) continue;
    const auto ref_field =
        reference_field_to(*searched_schema_, joined->resolved(), pair.collection);
    if (!ref_field) continue;
    const auto ref_it = segment.references.find(*ref_field);
    if (ref_it == segment.references.end()) continue;
    const auto code = joined->schema().fields[*field].type.code;
    const bool numeric =
        code == FieldType::Int32 || code == FieldType::Int64 || code == FieldType::Float64;
    const bool text =
        code == FieldType::Text || code == FieldType::String || code == FieldType::StringArray;
    if (!numeric && !text) continue;

    index::FacetCounts fc;
    fc.field_name = "$" + pair.collection + "." + pair.field;
    const auto keys = referenced_keys(ref_it->second, candidates);
    if (numeric) {
      index::FacetStats s;
      s.min = std::numeric_limits<double>::infinity();
      s.max = -std::numeric_limits<double>::infinity();
      for (const auto& [key, times] : keys) {
        const auto copy = joined->find_live(key);
        if (!copy) continue;
        const auto v = joined->number_of(*copy, *field);
        if (!v) continue;
        s.min = std::min(s.min, *v);
        s.max = std::max(s.max, *v);
        s.sum += *v * static_cast<double>(times);
        s.count += times;
      }
      if (s.count > 0) {
        s.avg = s.sum / static_cast<double>(s.count);
        fc.stats = s;
        fc.total_values = s.count;
      }
    } else {
      absl::flat_hash_map<std::string, std::uint64_t> counts;
      std::vector<std::string> values;
      for (const auto& [key, times] : keys) {
        const auto copy = joined->find_live(key);
        if (!copy) continue;
        const auto v = joined->value_of(*copy, *field);
        if (!v) continue;
        values.clear();
        string_values(*v, values);
        for (std::string& value : values) counts[std::move(value)] += times;
      }
      fc.total_values = counts.size();
      fc.counts.reserve(counts.size());
      for (auto& [value, count] : counts) {
        fc.counts.push_back({value, value, std::nullopt, count});
      }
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
