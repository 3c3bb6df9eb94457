// union_of_bitmaps against roaring_bitmap_or_many: the same set, counts and container forms.
#include "search/bitmap_union.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace halvex::search {
namespace {

// Sparse values, dense values and runs spread over a few containers.
Roaring random_bitmap(std::mt19937& rng) {
  // One shape is drawn per bitmap and used for all its containers, so mixed container kinds meet
  // in a union mainly through different bitmaps.
  Roaring b;
  const int shape = static_cast<int>(rng() % 4);
  const std::uint32_t containers = 1 + rng() % 3;
  for (std::uint32_t k = 0; k < containers; ++k) {
    // Roaring keys a container by the high 16 bits, here 0 to 3. With so few keys the inputs often
    // overlap, and one bitmap may draw the same key twice and fill it further.
    const std::uint32_t base = (rng() % 4) << 16;
    if (shape == 0) {
      for (int i = 0; i < 50; ++i) b.add(base + rng() % 65536);
    } else if (shape == 1) {
      const std::uint32_t n = 1000 + rng() % 6000;  // around the array/bitset limit of 4096
      for (std::uint32_t i = 0; i < n; ++i) b.add(base + rng() % 65536);
    } else if (shape == 2) {
      const std::uint32_t from = base + rng() % 60000;
      // The end is exclusive. The highest start is base + 59999 and the longest run 5000 values,
      // so the last value is base + 64998 and the run stays inside its container.
      b.addRange(from, from + 1 + rng() % 5000);
    } else {
      for (std::uint32_t i = 0; i < 30000; ++i) b.add(base + rng() % 65536);
    }
  }
  // Half the bitmaps may get run containers, so the union also meets inputs in that form.
  if (rng() % 2 == 0) b.runOptimize();
  return b;
}

TEST(BitmapUnion, MatchesOrMany) {
  // The fixed seed makes the round number printed on failure enough to reproduce the case.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    std::vector<Roaring> bitmaps;
    // Between 0 and 6 inputs, so the empty union and the union of one bitmap are covered.
    const std::size_t n = rng() % 7;
    for (std::size_t i = 0; i < n; ++i) bitmaps.push_back(random_bitmap(rng));
    const std::vector<Roaring> before = bitmaps;
    std::vector<const Roaring*> refs;
    // Both lists point into `bitmaps`, which must not grow or be reassigned after this.
    std::vector<const roaring_bitmap_t*> raw;
    for (const Roaring& b : bitmaps) {
      refs.push_back(&b);
      raw.push_back(&b.roaring);
    }
    const Roaring got = union_of_bitmaps(refs);
    // The Roaring constructor takes over the bitmap returned by the C function, so it is not freed
    // here.
    const Roaring want(roaring_bitmap_or_many(raw.size(), raw.data()));
    ASSERT_TRUE(got == want) << round;
    ASSERT_EQ(got.cardinality(), want.cardinality()) << round;
    // Equal sets can still be stored in different container kinds, so keys, type codes and
    // cardinalities are compared container by container.
    const roaring_array_t& g = got.roaring.high_low_container;
    const roaring_array_t& w = want.roaring.high_low_container;
    ASSERT_EQ(g.size, w.size) << round;
    for (std::int32_t i = 0; i < g.size; ++i) {
      ASSERT_EQ(g.keys[i], w.keys[i]) << round;
      ASSERT_EQ(g.typecodes[i], w.typecodes[i]) << round << " container " << i;
      ASSERT_EQ(container_get_cardinality(g.containers[i], g.typecodes[i]),
                container_get_cardinality(w.containers[i], w.typecodes[i]))
          << round << " container " << i;
    }
    // The inputs are left as they were.
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(bitmaps[i] == before[i]) << round;
  }
}

}  // namespace
}  // namespace halvex::search
