// FrozenFieldIndex: the inverted index of one searchable field of a segment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "index/filter_indexes.hpp"

namespace halvex::index {

// Frequencies saturate at 65535.
constexpr std::uint16_t saturate_freq(std::uint64_t f) {
  return f > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(f);
}

// One 16-bit term frequency per document of a posting list: either held by the segment
// (built segments) or a little-endian run inside a memory-mapped frequencies file, kept
// alive by `owner` (loaded segments). Both read the same way.
struct TermFreqs {
  struct Mapped {
    std::shared_ptr<const void> owner;   // keeps the mapping open
    const std::uint8_t* data = nullptr;  // 2 × count bytes, any alignment
    std::size_t count = 0;
  };
  std::variant<std::vector<std::uint16_t>, Mapped> v;

  bool is_mapped() const { return v.index() == 1; }
  std::size_t size() const;
  // Frequency k (k < size()).
  std::uint16_t at(std::size_t k) const;

  bool operator==(const TermFreqs& o) const;  // by values
};

struct TermPostings {
  TermFreqs freqs;  // entry k belongs to the k-th smallest document of docs
  Roaring docs;

  // From (document, frequency) pairs in any order, one per document; frequencies saturate.
  static TermPostings from_pairs(std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs);

  bool operator==(const TermPostings&) const = default;
};

// Immutable once built; read by any number of threads without locking.
struct FrozenFieldIndex {
  std::vector<std::string> terms;  // distinct, ascending by bytes; position = term ordinal
  std::vector<TermPostings> postings;
  std::vector<std::uint32_t> doc_lengths;  // total_docs entries
  double avg_doc_length = 0;               // over the non-zero doc_lengths
  std::uint32_t total_docs = 0;

  // Sorts the (term, postings) pairs by term and derives avg_doc_length and total_docs
  // (= doc_lengths.size()). Terms must be distinct.
  static FrozenFieldIndex build(std::vector<std::pair<std::string, TermPostings>> terms,
                                std::vector<std::uint32_t> doc_lengths);

  std::size_t num_terms() const { return terms.size(); }
  // The ordinal of `term`, or nullopt.
  std::optional<std::size_t> find(std::string_view term) const;
  // Ordinals [first, last) of the terms starting with `prefix`.
  std::pair<std::size_t, std::size_t> prefix_range(std::string_view prefix) const;

  void shrink_to_fit();

  bool operator==(const FrozenFieldIndex&) const = default;
};

using InvertedMap = FieldMap<FrozenFieldIndex>;

}  // namespace halvex::index
