// IdMap: lookup from external document id to document number by binary search over the ids
// sorted by their bytes. Derived from the document store whenever a segment is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/doc_column_strings.hpp"

namespace halvex::index {

using KeyedId = std::pair<std::string, std::uint32_t>;

// Immutable once built; read by any number of threads without locking.
struct IdMap {
  StringPool ids;                          // ascending by bytes
  std::vector<std::uint32_t> doc_numbers;  // document number of each id

  // The ids of documents 0..n-1 taken from `ids` (the empty string past its end), sorted by
  // bytes; equal ids by document number.
  static IdMap build(const StringPool& ids, std::uint32_t n);

  std::size_t size() const { return doc_numbers.size(); }
  // The document number of `id`; with equal ids the smallest document number.
  std::optional<std::uint32_t> find(std::string_view id) const;

  void shrink_to_fit();

  bool operator==(const IdMap&) const = default;
};

// Sorts 2 to 20 pairs in place by id bytes (then document number) by straight insertion.
void insertion_sort_keyed_strings(std::vector<KeyedId>& pairs);

// Splits sorted pairs into the two parallel lists of an IdMap, in the pairs' order.
IdMap unzip_keyed_ids(std::vector<KeyedId> pairs);

}  // namespace halvex::index
