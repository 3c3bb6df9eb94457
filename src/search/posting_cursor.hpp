// PostingCursor: the term frequencies of one posting for documents asked in ascending order.
//
// A posting stores the frequency of its k-th smallest document at position k, so reading a
// frequency needs the document's rank. The cursor walks the bitmap's containers forward and
// keeps a running rank inside the current one (array position, bitset word count, run
// count); each container is walked at most once per query, where Roaring's rank() would
// popcount up to 1024 words for every document of a bitset container. A short list is
// walked the same way, by position.
#pragma once

#include <cstdint>
#include <roaring/roaring.hh>
#include <span>

#include "index/inverted_index.hpp"

namespace halvex::search {

// Sets in `words` (num_words x 64 documents from 0) the bit of each document `posting`
// holds; documents at or past the end are left out.
void set_posting_bits(const index::PostingRef& posting, std::uint64_t* words,
                      std::size_t num_words);
// The same for the documents of `bitmap`.
void set_bitmap_bits(const Roaring& bitmap, std::uint64_t* words, std::size_t num_words);

class PostingCursor {
 public:
  // `posting` may be empty (the field lacks the term): every frequency is then 0. The
  // posting must outlive the cursor and stay unchanged.
  explicit PostingCursor(const index::PostingRef& posting);

  // The frequency of `doc`, 0 when the posting lacks it. Each call's document must be
  // greater than or equal to the previous call's.
  std::uint16_t tf(std::uint32_t doc);

  // tf() of each of `docs` (ascending, all at or after the previous call's documents) into
  // `out`, which holds docs.size() entries.
  void tf_many(std::span<const std::uint32_t> docs, std::uint16_t* out);

  // Sets hit[j] to 1 for each of `docs` (ascending, all at or after the previous call's
  // documents) the posting holds; leaves the others. Reads no frequency: a cursor used for
  // this is not asked for tf() or tf_many().
  void mark_many(std::span<const std::uint32_t> docs, std::uint8_t* hit);

 private:
  // Moves to the container of `key`; false when the posting has none.
  bool seek_container(std::uint16_t key);
  // tf() of a document of the current container.
  std::uint16_t tf_in_container(std::uint32_t doc);
  void enter_container();
  std::uint16_t freq_at(std::uint64_t rank) const;

  // tf() of a short list; moves short_pos_ forward.
  std::uint16_t tf_short(std::uint32_t doc);

  const std::uint32_t* short_docs_ = nullptr;   // a short list: its documents
  const std::uint16_t* short_freqs_ = nullptr;  // and their frequencies
  std::uint32_t short_count_ = 0;
  std::uint32_t short_pos_ = 0;

  const roaring_array_t* ra_ = nullptr;
  const std::uint16_t* freqs_ = nullptr;      // owned frequencies
  const std::uint8_t* freq_bytes_ = nullptr;  // mapped frequencies, little-endian pairs
  std::uint64_t freq_count_ = 0;

  std::int32_t container_ = 0;  // current container index
  std::uint64_t base_ = 0;      // documents in the containers before it
  bool entered_ = false;        // the inner state below belongs to `container_`
  const void* data_ = nullptr;  // the unwrapped container
  std::uint8_t type_ = 0;
  std::uint32_t pos_ = 0;    // array position, bitset word or run index
  std::uint64_t count_ = 0;  // values before pos_ (bitset words, runs)
};

}  // namespace halvex::search
