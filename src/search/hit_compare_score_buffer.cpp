// Per-thread score buffer pool.
#include "search/hit_compare_score_buffer.hpp"

#include <utility>

namespace halvex::search {
namespace {
// Recycles one float array per thread, moved out by take_score_buffer and handed back by
// return_score_buffer.
thread_local std::vector<float> t_spare;
}

std::vector<float> take_score_buffer(std::size_t count) {
  if (t_spare.capacity() >= count && t_spare.capacity() > 0) {
    std::vector<float> out = std::move(t_spare);
    t_spare = {};
    // Fits the capacity checked above, so nothing is allocated, and overwrites the old scores.
    out.assign(count, 0.0f);
    return out;
  }
  return std::vector<float>(count, 0.0f);
}

void return_score_buffer(std::vector<float>&& buffer) {
  if (buffer.capacity() > t_spare.capacity()) t_spare = std::move(buffer);
  buffer = {};
}

}  // namespace halvex::search
