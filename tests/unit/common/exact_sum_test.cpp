// ExactSum: correctly rounded sums that do not depend on the order or the split of the values.
#include "common/exact_sum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace halvex::common {
namespace {

double sum_of(const std::vector<double>& values) {
  ExactSum s;
  for (const double v : values) s.add(v);
  return s.value();
}

TEST(ExactSum, RoundsTheExactSumOnce) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> values;
    double want;
  };
  const Case cases[] = {
      {{}, 0.0},
      {{0.1, 0.2, 0.3}, 0.6},  // a running sum gives 0.6000000000000001
      {{1e16, 1.0, -1e16}, 1.0},
      {{0.1, 0.2, 0.3, 1e16, 1.0, -1e16}, 1.6},
      {{1e308, 1e308, -1e308}, inf},  // beyond the range on the way: infinite
      {{1.0, inf}, inf},
      // Half-way between 2^53 and its successor, tipped upwards by the smallest part.
      {{9007199254740992.0, 1.0, 1e-100}, 9007199254740994.0},
      {{9007199254740992.0, 1.0}, 9007199254740992.0},  // a tie goes to even
  };
  for (const Case& c : cases) EXPECT_EQ(sum_of(c.values), c.want) << c.values.size();
  EXPECT_TRUE(std::isnan(sum_of({inf, -inf})));
}

TEST(ExactSum, IntegersAddExactly) {
  ExactSum s;
  s.add_integer(static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) * 3);
  s.add_integer(-static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) * 3 + 5);
  EXPECT_EQ(s.value(), 5.0);
  ExactSum t;
  t.add_integer((static_cast<__int128>(1) << 80) + 1);
  t.add(-std::ldexp(1.0, 80));
  EXPECT_EQ(t.value(), 1.0);
}

// Any order and any split into sums that are then combined give the same parts and value.
TEST(ExactSum, OrderAndSplitDoNotMatter) {
  for (unsigned seed = 1; seed <= 50; ++seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> mantissa(-1, 1);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::vector<double> values(40);
    for (double& v : values) v = std::ldexp(mantissa(rng), exponent(rng));
    ExactSum whole;
    for (const double v : values) whole.add(v);
    std::shuffle(values.begin(), values.end(), rng);
    const std::size_t cut = rng() % values.size();
    ExactSum left, right;
    for (std::size_t i = 0; i < values.size(); ++i) (i < cut ? left : right).add(values[i]);
    right.add(left);
    ASSERT_EQ(right.value(), whole.value()) << "seed " << seed;
    const ExactSum again(whole.parts());
    ASSERT_EQ(again.value(), whole.value()) << "seed " << seed;
  }
}

}  // namespace
}  // namespace halvex::common
