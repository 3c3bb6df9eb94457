// The bounded best-list of the plain relevance path.
#include "search/top_k.hpp"

#include <algorithm>
#include <cmath>

namespace halvex::search {

TopK::TopK(std::size_t capacity) : capacity_(capacity) {
  heap_.reserve(std::min<std::size_t>(capacity, 4096));
}

void TopK::insert(std::uint32_t doc, float score) {
  const ScoredDoc entry{doc, score};
  // With ranks_before as "less", the heap's front is the entry ranked last.
  if (heap_.size() < capacity_) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    return;
  }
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
