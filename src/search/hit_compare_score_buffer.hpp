// The per-thread pool of per-document score arrays (one spare array per thread).
#pragma once

#include <cstddef>
#include <vector>

namespace halvex::search {

// A zero-filled array of `count` scores; reuses the thread's spare array when its capacity
// is at least `count`, else allocates and leaves the spare in place.
std::vector<float> take_score_buffer(std::size_t count);

// Gives an array back: the thread keeps whichever of it and its spare has the larger capacity.
void return_score_buffer(std::vector<float>&& buffer);

}  // namespace halvex::search
