// IdMap: derivation and lookup.
#include "index/id_map.hpp"

#include <algorithm>

namespace halvex::index {
namespace {

// Equal ids are ordered by document number, so pairs built from distinct documents never tie. Both
// sorts in build therefore give the same order, and find can land on the smallest document number.
bool keyed_less(const KeyedId& a, const KeyedId& b) {
  // std::string compares bytes as unsigned char; a prefix before its extensions.
  const int c = a.first.compare(b.first);
  return c < 0 || (c == 0 && a.second < b.second);
}

}  // namespace

void insertion_sort_keyed_strings(std::vector<KeyedId>& pairs) {
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    for (std::size_t j = i; j > 0 && keyed_less(pairs[j], pairs[j - 1]); --j) {
      std::swap(pairs[j], pairs[j - 1]);
    }
  }
}

IdMap unzip_keyed_ids(std::vector<KeyedId> pairs) {
  IdMap out;
  std::size_t bytes = 0;
  // A first pass sums the id lengths, since the pool reserves by count and by bytes.
  for (const auto& [id, doc] : pairs) bytes += id.size();
  out.ids.reserve(pairs.size(), bytes);
  out.doc_numbers.reserve(pairs.size());
  for (const auto& [id, doc] : pairs) {
    out.ids.push_back(id);
    out.doc_numbers.push_back(doc);
  }
  return out;
}

IdMap IdMap::build(const StringPool& ids, std::uint32_t n) {
  std::vector<KeyedId> pairs;
  pairs.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    pairs.emplace_back(i < ids.size() ? std::string(ids[i]) : std::string(), i);
  }
  if (pairs.size() <= 20) {
    insertion_sort_keyed_strings(pairs);
  } else {
    std::sort(pairs.begin(), pairs.end(), keyed_less);
  }
  return unzip_keyed_ids(std::move(pairs));
}

std::optional<std::uint32_t> IdMap::find(std::string_view id) const {
  std::size_t lo = 0;
  std::size_t hi = ids.size();
  // With ids {a, b, b} and doc_numbers {4, 1, 3}, looking up b tests position 1, then 0, and stops
  // at lo = 1, giving document 1.
  while (lo < hi) {  // first position whose id is not less than `id`
    const std::size_t mid = lo + (hi - lo) / 2;
    if (ids[mid] < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo equals the size when every id is less than the one sought, so the bound is tested before
  // ids[lo] is read.
  if (lo == ids.size() || ids[lo] != id) return std::nullopt;
  return doc_numbers[lo];
}

void IdMap::shrink_to_fit() {
  ids.shrink_to_fit();
  doc_numbers.shrink_to_fit();
}

}  // namespace halvex::index
