// DenseBitmaps: term bitmaps prepared for evaluation on a graphics processor. This system
// never creates them; a segment only carries them from its file to memory and back and
// reports their size, so the record is opaque.
#pragma once

#include <cstdint>
#include <map>
#include <roaring/roaring.hh>
#include <string>
#include <vector>

namespace halvex::index {

struct DenseBitmaps {
  std::vector<std::uint64_t> words;  // the dense bitmaps, word after word
  std::uint64_t value0 = 0;          // carried unchanged
  std::uint64_t value1 = 0;          // carried unchanged
  std::map<std::string, std::uint32_t> dense_terms;
  std::map<std::string, Roaring> sparse_terms;
  std::uint32_t value2 = 0;  // carried unchanged

  bool operator==(const DenseBitmaps&) const = default;
};

}  // namespace halvex::index
