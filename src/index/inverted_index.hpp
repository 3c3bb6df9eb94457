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

// Lists of at most this many documents are kept as short lists once a field index is
// compacted: a bitmap with its frequency list costs ~200 bytes of objects and heap blocks,
// a short list 8 bytes plus 6 per document. Most terms of real text have a handful.
inline constexpr std::uint32_t kShortPostingMax = 32;

// Where the postings of one term are: postings[at] (count == kBitmapPosting) or the short
// lists' entries [at, at + count).
struct PostingSlot {
  static constexpr std::uint32_t kBitmapPosting = 0xFFFFFFFFu;
  std::uint32_t at = 0;
  std::uint32_t count = 0;
  bool operator==(const PostingSlot&) const = default;
};

// A read-only view of one term's postings: a bitmap posting or a short list (ascending
// documents with their frequencies). Empty when the field lacks the term. Points into the
// field index, which must outlive it.
class PostingRef {
 public:
  PostingRef() = default;
  explicit PostingRef(const TermPostings* bitmap) : bitmap_(bitmap) {}
  PostingRef(const std::uint32_t* docs, const std::uint16_t* freqs, std::uint32_t count)
      : docs_(docs), freqs_(freqs), count_(count), is_short_(true) {}

  explicit operator bool() const { return bitmap_ != nullptr || is_short_; }
  // The bitmap posting, or null for a short list (and an empty view).
  const TermPostings* bitmap() const { return bitmap_; }
  // The short list's documents and frequencies (empty for a bitmap posting).
  std::span<const std::uint32_t> short_docs() const { return {docs_, count_}; }
  std::span<const std::uint16_t> short_freqs() const { return {freqs_, count_}; }

  std::uint64_t cardinality() const;
  // The frequency of `doc`, or nullopt when the posting lacks it.
  std::optional<std::uint16_t> frequency(std::uint32_t doc) const;
  // The frequency of the k-th smallest document (k < cardinality()).
  std::uint16_t frequency_at(std::size_t k) const;
  // Adds the documents to `set`.
  void add_to(Roaring& set) const;
  // The documents as a bitmap: a copy of a bitmap posting's; a short list's, run-optimised
  // as the builder leaves its bitmaps.
  Roaring to_bitmap() const;

 private:
  const TermPostings* bitmap_ = nullptr;
  const std::uint32_t* docs_ = nullptr;
  const std::uint16_t* freqs_ = nullptr;
  std::uint32_t count_ = 0;
  bool is_short_ = false;
};

// Immutable once built; read by any number of threads without locking.
struct FrozenFieldIndex {
  std::vector<std::string> terms;  // distinct, ascending by bytes; position = term ordinal
  // One per term, by ordinal, until compact_short_postings(); after it only the bitmap
  // postings, in ordinal order, found through `slots`. Read them through posting().
  std::vector<TermPostings> postings;
  std::vector<PostingSlot> slots;          // one per term once compacted; empty before
  std::vector<std::uint32_t> short_docs;   // the short lists, one after another
  std::vector<std::uint16_t> short_freqs;  // parallel to short_docs
  std::vector<std::uint32_t> doc_lengths;  // total_docs entries
  double avg_doc_length = 0;               // over the non-zero doc_lengths
  std::uint32_t total_docs = 0;

  // Sorts the (term, postings) pairs by term and derives avg_doc_length and total_docs
  // (= doc_lengths.size()). Terms must be distinct.
  static FrozenFieldIndex build(std::vector<std::pair<std::string, TermPostings>> terms,
                                std::vector<std::uint32_t> doc_lengths);

  std::size_t num_terms() const { return terms.size(); }
  // The postings of term `ord` (ord < posting_count()).
  PostingRef posting(std::size_t ord) const;
  // The terms posting() answers for (num_terms() in a well-formed index).
  std::size_t posting_count() const { return slots.empty() ? postings.size() : slots.size(); }
  // Moves every list of at most kShortPostingMax documents into the short lists. Searches,
  // saves and equality see the same postings before and after. Called once the index is
  // final (segment finishing, loading); a second call changes nothing.
  void compact_short_postings();

  // The ordinal of `term`, or nullopt.
  std::optional<std::size_t> find(std::string_view term) const;
  // Ordinals [first, last) of the terms starting with `prefix`.
  std::pair<std::size_t, std::size_t> prefix_range(std::string_view prefix) const;

  void shrink_to_fit();

  // By content: terms, lengths and every term's documents and frequencies, however held.
  bool operator==(const FrozenFieldIndex& o) const;
};

using InvertedMap = FieldMap<FrozenFieldIndex>;

}  // namespace halvex::index
