// StringFilterIndex: construction and exact lookup.
#include "index/string_filter_index.hpp"

#include <algorithm>

namespace halvex::index {

// Keeps two parallel vectors, the sorted distinct values and their bitmaps, so a lookup is a
// binary search for the value and a read at the same position. The sort in build is what lets it
// merge duplicates in one pass and lets get search by halves.
StringFilterIndex StringFilterIndex::build(std::vector<std::pair<std::string, Roaring>> pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  StringFilterIndex out;
  out.values.reserve(pairs.size());
  out.bitmaps.reserve(pairs.size());
  for (auto& [value, bitmap] : pairs) {
    // Equal values are neighbours after the sort, so comparing with the last value kept is enough:
    // a, a, b gives two entries.
    if (!out.values.empty() && out.values.back() == value) {
      out.bitmaps.back() |= bitmap;
      continue;
    }
    out.values.push_back(std::move(value));
    out.bitmaps.push_back(std::move(bitmap));
  }
  return out;
}

const Roaring* StringFilterIndex::get(std::string_view value) const {
  // std::string_view compares bytes as unsigned char, a prefix before its extensions.
  const auto it = std::lower_bound(values.begin(), values.end(), value,
                                   [](const std::string& a, std::string_view b) { return a < b; });
  if (it == values.end() || *it != value) return nullptr;
  return &bitmaps[static_cast<std::size_t>(it - values.begin())];
}

void StringFilterIndex::shrink_to_fit() {
  values.shrink_to_fit();
  bitmaps.shrink_to_fit();
}

}  // namespace halvex::index
