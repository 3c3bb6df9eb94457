// union_of against a plain set union, on the dense path and off it.
#include "filter/eval_union.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace halvex::filter {
namespace {

TEST(UnionOf, MatchesPairwiseUnion) {
  struct Shape {
    int parts;
    int per_part;
    std::uint32_t span;
  };
  // Small sets (dense path), few sets, large sets (bitset containers), sparse high numbers.
  const Shape shapes[] = {{200, 10, 1'000'000},
                          {5, 10, 1'000'000},
                          {40, 20'000, 200'000},
                          {64, 2, 4'000'000'000u},
                          {100, 0, 10}};
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    for (const Shape& s : shapes) {
      std::vector<Roaring> sets(static_cast<std::size_t>(s.parts));
      Roaring expected;
      for (auto& set : sets) {
        for (int i = 0; i < s.per_part; ++i) set.add(static_cast<std::uint32_t>(rng() % s.span));
        expected |= set;
      }
      std::vector<const Roaring*> parts;
      for (const auto& set : sets) parts.push_back(&set);
      EXPECT_EQ(union_of(parts), expected) << "seed " << seed << " parts " << s.parts;
    }
  }
  EXPECT_TRUE(union_of({}).isEmpty());
}

}  // namespace
}  // namespace halvex::filter
