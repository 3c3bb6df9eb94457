// NumericFilterIndex: ordered numeric-key document sets of one numeric field, and the key
// transform that lets integers and floats share one signed 64-bit order.
#pragma once

#include <cstdint>
#include <map>
#include <roaring/roaring.hh>
#include <vector>

#include "index/filter_indexes.hpp"

namespace halvex::index {

// An integer is its own key.
constexpr std::int64_t numeric_filter_key(std::int64_t v) { return v; }

// A float's bit pattern as a signed integer, every bit but the sign flipped when negative, so
// keys order as the numbers do (-0.0 just below 0.0). Every NaN maps to the key of the
// positive quiet NaN, above +infinity, so NaN has one fixed place.
std::int64_t numeric_filter_key(double v);

// One end of a key range.
struct NumericBound {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::int64_t key = 0;

  static NumericBound unbounded() { return {}; }
  static NumericBound included(std::int64_t k) { return {Kind::Included, k}; }
  static NumericBound excluded(std::int64_t k) { return {Kind::Excluded, k}; }
};

// Keys ascending with the documents holding a value of each key. Held as two parallel sorted
// lists rather than a node map: one 8-byte key per entry instead of a tree node. Immutable
// once built; read by any number of threads without locking.
struct NumericFilterIndex {
  std::vector<std::int64_t> keys;  // strictly ascending
  std::vector<Roaring> bitmaps;    // parallel to keys

  static NumericFilterIndex build(std::map<std::int64_t, Roaring> by_key);

  // The documents of exactly `key`, or nullptr; lives as long as the index.
  const Roaring* get(std::int64_t key) const;

  // Positions [first, last) of the keys within the bounds.
  std::pair<std::size_t, std::size_t> key_range(NumericBound lo, NumericBound hi) const;

  // The union of the bitmaps of every key within the bounds.
  Roaring range(NumericBound lo, NumericBound hi) const;

  std::size_t size() const { return keys.size(); }

  bool operator==(const NumericFilterIndex&) const = default;
};

using NumericFilterMap = FieldMap<NumericFilterIndex>;

}  // namespace halvex::index
