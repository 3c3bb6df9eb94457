// NumericFilterIndex: key transform, construction and range unions.
#include "index/numeric_filter_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace halvex::index {

std::int64_t numeric_filter_key(double v) {
  if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
  const auto bits = std::bit_cast<std::int64_t>(v);
  // Negative doubles read as integers run backwards: -1.0 (0xBFF0...) would sort below -2.0
  // (0xC000...). Flipping the low 63 bits gives 0xC00F... and 0xBFFF..., which restores the order
  // and keeps the sign.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// The map iterates in ascending order without duplicates, which is what makes `keys` strictly
// ascending with no sort here; the binary searches rely on it.
NumericFilterIndex NumericFilterIndex::build(std::map<std::int64_t, Roaring> by_key) {
  NumericFilterIndex out;
  out.keys.reserve(by_key.size());
  out.bitmaps.reserve(by_key.size());
  for (auto& [key, bitmap] : by_key) {
    out.keys.push_back(key);
    out.bitmaps.push_back(std::move(bitmap));
  }
  return out;
}

const Roaring* NumericFilterIndex::get(std::int64_t key) const {
  const auto it = std::lower_bound(keys.begin(), keys.end(), key);
  if (it == keys.end() || *it != key) return nullptr;
  return &bitmaps[static_cast<std::size_t>(it - keys.begin())];
}

// Each bound becomes a position by binary search. With keys 10, 20, 30, including 10 and excluding
// 30 gives [0, 2).
std::pair<std::size_t, std::size_t> NumericFilterIndex::key_range(NumericBound lo,
                                                                  NumericBound hi) const {
  auto first = keys.begin();
  if (lo.kind == NumericBound::Kind::Included) {
    first = std::lower_bound(keys.begin(), keys.end(), lo.key);
  } else if (lo.kind == NumericBound::Kind::Excluded) {
    first = std::upper_bound(keys.begin(), keys.end(), lo.key);
  }
  auto last = keys.end();
  if (hi.kind == NumericBound::Kind::Included) {
    last = std::upper_bound(keys.begin(), keys.end(), hi.key);
  } else if (hi.kind == NumericBound::Kind::Excluded) {
    last = std::lower_bound(keys.begin(), keys.end(), hi.key);
  }
  // Crossed bounds, such as from 30 to 10 over those keys, would give [2, 1); this makes it the
  // empty [2, 2), so `last - first` cannot wrap in range().
  if (last < first) last = first;
  return {static_cast<std::size_t>(first - keys.begin()),
          static_cast<std::size_t>(last - keys.begin())};
}

Roaring NumericFilterIndex::range(NumericBound lo, NumericBound hi) const {
  const auto [first, last] = key_range(lo, hi);
  Roaring out;
  if (first == last) return out;
  if (last - first == 1) return bitmaps[first];
  // Pointers are collected so that the inputs are united in one call without being copied.
  std::vector<const Roaring*> parts;
  parts.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) parts.push_back(&bitmaps[i]);
  return Roaring::fastunion(parts.size(), parts.data());
}

}  // namespace halvex::index
