// ExactSum: Shewchuk's partial sums with a correctly rounded total.
#include "common/exact_sum.hpp"

#include <cmath>

namespace halvex::common {

ExactSum::ExactSum(std::span<const double> parts) {
  for (const double p : parts) add(p);
}

void ExactSum::add(double x) {
  if (!std::isfinite(x)) {
    special_ += x;
    return;
  }
  if (x == 0) return;
  std::size_t kept = 0;
  for (double y : parts_) {
    if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
    const double hi = x + y;
    if (!std::isfinite(hi)) {
      // Beyond the double range: the sum is infinite whatever follows.
      special_ += hi;
      parts_.clear();
      return;
    }
    const double lo = y - (hi - x);
    if (lo != 0) parts_[kept++] = lo;
    x = hi;
  }
  parts_.resize(kept);
  parts_.push_back(x);
}

void ExactSum::add_integer(__int128 v) {
  // Each step takes the nearest double of what is left, exactly representable as an integer,
  // and leaves at most half a unit of it: three steps cover 128 bits.
  while (v != 0) {
    const auto d = static_cast<double>(v);
    add(d);
    v -= static_cast<__int128>(d);
  }
}

void ExactSum::add(const ExactSum& other) {
  for (const double p : other.parts_) add(p);
  if (other.special_ != 0 || std::isnan(other.special_)) special_ += other.special_;
}

double ExactSum::value() const {
  if (special_ != 0 || std::isnan(special_)) return special_;
  std::size_t n = parts_.size();
  if (n == 0) return 0;
  double hi = parts_[--n];
  double lo = 0;
  while (n > 0) {
    const double x = hi;
    const double y = parts_[--n];
    hi = x + y;
    lo = y - (hi - x);
    if (lo != 0) break;
  }
  // Half-way between two doubles: the parts below decide the direction, as an exact sum would.
  if (n > 0 && ((lo < 0 && parts_[n - 1] < 0) || (lo > 0 && parts_[n - 1] > 0))) {
    const double y = lo * 2;
    const double x = hi + y;
    if (y == x - hi) hi = x;
  }
  return hi;
}

}  // namespace halvex::common
