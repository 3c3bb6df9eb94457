// ExactSum: the exact sum of doubles, kept as non-overlapping partial sums and rounded once.
//
// Adding the same values in any order, or adding sums of any split of them, gives the same
// parts and the same rounded value (round half to even), which a running double sum does not:
// (0.1 + 0.2) + 0.3 and 0.1 + (0.2 + 0.3) differ in the last bit. Each add costs one pass over
// the parts, which stay few (one or two for values of similar magnitude).
#pragma once

#include <span>
#include <vector>

namespace halvex::common {

class ExactSum {
 public:
  ExactSum() = default;
  // The sum of `parts` (as parts() of another sum hands them out).
  explicit ExactSum(std::span<const double> parts);

  void add(double x);
  // Adds the integer `v` exactly (any 128-bit value a count of 64-bit values can sum to).
  void add_integer(__int128 v);
  void add(const ExactSum& other);

  // The sum rounded to the nearest double (ties to even); infinities and NaN as a plain sum
  // gives them, and a sum beyond the double range is infinite.
  double value() const;
  // Non-overlapping parts in increasing magnitude; their exact sum is the sum.
  std::span<const double> parts() const { return parts_; }

 private:
  std::vector<double> parts_;
  double special_ = 0;  // infinities, NaN and overflow, summed plainly
};

}  // namespace halvex::common
