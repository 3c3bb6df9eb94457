// The union of many posting bitmaps: roaring_bitmap_or_many's steps with a faster repair.
#include "search/bitmap_union.hpp"

#include <cstdint>

namespace halvex::search {
namespace {

// Set bits of a bitset container's words with the hardware instruction (the library's count
// is a software one on plain x86-64).
__attribute__((target("popcnt"))) int count_container_bits_hw(const std::uint64_t* words) {
  int n = 0;
  for (int i = 0; i < BITSET_CONTAINER_SIZE_IN_WORDS; ++i) n += __builtin_popcountll(words[i]);
  return n;
}

// roaring_bitmap_repair_after_lazy, counting bits in hardware when the CPU can.
void repair_after_lazy(roaring_bitmap_t* r) {
  static const bool hw = __builtin_cpu_supports("popcnt");
  if (!hw) {
    roaring_bitmap_repair_after_lazy(r);
    return;
  }
  roaring_array_t& ra = r->high_low_container;
  for (std::int32_t i = 0; i < ra.size; ++i) {
    std::uint8_t type = ra.typecodes[i];
    void* c = get_writable_copy_if_shared(ra.containers[i], &type);
    if (type == BITSET_CONTAINER_TYPE_CODE) {
      auto* bits = static_cast<bitset_container_t*>(c);
      bits->cardinality = count_container_bits_hw(bits->array);
      if (bits->cardinality <= DEFAULT_MAX_SIZE) {
        c = array_container_from_bitset(bits);
        bitset_container_free(bits);
        type = ARRAY_CONTAINER_TYPE_CODE;
      }
    } else if (type == RUN_CONTAINER_TYPE_CODE) {
      c = convert_run_to_efficient_container_and_free(static_cast<run_container_t*>(c), &type);
    }
    ra.containers[i] = c;
    ra.typecodes[i] = type;
  }
}

}  // namespace

Roaring union_of_bitmaps(std::span<const Roaring* const> bitmaps) {
  if (bitmaps.empty()) return Roaring();
  if (bitmaps.size() == 1) return *bitmaps[0];
  roaring_bitmap_t* all =
      roaring_bitmap_lazy_or(&bitmaps[0]->roaring, &bitmaps[1]->roaring, LAZY_OR_BITSET_CONVERSION);
  for (std::size_t i = 2; i < bitmaps.size(); ++i) {
    roaring_bitmap_lazy_or_inplace(all, &bitmaps[i]->roaring, LAZY_OR_BITSET_CONVERSION);
  }
  repair_after_lazy(all);
  return Roaring(all);
}

}  // namespace halvex::search
