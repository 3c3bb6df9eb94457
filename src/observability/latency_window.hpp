// LatencyWindow: the most recent query latencies (milliseconds) and their percentiles.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace halvex::observability {

struct LatencyPercentiles {
  double p50 = 0;
  double p95 = 0;
  double p99 = 0;
  double max = 0;
  bool operator==(const LatencyPercentiles&) const = default;
};

// A ring of at most `capacity` samples, allocated once: recording never allocates. Both calls
// take the window's own mutex and no other lock.
class LatencyWindow {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;

  explicit LatencyWindow(std::size_t capacity = kDefaultCapacity);

  // Appends a sample; when full, the oldest is dropped first.
  void record(double ms);

  // Over the samples, sorted ascending: p50 at index floor(n*0.5), p95 and p99 at
  // min(floor(n*0.95|0.99), n-1), max the last. All zero without samples.
  LatencyPercentiles percentiles() const;

  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<double> ring_;
  std::size_t head_ = 0;  // index of the oldest sample
  std::size_t size_ = 0;
};

}  // namespace halvex::observability
