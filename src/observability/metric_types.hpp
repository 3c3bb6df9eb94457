// Counter, Gauge and Histogram: shared handles to atomic metric state. Copying a handle shares
// the metric (as the registry and the Metrics record do); every operation is thread-safe and
// lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::observability {

enum class MetricKind : std::uint8_t { Counter, Gauge, Histogram };

// "counter", "gauge", "histogram": the TYPE line's word.
std::string_view metric_kind_name(MetricKind kind);

// Upper bounds in seconds; +Inf is implicit. Short: query latencies; long: builds, compactions,
// saves and loads.
inline constexpr double kShortBuckets[] = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1};
inline constexpr double kLongBuckets[] = {0.1, 0.5, 1, 2, 5, 10, 30, 60};

// Monotonic unsigned 64-bit count. Scraped as "<name>_total".
class Counter {
 public:
  static constexpr MetricKind kKind = MetricKind::Counter;

  Counter();
  void inc() const { value_->fetch_add(1, std::memory_order_relaxed); }
  void add(std::uint64_t n) const { value_->fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get() const { return value_->load(std::memory_order_relaxed); }

  // Appends the sample line; `labels` is the encoded label set, empty for none.
  void encode(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> value_;
};

// Signed 64-bit value that holds what its writer last set.
class Gauge {
 public:
  static constexpr MetricKind kKind = MetricKind::Gauge;

  Gauge();
  void set(std::int64_t v) const { value_->store(v, std::memory_order_relaxed); }
  void inc() const { value_->fetch_add(1, std::memory_order_relaxed); }
  void dec() const { value_->fetch_sub(1, std::memory_order_relaxed); }
  void add(std::int64_t n) const { value_->fetch_add(n, std::memory_order_relaxed); }
  std::int64_t get() const { return value_->load(std::memory_order_relaxed); }

  void encode(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::shared_ptr<std::atomic<std::int64_t>> value_;
};

// Fixed ascending upper bounds plus +Inf; a value v counts in the first bucket with v <= bound.
class Histogram {
 public:
  static constexpr MetricKind kKind = MetricKind::Histogram;

  // `bounds` must outlive the histogram (the bucket lists above are static).
  explicit Histogram(std::span<const double> bounds);
  void observe(double v) const;

  struct Snapshot {
    std::span<const double> bounds;
    std::vector<std::uint64_t> buckets;  // per bucket, not cumulative; last is +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  // Buckets, sum and count are read one after another, not as one atomic snapshot.
  Snapshot snapshot() const;

  void encode(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// OpenMetrics number forms: integral floats keep ".0", infinities are "+Inf"/"-Inf".
std::string format_float(double v);

// Escapes '\\', '"' and line feeds for a label value or a HELP text.
std::string escape_label_value(std::string_view v);

}  // namespace halvex::observability
