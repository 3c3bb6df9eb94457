// TopK: the bounded list of the best (document, score) pairs of the plain relevance path.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "search/hit_compare.hpp"

namespace halvex::search {

// Higher score first, equal scores by larger document number; a NaN score after every
// number (equal to other NaNs, then by document number).
inline bool ranks_before(const ScoredDoc& a, const ScoredDoc& b) {
  const bool an = std::isnan(a.score);
  const bool bn = std::isnan(b.score);
  if (an != bn) return bn;
  if (!an && a.score != b.score) return a.score > b.score;
  return a.doc > b.doc;
}

// Keeps the `capacity` best pairs seen, in a heap whose root is the worst kept pair.
class TopK {
 public:
  explicit TopK(std::size_t capacity);

  // Inline: most pushes of a long candidate list are turned away by the first comparison.
  void push(std::uint32_t doc, float score) {
    if (heap_.size() >= capacity_ &&
        (capacity_ == 0 || !ranks_before(ScoredDoc{doc, score}, heap_.front()))) {
      return;
    }
    insert(doc, score);
  }
  std::size_t size() const { return heap_.size(); }
  std::size_t capacity() const { return capacity_; }
  bool full() const { return capacity_ > 0 && heap_.size() >= capacity_; }
  // The pair ranked last among those kept; only when full().
  const ScoredDoc& worst() const { return heap_.front(); }

  // The kept pairs, best first; empties the heap.
  std::vector<ScoredDoc> take_sorted();

 private:
  void insert(std::uint32_t doc, float score);

  std::size_t capacity_;
  std::vector<ScoredDoc> heap_;
};

TopK new_top_k(std::size_t capacity);

}  // namespace halvex::search
