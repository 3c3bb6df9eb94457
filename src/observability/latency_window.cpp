// Bounded latency window and its percentiles.
#include "observability/latency_window.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

namespace halvex::observability {

LatencyWindow::LatencyWindow(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

void LatencyWindow::record(double ms) {
  std::lock_guard lock(mu_);
  if (size_ < ring_.size()) {
    ring_[(head_ + size_) % ring_.size()] = ms;
    ++size_;
    return;
  }
  ring_[head_] = ms;  // overwrite the oldest
  head_ = (head_ + 1) % ring_.size();
}

std::size_t LatencyWindow::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

LatencyPercentiles LatencyWindow::percentiles() const {
  std::vector<double> sorted;
  {
    // Copy under the lock, sort outside it: recorders wait for a copy, not a sort.
    std::lock_guard lock(mu_);
    sorted.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) sorted.push_back(ring_[(head_ + i) % ring_.size()]);
  }
  const std::size_t n = sorted.size();
  if (n == 0) return {};
  // Total order, so a NaN sample (never produced by a duration) cannot break the sort.
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
  const auto at = [&](double fraction) {
    const auto i = static_cast<std::size_t>(static_cast<double>(n) * fraction);
    return sorted[std::min(i, n - 1)];
  };
  return LatencyPercentiles{at(0.5), at(0.95), at(0.99), sorted.back()};
}

}  // namespace halvex::observability
