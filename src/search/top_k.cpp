// The bounded best-list of the plain relevance path.
#include "search/top_k.hpp"

#include <algorithm>
#include <cmath>

namespace halvex::search {

bool ranks_before(const ScoredDoc& a, const ScoredDoc& b) {
  const bool an = std::isnan(a.score);
  const bool bn = std::isnan(b.score);
  if (an != bn) return bn;
  if (!an && a.score != b.score) return a.score > b.score;
  return a.doc > b.doc;
}

TopK::TopK(std::size_t capacity) : capacity_(capacity) {
  heap_.reserve(std::min<std::size_t>(capacity, 4096));
}

void TopK::push(std::uint32_t doc, float score) {
  if (capacity_ == 0) return;
  const ScoredDoc entry{doc, score};
  // With ranks_before as "less", the heap's front is the entry ranked last.
  if (heap_.size() < capacity_) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    return;
  }
  if (!ranks_before(entry, heap_.front())) return;
  std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
  heap_.back() = entry;
  std::push_heap(heap_.begin(), heap_.end(), ranks_before);
}

std::vector<ScoredDoc> TopK::take_sorted() {
  std::vector<ScoredDoc> out = std::move(heap_);
  heap_.clear();
  std::sort(out.begin(), out.end(), ranks_before);
  return out;
}

TopK new_top_k(std::size_t capacity) { return TopK(capacity); }

}  // namespace halvex::search
